#include "diagnostics/diagnostics.h"

#include <cmath>

namespace korvane {

arma::mat pls_coefficients(const QueryModel& model) {
  const arma::mat& w = model.fit.x_weights;
  const arma::mat& loadings = model.fit.x_loadings;
  const arma::mat& y_loadings = model.fit.y_loadings;

  const arma::mat r = loadings.t() * w;
  arma::mat r_inv;
  // A singular P'W (possible with thresholded directions) is no error: the
  // pseudo-inverse takes over without a word on the console.
  if (!arma::inv(r_inv, r)) r_inv = arma::pinv(r);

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
    const arma::vec y_loading = fit.y_loadings.col(s);
    explained[s] = fit.score_ss(s) * arma::dot(y_loading, y_loading);
  }
  for (arma::uword s = 0; s < c; ++s) comp_count(s) += 1.0;
  const double total = arma::accu(explained);

  for (arma::uword j = 0; j < p; ++j) {
    double importance = 0.0;
    bool used = false;
    for (arma::uword s = 0; s < c; ++s) {
      const double weight = fit.x_weights(j, s);
      importance += explained[s] * weight * weight;
      if (weight != 0.0) {  // a NaN weight counts as used
        selected_comp(j, s) += 1.0;
        used = true;
      }
    }
    vip(query, j) = total > 0.0 ? std::sqrt(p * importance / total) : 0.0;
    selected(query, j) = used ? 1.0 : 0.0;
  }
}

}  // namespace korvane
