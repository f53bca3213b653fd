// The .Call boundary. Each registered routine is one entry: a function that
// converts the call's R arguments into its routine's record (one converter
// per routine, in entries.cpp, reading the arguments left to right with
// Rcpp's input-parameter rules), calls the entry computation and converts
// the result back. call_entry() wraps an entry into the C function R calls,
// with as many SEXP parameters as the routine takes; BEGIN_RCPP / END_RCPP
// turn every exception into an R condition and an interrupt into R's own.
#ifndef KORVANE_BINDING_H
#define KORVANE_BINDING_H

#include "common/runtime.h"

#include <R_ext/Rdynload.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace korvane {

// A call's R arguments, converted one at a time in order. Matrices and
// vectors of R type double are viewed in place (const references into R's
// storage); anything else is coerced to a protected copy first. Every
// converted value lives as long as the record of arguments.
class Arguments {
 public:
  Arguments(const SEXP* values, std::size_t count)
      : values_(values), count_(count) {}

  const arma::mat& matrix();
  const arma::vec& vector();
  // comp_list: R numbers that become 32-bit unsigned counts.
  const arma::Col<unsigned int>& counts();
  int integer();
  double number();
  bool flag();
  // The twins' `threads` (NULL or NA: one thread, otherwise at least 1)
  // and `progress` (an R function told of finished queries, or NULL).
  QueryThreads query_threads();
  // The R value itself.
  SEXP raw() { return next(); }

  // Every argument must have been taken: the registration table's arity
  // and the converter agree.
  void finish() const;

 private:
  SEXP next();
  template <typename Target>
  Target keep(SEXP value);

  const SEXP* values_;
  std::size_t count_;
  std::size_t taken_ = 0;
  std::vector<std::shared_ptr<void>> kept_;
};

// One registered routine's work on its converted arguments.
using Entry = SEXP (*)(Arguments& args);

// The entries of entries.cpp, one per registered routine: one per
// computation, and the adapters that keep the first three's original
// names and arities.
SEXP predict_entry(Arguments& args);
SEXP general_entry(Arguments& args);
SEXP local_entry(Arguments& args);
SEXP count_stats_entry(Arguments& args);
SEXP grid_entry(Arguments& args);
SEXP intervals_entry(Arguments& args);
SEXP predict_adapter_entry(Arguments& args);
SEXP general_adapter_entry(Arguments& args);
SEXP local_adapter_entry(Arguments& args);
SEXP neighbors_entry(Arguments& args);
SEXP cross_product_entry(Arguments& args);
SEXP centred_product_entry(Arguments& args);
SEXP nn_agreement_entry(Arguments& args);
SEXP neighbour_means_entry(Arguments& args);
SEXP neighbour_distance_entry(Arguments& args);
SEXP extrapolation_entry(Arguments& args);
SEXP blas_threads_entry(Arguments& args);

SEXP run_entry(Entry entry, const SEXP* values, std::size_t count);

template <std::size_t, typename T>
using Repeat = T;

template <Entry entry, typename Positions>
struct CallEntry;

// The C function of `entry` with one SEXP parameter per position.
template <Entry entry, std::size_t... positions>
struct CallEntry<entry, std::index_sequence<positions...>> {
  static SEXP call(Repeat<positions, SEXP>... values) {
    const SEXP list[] = {values..., R_NilValue};
    return run_entry(entry, list, sizeof...(positions));
  }
};

// The registration record of `entry` under `name`, taking `arity`
// arguments.
template <Entry entry, std::size_t arity>
R_CallMethodDef call_entry(const char* name) {
  return {name,
          reinterpret_cast<DL_FUNC>(
              &CallEntry<entry, std::make_index_sequence<arity>>::call),
          static_cast<int>(arity)};
}

// R objects for the native results. R refusing an allocation (its vector
// memory limit, or malloc failing) raises an R error, whose long jump would
// skip the destructors of the native results still alive in the caller and
// leak them; these allocate inside R_tryCatchError and throw std::bad_alloc
// instead, so the failure unwinds like any other.
SEXP allocate_r_vector(SEXPTYPE type, R_xlen_t length);

// A double matrix with dim c(rows, cols); a column vector becomes n x 1.
SEXP r_matrix(const arma::mat& matrix);

// A double array with dim c(rows, cols, slices).
SEXP r_array(const arma::cube& cube);

// A list of that many NULL elements with those names.
SEXP r_named_list(std::initializer_list<const char*> names);

}  // namespace korvane

#endif
