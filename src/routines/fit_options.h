// Filling the FitSettings record (common/settings.h) of one call of the
// general, local or per-count routine from the routine's arguments.
#ifndef KORVANE_ROUTINES_FIT_OPTIONS_H
#define KORVANE_ROUTINES_FIT_OPTIONS_H

#include "common/settings.h"

namespace korvane {

// The nine options of the local-model routines, which follow each
// routine's component counts; make_fit_settings() turns them into the
// call's FitSettings.
struct LocalFitOptions {
  double kernel_width;
  int n_neighbors;
  double sparsity;
  int robust_method;
  double fair_constant;
  const arma::vec& hampel_probs;
  int max_iter;
  bool mean_center;
  double tol;
};

// The method of an integer code: 0 ordinary, 1 modified; anything else is
// an error.
PlsMethod pls_method_from_code(int code);

// The robust method of a routine's integer code: 0 none, 1 Fair, 2 Hampel,
// any other code Hampel on raw median absolute deviations.
RobustMethod robust_method_from_code(int code);

// Fills the record from a routine's options: n_neighbors clamped to [1, n],
// hampel_probs copied, resid_df derived from the q responses, and the
// Hampel cut-offs for every component count a model of n rows and p
// predictors can reach (none when hampel_probs has fewer than three
// entries: the checks of validate.h reject those).
FitSettings make_fit_settings(arma::uword max_comp, arma::uword n,
                              arma::uword p, arma::uword q,
                              const LocalFitOptions& options,
                              PlsMethod pls_method = PlsMethod::ordinary);

// The Hampel cut-offs of `settings` for models of up to `reachable`
// components; left empty for the other methods and for fewer than three
// probabilities. On the host's thread: it calls R's quantile functions.
void set_hampel_cutoffs(FitSettings& settings, arma::uword reachable);

}  // namespace korvane

#endif
