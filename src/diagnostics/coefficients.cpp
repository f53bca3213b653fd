#include "diagnostics/diagnostics.h"

#include <cmath>

namespace korvane {

namespace {

// Raises the library's out-of-bounds error when (row, col) lies outside m.
void require_element(const arma::mat& m, arma::uword row, arma::uword col) {
  const double probe = m(row, col);
  static_cast<void>(probe);
}

}  // namespace

arma::mat loading_weight_inverse(const arma::mat& pw) {
  arma::mat inverse;
  if (!arma::inv(inverse, pw)) inverse = arma::pinv(pw);
  return inverse;
}

arma::mat pls_coefficients(const QueryModel& model) {
  const arma::mat& w = model.fit.x_weights;
  const arma::mat& loadings = model.fit.x_loadings;
  const arma::mat& y_loadings = model.fit.y_loadings;

  const arma::mat r_inv = loading_weight_inverse(loadings.t() * w);

  if (r_inv.n_rows * y_loadings.n_rows < w.n_rows * r_inv.n_cols)
    return w * (r_inv * y_loadings.t());
  return (w * r_inv) * y_loadings.t();
}

void component_importance(const QueryModel& model, arma::uword p,
                          arma::uword query, arma::mat& vip,
                          arma::mat& selected, arma::mat& selected_comp,
                          arma::vec& comp_count) {
  const PlsFit& fit = model.fit;
  const arma::uword c = fit.n_fitted;

  // Weighted response sum of squares explained by each component.
  arma::vec explained(c);
  for (arma::uword s = 0; s < c; ++s) {
    // A view, not a copy; col() still checks that column s exists.
    const arma::subview_col<double> y_loading = fit.y_loadings.col(s);
    explained[s] = fit.score_ss(s) * arma::dot(y_loading, y_loading);
  }
  for (arma::uword s = 0; s < c; ++s) comp_count(s) += 1.0;
  const double total = arma::accu(explained);
  if (p == 0) return;

  // The p x c loop below reads and writes through raw pointers. The checked
  // accesses of its last elements raise the same out-of-bounds error that a
  // checked access inside the loop would, before anything is written.
  if (c > 0) {
    require_element(fit.x_weights, p - 1, c - 1);
    require_element(selected_comp, p - 1, c - 1);
  }
  require_element(vip, query, p - 1);
  require_element(selected, query, p - 1);

  const double* weights = fit.x_weights.memptr();
  const arma::uword w_rows = fit.x_weights.n_rows;
  double* counts = selected_comp.memptr();
  const arma::uword count_rows = selected_comp.n_rows;
  double* vip_row = vip.memptr() + query;
  double* selected_row = selected.memptr() + query;
  const arma::uword vip_rows = vip.n_rows, selected_rows = selected.n_rows;
  for (arma::uword j = 0; j < p; ++j) {
    double importance = 0.0;
    bool used = false;
    for (arma::uword s = 0; s < c; ++s) {
      const double weight = weights[j + s * w_rows];
      importance += explained[s] * weight * weight;
      if (weight != 0.0) {  // a NaN weight counts as used
        counts[j + s * count_rows] += 1.0;
        used = true;
      }
    }
    vip_row[j * vip_rows] = total > 0.0 ? std::sqrt(p * importance / total) : 0.0;
    selected_row[j * selected_rows] = used ? 1.0 : 0.0;
  }
}

}  // namespace korvane
