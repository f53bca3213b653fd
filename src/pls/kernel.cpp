#include "pls/pls.h"

#include <cmath>
#include <vector>

namespace korvane {

namespace {

// Square root of the double-precision machine epsilon: the first
// cross-product must stand out from rounding noise of that relative size.
constexpr double first_component_tolerance = 1.4901161193847656e-08;

// Unit direction of the dominant covariance between the deflated blocks.
// Returns false when no direction can be had (failed eigen-decomposition).
bool covariance_direction(const arma::mat& cross, double cross_norm,
                          arma::vec& direction) {
  if (cross.n_cols == 1) {
    direction = cross.col(0) / cross_norm;
    return true;
  }
  // The dominant eigenvector of the small q x q matrix C'C gives the same
  // direction as that of the p x p matrix CC', at a fraction of the cost.
  arma::vec eigval;
  arma::mat eigvec;
  if (!arma::eig_sym(eigval, eigvec, arma::mat(cross.t() * cross), "dc"))
    return false;
  const arma::vec projected = cross * eigvec.col(eigvec.n_cols - 1);
  direction = projected / arma::norm(projected, 2);
  return true;
}

// Soft-thresholds the direction at `sparsity` times its largest magnitude
// and renormalises it. Predictors that pass the threshold are marked in
// `selected` for the rest of the fit. Returns false when nothing survives.
bool soft_threshold(arma::vec& direction, double sparsity,
                    std::vector<bool>& selected) {
  const double threshold = sparsity * arma::abs(direction).max();
  for (arma::uword j = 0; j < direction.n_elem; ++j) {
    const double magnitude = std::fabs(direction(j));
    if (magnitude >= threshold) {
      selected[j] = true;
      const double sign = direction(j) > 0.0 ? 1.0 : (direction(j) < 0.0 ? -1.0 : 0.0);
      direction(j) = sign * (magnitude - threshold);
    } else {
      direction(j) = 0.0;
    }
  }
  const double length = arma::norm(direction, 2);
  if (!(length > 0.0)) return false;
  direction /= length;
  return true;
}

}  // namespace

PlsFit fit_weighted_pls(const arma::mat& x, const arma::mat& y,
                        const arma::vec& weights, arma::uword n_components,
                        double sparsity, const arma::vec& query_centered,
                        double tol, bool keep_diagnostics) {
  const arma::uword h = x.n_rows, p = x.n_cols, q = y.n_cols;
  const arma::uword a_max = n_components;
  const bool sparse = sparsity > 0.0;

  PlsFit fit;
  fit.scores.zeros(h, a_max);
  fit.y_loadings.zeros(q, a_max);
  fit.score_ss.zeros(a_max);
  fit.pred_path.zeros(q, a_max);
  if (keep_diagnostics) {
    fit.x_weights.zeros(p, a_max);
    fit.x_loadings.zeros(p, a_max);
    fit.query_scores.zeros(a_max);
  }

  arma::mat x_resid = x;
  arma::mat y_resid = y;
  arma::vec query_resid = query_centered;
  arma::vec prediction(q, arma::fill::zeros);
  std::vector<bool> selected(p, false);

  const double ssx = arma::dot(arma::sum(arma::square(x), 1), weights);
  const double ssy = arma::dot(arma::sum(arma::square(y), 1), weights);
  double first_cross_norm = 0.0;

  for (arma::uword k = 0; k < a_max; ++k) {
    const arma::mat cross = x_resid.t() * (y_resid.each_col() % weights);
    const double cross_norm = arma::norm(cross, "fro");

    if (k == 0) {
      const double ss_product = ssx * ssy;
      if (ss_product < 0.0) break;
      if (!(std::isfinite(cross_norm) &&
            cross_norm > std::sqrt(ss_product) * first_component_tolerance))
        break;
      first_cross_norm = cross_norm;
    } else if (!(cross_norm > first_cross_norm * tol)) {
      break;
    }

    arma::vec direction;
    if (!covariance_direction(cross, cross_norm, direction)) break;
    if (sparse && !soft_threshold(direction, sparsity, selected)) break;

    const arma::vec score = x_resid * direction;
    const arma::vec weighted_score = weights % score;
    const double score_ss = arma::dot(weighted_score, score);
    if (!(score_ss > ssx * tol && std::isfinite(score_ss))) break;

    arma::vec x_loading = (x_resid.t() * weighted_score) / score_ss;
    const arma::vec y_loading = (y_resid.t() * weighted_score) / score_ss;
    if (sparse) {
      // A predictor never chosen by any direction so far carries no loading,
      // so deflation leaves its column untouched.
      for (arma::uword j = 0; j < p; ++j)
        if (!selected[j]) x_loading(j) = 0.0;
    }

    const double query_score = arma::dot(query_resid, direction);
    prediction += query_score * y_loading;

    query_resid -= query_score * x_loading;
    x_resid -= score * x_loading.t();
    y_resid -= score * y_loading.t();

    fit.scores.col(k) = score;
    fit.y_loadings.col(k) = y_loading;
    fit.score_ss(k) = score_ss;
    fit.pred_path.col(k) = prediction;
    if (keep_diagnostics) {
      fit.x_weights.col(k) = direction;
      fit.x_loadings.col(k) = x_loading;
      fit.query_scores(k) = query_score;
    }
    fit.n_fitted = k + 1;
  }

  // Counts beyond what the data support repeat the last prediction.
  for (arma::uword k = fit.n_fitted; k < a_max; ++k)
    fit.pred_path.col(k) = prediction;

  const arma::uword a = fit.n_fitted;
  fit.scores = fit.scores.head_cols(a);
  fit.y_loadings = fit.y_loadings.head_cols(a);
  fit.score_ss = fit.score_ss.head(a);
  if (keep_diagnostics) {
    fit.x_weights = fit.x_weights.head_cols(a);
    fit.x_loadings = fit.x_loadings.head_cols(a);
    fit.query_scores = fit.query_scores.head(a);
    fit.x_resid_ss = arma::sum(arma::square(x_resid), 1);
    fit.query_resid_ss = arma::dot(query_resid, query_resid);
  }
  return fit;
}

}  // namespace korvane
