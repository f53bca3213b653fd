// Options of one call of the general, local or per-count routine, filled
// once before the query loop (routines/fit_options.cpp) and read by every
// per-query step: the local sets of src/weighting and the fits of src/pls
// read them from here, below the routines that fill them.
#ifndef KORVANE_COMMON_SETTINGS_H
#define KORVANE_COMMON_SETTINGS_H

#include "common/arma.h"

namespace korvane {

// How local rows are down-weighted as outliers. The routines take it as an
// integer code (0 none, 1 Fair, 2 Hampel, any other code Hampel with the
// residuals scaled by their raw median absolute deviation), converted once
// when the call's settings are made (robust_method_from_code).
enum class RobustMethod { none, fair, hampel, hampel_raw_mad };

// Both Hampel methods read the three Hampel cut-offs.
inline bool uses_hampel_cutoffs(RobustMethod method) {
  return method == RobustMethod::hampel ||
         method == RobustMethod::hampel_raw_mad;
}

// How each component's weight vector is chosen: from the weighted
// covariances of the deflated predictors with the deflated responses
// (ordinary PLS), or from their weighted correlations (modified PLS), which
// gives every predictor the same say whatever its spread, so that a few
// high-variance wavelengths of raw spectra do not dominate the direction.
enum class PlsMethod { ordinary, modified };

struct FitSettings {
  arma::uword max_comp = 1;
  int n_neighbors = 1;         // already clamped to [1, n]
  double kernel_width = 1.0;
  double sparsity = 0.0;       // <= 0: dense directions
  RobustMethod robust_method = RobustMethod::none;
  int robust_code = 0;         // the routine's integer code, for messages
  double fair_constant = 1.0;
  arma::vec hampel_probs;      // owned copy; the first three are used
  int max_iter = 1;
  bool mean_center = true;
  double resid_df = 0.0;       // q - 1 with mean centring, else q
  double tol = 0.0;
  PlsMethod pls_method = PlsMethod::ordinary;
  // Cut-offs of the Hampel weights (the Hampel methods only),
  // empty otherwise. R's quantile functions can warn through R, so they are
  // evaluated once per call on the host's thread, never inside the query
  // loop, which may run on worker threads.
  arma::vec leverage_cutoffs;  // 3 standard normal quantiles of hampel_probs
  arma::vec residual_cutoffs;  // 3 chi-square cut-offs, max(1, resid_df) df
  arma::mat score_cutoffs;     // 3 x a: column a - 1 with a degrees of freedom
};

}  // namespace korvane

#endif
