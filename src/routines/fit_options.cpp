/*
 * Turns a routine's plain options into the FitSettings record that its fits read. Integer codes
 * become enums, the neighbour count is brought into range and the residual degrees of freedom are
 * derived from the responses. The Hampel cut-offs come last, because set_hampel_cutoffs reads its
 * inputs back from the record.
 */
#include "routines/fit_options.h"

#include "weighting/weighting.h"

#include <algorithm>
#include <stdexcept>

namespace korvane {

RobustMethod robust_method_from_code(int code) {
  switch (code) {
    case 0:
      return RobustMethod::none;
    case 1:
      return RobustMethod::fair;
    case 2:
      return RobustMethod::hampel;
    default:
      return RobustMethod::hampel_raw_mad;
  }
}

PlsMethod pls_method_from_code(int code) {
  switch (code) {
    case 0:
      return PlsMethod::ordinary;
    case 1:
      return PlsMethod::modified;
    default:
      throw std::invalid_argument(
          "pls_method must be 0 (ordinary PLS) or 1 (modified PLS)");
  }
}

FitSettings make_fit_settings(arma::uword max_comp, arma::uword n,
                              arma::uword p, arma::uword q,
                              const LocalFitOptions& options,
                              PlsMethod pls_method) {
  FitSettings settings;
  settings.max_comp = max_comp;
  // The floor of 1 is applied before the cast, since a negative int would become a huge unsigned
  // value and end up as n: -3 gives 1, and 500 with n = 80 gives 80.
  settings.n_neighbors = static_cast<int>(
      std::min(static_cast<arma::uword>(std::max(options.n_neighbors, 1)), n));
  settings.kernel_width = options.kernel_width;
  settings.sparsity = options.sparsity;
  settings.robust_method = robust_method_from_code(options.robust_method);
  // The raw code is kept beside the enum because the grid groups points by it: codes 3 and 4 give
  // the same method but separate groups.
  settings.robust_code = options.robust_method;
  settings.fair_constant = options.fair_constant;
  settings.hampel_probs = options.hampel_probs;
  settings.max_iter = options.max_iter;
  settings.mean_center = options.mean_center;
  // One degree of freedom goes to the mean when responses are mean-centred.
  settings.resid_df = options.mean_center ? static_cast<double>(q) - 1.0
                                          : static_cast<double>(q);
  settings.tol = options.tol;
  settings.pls_method = pls_method;

  // A model has at most min(h - 1, max_comp, p) components, h <= n.
  set_hampel_cutoffs(settings, std::min(std::min(max_comp, n), p));
  return settings;
}

// Needs robust_method, hampel_probs and resid_df already set. The old cut-offs are cleared before
// the early return, so a record filled earlier can't keep stale ones.
void set_hampel_cutoffs(FitSettings& settings, arma::uword reachable) {
  const arma::vec& probs = settings.hampel_probs;
  settings.leverage_cutoffs.reset();
  settings.residual_cutoffs.reset();
  settings.score_cutoffs.reset();
  if (!uses_hampel_cutoffs(settings.robust_method) || probs.n_elem < 3)
    return;
  settings.leverage_cutoffs.set_size(3);
  for (arma::uword j = 0; j < 3; ++j)
    settings.leverage_cutoffs(j) = R::qnorm5(probs(j), 0.0, 1.0, 1, 0);
  // A single mean-centred response leaves zero degrees of freedom, for
  // which the chi-square quantiles are degenerate.
  settings.residual_cutoffs =
      chi_cutoffs(probs, std::max(1.0, settings.resid_df));
  // Column a - 1 holds the three cut-offs for a model of a components, with a as the degrees of
  // freedom.
  settings.score_cutoffs.set_size(3, reachable);
  for (arma::uword a = 1; a <= reachable; ++a)
    settings.score_cutoffs.col(a - 1) =
        chi_cutoffs(probs, static_cast<double>(a));
}

}  // namespace korvane
