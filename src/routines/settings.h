// Options of one call of the general or local routine, filled once before
// the query loop and read by every per-query step.
#ifndef KORVANE_SETTINGS_H
#define KORVANE_SETTINGS_H

#include "binding/threads.h"

#include "weighting/weighting.h"

namespace korvane {

// How each component's weight vector is chosen: from the weighted
// covariances of the deflated predictors with the deflated responses
// (ordinary PLS), or from their weighted correlations (modified PLS), which
// gives every predictor the same say whatever its spread, so that a few
// high-variance wavelengths of raw spectra do not dominate the direction.
enum class PlsMethod { ordinary, modified };

// The method of an integer code: 0 ordinary, 1 modified; anything else is
// an error.
PlsMethod pls_method_from_code(int code);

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
  // evaluated here, once per call on R's thread, never inside the query
  // loop, which may run on worker threads.
  arma::vec leverage_cutoffs;  // 3 standard normal quantiles of hampel_probs
  arma::vec residual_cutoffs;  // 3 chi-square cut-offs, max(1, resid_df) df
  arma::mat score_cutoffs;     // 3 x a: column a - 1 with a degrees of freedom
};

// The robust method of a routine's integer code: 0 none, 1 Fair, 2 Hampel,
// any other code Hampel on raw median absolute deviations.
RobustMethod robust_method_from_code(int code);

// Fills the record from a routine's arguments: n_neighbors clamped to
// [1, n], hampel_probs copied, resid_df derived from the q responses, and
// the Hampel cut-offs for every component count a model of n rows and p
// predictors can reach (none when hampel_probs has fewer than three
// entries: the checks of validate.h reject those).
FitSettings make_fit_settings(arma::uword max_comp, arma::uword n,
                              arma::uword p, arma::uword q, double kernel_width,
                              int n_neighbors, double sparsity,
                              int robust_method, double fair_constant,
                              const arma::vec& hampel_probs, int max_iter,
                              bool mean_center, double tol,
                              PlsMethod pls_method = PlsMethod::ordinary);

// The Hampel cut-offs of `settings` for models of up to `reachable`
// components; left empty for the other methods and for fewer than three
// probabilities. On R's thread: it calls R's quantile functions.
void set_hampel_cutoffs(FitSettings& settings, arma::uword reachable);

}  // namespace korvane

#endif
