// Every source file's way into Armadillo. It routes Armadillo's message
// streams through armadillo_messages() before RcppArmadillo is read, so it
// must come before any other inclusion of it.
#ifndef KORVANE_COMMON_ARMA_H
#define KORVANE_COMMON_ARMA_H

#if defined(RcppArmadillo__RcppArmadillo__h) || defined(ARMA_INCLUDES)
#error "common/arma.h must be included before RcppArmadillo"
#endif

#include <ostream>

namespace korvane {
// The host's console on the host's thread; on a worker, a buffer of its
// current task whose text the host's thread prints after the loop, in task
// order (see run_query_tasks).
std::ostream& armadillo_messages();
}  // namespace korvane

#define ARMA_COUT_STREAM korvane::armadillo_messages()
#define ARMA_CERR_STREAM korvane::armadillo_messages()

// RcppArmadillo configures Armadillo for R's BLAS and LAPACK; nothing of Rcpp
// is used outside src/binding.
#include <RcppArmadillo.h>

#endif
