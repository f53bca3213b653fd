// Up-front checks of arguments whose bad values would otherwise reach the
// per-query steps as out-of-bounds accesses or undefined weights. Each throws
// std::invalid_argument with a message naming the argument.
#ifndef KORVANE_VALIDATE_H
#define KORVANE_VALIDATE_H

#include "routines/fit_options.h"

namespace korvane {

// One distance row per training row: the distance buffer has x_train's
// row count and every d_train row writes one entry.
void require_distance_rows(const arma::mat& x_train, const arma::mat& d_train);

// Positive (or +Inf); zero and NaN would leave a query without any weighted
// row, and a negative width would make weights grow with distance.
void require_kernel_width(double kernel_width);

// The Hampel methods read three probabilities; `robust_code` is the
// routine's integer code, named in the message.
void require_hampel_probs(RobustMethod robust_method, int robust_code,
                          const arma::vec& hampel_probs);

// R's row numbers (whole numbers in 1 ... n_rows) as 0-based indices; any
// other value stops with "<name> must be row numbers of <matrix>".
arma::uvec row_indices(const arma::vec& rows, arma::uword n_rows,
                       const char* name, const char* matrix);

// How many entries of `x` are missing (NA or NaN) and how many infinite,
// counted in one pass over it (the R layer's check of a data matrix).
struct NonfiniteCounts {
  double missing = 0.0;
  double infinite = 0.0;
};
NonfiniteCounts count_nonfinite(const arma::mat& x);

// Every check above, for the routines that build local training sets.
void require_local_set_inputs(const arma::mat& x_train,
                              const arma::mat& d_train,
                              const FitSettings& settings);

}  // namespace korvane

#endif
