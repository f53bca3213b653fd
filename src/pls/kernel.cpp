#include "pls/pls.h"

#include <algorithm>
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

// Row sums of squares, column by column so that the h x p matrix is read
// once in memory order; each row's sum still runs over the columns in order.
void add_row_sumsq(const arma::mat& x, arma::vec& sums) {
  const arma::uword h = x.n_rows;
  double* out = sums.memptr();
  for (arma::uword j = 0; j < x.n_cols; ++j) {
    const double* column = x.colptr(j);
    for (arma::uword i = 0; i < h; ++i) out[i] += column[i] * column[i];
  }
}

arma::vec row_sumsq(const arma::mat& x) {
  arma::vec sums(x.n_rows, arma::fill::zeros);
  add_row_sumsq(x, sums);
  return sums;
}

// Row sums of squares of the residual predictors X - T P'. They are formed
// a band of columns at a time in one reused buffer: the whole h x p residual
// would be a fresh large allocation (and its page faults) in every fit.
arma::vec residual_row_sumsq(const arma::mat& x, const arma::mat& scores,
                             const arma::mat& loadings) {
  const arma::uword h = x.n_rows, p = x.n_cols;
  if (scores.n_cols == 0) return row_sumsq(x);
  const arma::uword band = std::max<arma::uword>(8, 32768 / std::max<arma::uword>(h, 1));
  arma::vec result(h, arma::fill::zeros);
  arma::mat resid;
  for (arma::uword first = 0; first < p; first += band) {
    const arma::uword last = std::min(first + band, p) - 1;
    resid = x.cols(first, last);
    resid -= scores * loadings.rows(first, last).t();
    add_row_sumsq(resid, result);
  }
  return result;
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
  // The loadings are kept in every fit: they stand in for the deflated
  // predictors.
  arma::mat x_loadings(p, a_max, arma::fill::zeros);
  if (keep_diagnostics) {
    fit.x_weights.zeros(p, a_max);
    fit.query_scores.zeros(a_max);
  }

  arma::vec query_resid = query_centered;
  arma::vec prediction(q, arma::fill::zeros);
  std::vector<bool> selected(p, false);

  const double ssx = arma::dot(row_sumsq(x), weights);
  const double ssy = arma::dot(row_sumsq(y), weights);
  double first_cross_norm = 0.0;

  // The deflated blocks X - T P' and Y - T Q' are never formed: every
  // product with them is the product with the centred data minus a
  // correction through the earlier scores and loadings. Two passes over the
  // h x p predictors per component instead of five, with the same numbers
  // up to rounding. The cross-product follows from its predecessor by the
  // rank-one update C - s p q' with the loading p before thresholding, which
  // is exact whether or not thresholding zeroed parts of the loading used
  // for deflation.
  arma::mat cross = x.t() * (y.each_col() % weights);
  arma::vec score(h), weighted_score(h), full_loading(p), y_loading(q);

  for (arma::uword k = 0; k < a_max; ++k) {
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

    score = x * direction;
    if (k > 0)
      score -= fit.scores.head_cols(k) * (x_loadings.head_cols(k).t() * direction);
    weighted_score = weights % score;
    const double score_ss = arma::dot(weighted_score, score);
    if (!(score_ss > ssx * tol && std::isfinite(score_ss))) break;

    full_loading = x.t() * weighted_score;
    y_loading = y.t() * weighted_score;
    if (k > 0) {
      const arma::vec earlier = fit.scores.head_cols(k).t() * weighted_score;
      full_loading -= x_loadings.head_cols(k) * earlier;
      y_loading -= fit.y_loadings.head_cols(k) * earlier;
    }
    full_loading /= score_ss;
    y_loading /= score_ss;

    double* x_loading = x_loadings.colptr(k);
    const double* full = full_loading.memptr();
    for (arma::uword j = 0; j < p; ++j)
      // A predictor never chosen by any direction so far carries no loading,
      // so deflation leaves its column untouched.
      x_loading[j] = (!sparse || selected[j]) ? full[j] : 0.0;

    const double query_score = arma::dot(query_resid, direction);
    prediction += query_score * y_loading;
    query_resid -= query_score * x_loadings.col(k);
    cross -= full_loading * (score_ss * y_loading).t();

    fit.scores.col(k) = score;
    fit.y_loadings.col(k) = y_loading;
    fit.score_ss(k) = score_ss;
    fit.pred_path.col(k) = prediction;
    if (keep_diagnostics) {
      fit.x_weights.col(k) = direction;
      fit.query_scores(k) = query_score;
    }
    fit.n_fitted = k + 1;
  }

  // Counts beyond what the data support repeat the last prediction.
  for (arma::uword k = fit.n_fitted; k < a_max; ++k)
    fit.pred_path.col(k) = prediction;

  const arma::uword a = fit.n_fitted;
  if (a < a_max) {
    fit.scores = fit.scores.head_cols(a);
    fit.y_loadings = fit.y_loadings.head_cols(a);
    fit.score_ss = fit.score_ss.head(a);
  }
  if (keep_diagnostics) {
    if (a < a_max) {
      fit.x_weights = fit.x_weights.head_cols(a);
      fit.query_scores = fit.query_scores.head(a);
    }
    fit.x_loadings = x_loadings.head_cols(a);
    fit.x_resid_ss = residual_row_sumsq(x, fit.scores, fit.x_loadings);
    fit.query_resid_ss = arma::dot(query_resid, query_resid);
  }
  return fit;
}

}  // namespace korvane
