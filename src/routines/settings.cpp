/*
 * Gathers a routine's separate arguments into one FitSettings record. The neighbour count is
 * clamped and the residual degrees of freedom are derived from the response count.
 */
#include "routines/settings.h"

#include <algorithm>

namespace korvane {

FitSettings make_fit_settings(arma::uword max_comp, arma::uword n,
                              arma::uword q, double kernel_width,
                              int n_neighbors, double sparsity,
                              int robust_method, double fair_constant,
                              const arma::vec& hampel_probs, int max_iter,
                              bool mean_center, double tol) {
  FitSettings settings;
  settings.max_comp = max_comp;
  // The lower bound is applied while the count is still signed: -3 becomes 1, whereas cast first
  // it would wrap to a huge value and come out as n. With n = 80, 500 becomes 80.
  settings.n_neighbors = static_cast<int>(
      std::min(static_cast<arma::uword>(std::max(n_neighbors, 1)), n));
  settings.kernel_width = kernel_width;
  settings.sparsity = sparsity;
  settings.robust_method = robust_method;
  settings.fair_constant = fair_constant;
  settings.hampel_probs = hampel_probs;
  settings.max_iter = max_iter;
  settings.mean_center = mean_center;
  // One degree of freedom goes to the mean when responses are mean-centred.
  settings.resid_df = mean_center ? static_cast<double>(q) - 1.0
                                  : static_cast<double>(q);
  settings.tol = tol;
  return settings;
}

}  // namespace korvane
