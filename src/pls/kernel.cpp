#include "pls/pls.h"

#include "common/products.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvane {

namespace {

// The residual sums of squares form T P' a band of columns at a time: about
// band_doubles entries (256 KiB, cache-sized) and never fewer than
// min_band_columns columns, so that each product still has some width.
constexpr arma::uword band_doubles = 32768;
constexpr arma::uword min_band_columns = 8;

// Unit direction of the dominant covariance between the deflated blocks.
// Returns false when no direction can be had (failed eigen-decomposition).
bool covariance_direction(const arma::mat& cross, double cross_norm,
                          arma::vec& direction) {
  arma::vec eigval;
  arma::mat eigvec;
  return dominant_direction(cross, cross_norm, direction, eigval, eigvec);
}

// A predictor whose deflated weighted sum of squares has fallen below this
// share (2^-26) of its starting one is spent: what is left of it is
// rounding, which dividing by its spread would only blow up into the
// direction. Modified PLS gives it no weight.
constexpr double spent_predictor_share = 1.4901161193847656e-08;

// Weighted sum of squares of every column of the h x p matrix.
arma::vec column_sumsq(const arma::mat& x, const arma::vec& weights) {
  arma::vec sums(x.n_cols);
  weighted_column_squares(x.memptr(), weights.memptr(), x.n_rows, x.n_cols,
                          sums.memptr());
  return sums;
}

// Unit direction of the dominant weighted correlation between the deflated
// blocks (modified PLS): the cross-product with each predictor's row
// divided by that predictor's weighted spread. The responses' spread is
// common to a column and drops out with the normalisation. Returns false
// when every predictor is spent or no direction can be had.
bool correlation_direction(const arma::mat& cross, const arma::vec& column_ss,
                           const arma::vec& initial_ss, arma::vec& direction) {
  arma::mat scaled(cross.n_rows, cross.n_cols);
  for (arma::uword c = 0; c < cross.n_cols; ++c)
    divide_by_roots_above(cross.colptr(c), column_ss.memptr(),
                          initial_ss.memptr(), spent_predictor_share,
                          cross.n_rows, scaled.colptr(c));
  const double scaled_norm = arma::norm(scaled, "fro");
  if (!(scaled_norm > 0.0 && std::isfinite(scaled_norm))) return false;
  return covariance_direction(scaled, scaled_norm, direction);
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

// Row sums of squares of the h x p matrix, read once in memory order.
void add_row_sumsq(const arma::mat& x, arma::vec& sums) {
  add_row_squares(x.memptr(), nullptr, x.n_rows, x.n_cols, sums.memptr());
}

arma::vec row_sumsq(const arma::mat& x) {
  arma::vec sums(x.n_rows, arma::fill::zeros);
  add_row_sumsq(x, sums);
  return sums;
}

// Row sums of squares of the residual predictors X - T P'. The product T P'
// is formed a band of columns at a time in `band`, storage that the record
// keeps between fits, straight from x and the loadings through the BLAS
// (no copies of either); each band's residuals are then squared and summed
// in one pass over x and the band. Each residual is still x(i, j) minus the
// product entry, so small residuals lose nothing to cancellation.
// Only the first `a` columns of the scores (h rows) and loadings (p rows)
// take part.
void residual_row_sumsq(const arma::mat& x, const arma::mat& scores,
                        const arma::mat& loadings, arma::uword a,
                        arma::mat& band, arma::vec& sums) {
  const arma::uword h = x.n_rows, p = x.n_cols;
  sums.zeros(h);
  if (a == 0) {
    add_row_sumsq(x, sums);
    return;
  }
  if (h == 0 || p == 0) return;
  const arma::uword width = std::min<arma::uword>(
      p, std::max<arma::uword>(min_band_columns, band_doubles / h));
  band.set_size(h, width);
  double* out = sums.memptr();
  const char no_trans = 'N', trans = 'T';
  const double one = 1.0, zero = 0.0;
  for (arma::uword first = 0; first < p; first += width) {
    const arma::uword cols = std::min(width, p - first);
    const arma::blas_int bm = static_cast<arma::blas_int>(h);
    const arma::blas_int bn = static_cast<arma::blas_int>(cols);
    const arma::blas_int bk = static_cast<arma::blas_int>(a);
    const arma::blas_int ldp = static_cast<arma::blas_int>(p);
    arma::blas::gemm<double>(&no_trans, &trans, &bm, &bn, &bk, &one,
                             scores.memptr(), &bm, loadings.memptr() + first,
                             &ldp, &zero, band.memptr(), &bm);
    add_row_squares(x.colptr(first), band.memptr(), h, cols, out);
  }
}

// ---- The steps of one weighted PLS fit ------------------------------------

// Sizes every field of the record for `a_max` components and zeroes it, so
// a record reused between queries of one call keeps its storage and gives
// the same numbers as a fresh one. The x loadings are kept in every fit:
// they stand in for the deflated predictors.
void reset_fit(PlsFit& fit, arma::uword h, arma::uword p, arma::uword q,
               arma::uword a_max, bool keep_diagnostics) {
  fit.n_fitted = 0;
  fit.query_resid_ss = 0.0;
  fit.scores.zeros(h, a_max);
  fit.y_loadings.zeros(q, a_max);
  fit.score_ss.zeros(a_max);
  fit.pred_path.zeros(q, a_max);
  fit.x_loadings.zeros(p, a_max);
  // The query's scores cost a entries and give its leverage, which
  // prediction intervals read from fits without diagnostics.
  fit.query_scores.zeros(a_max);
  if (keep_diagnostics) {
    fit.x_weights.zeros(p, a_max);
  } else {
    fit.x_weights.reset();
    fit.x_resid_ss.reset();
  }
}

// Whether component k has anything to extract: the first needs a
// cross-product that stands out from rounding noise of the data's size (its
// norm is then kept in `first_cross_norm`), later ones a cross-product
// above `tol` of the first one's norm.
bool component_remains(arma::uword k, double cross_norm, double ss_x,
                       double ss_y, double tol, double& first_cross_norm) {
  if (k == 0) {
    const double ss_product = ss_x * ss_y;
    if (ss_product < 0.0) return false;
    if (!(std::isfinite(cross_norm) &&
          cross_norm > std::sqrt(ss_product) * first_component_tolerance))
      return false;
    first_cross_norm = cross_norm;
    return true;
  }
  return cross_norm > first_cross_norm * tol;
}

// Scores of the deflated predictors on `direction`: the centred predictors'
// scores less their part along the first k components. `weighted_score`
// gets them times the weights; returns their weighted sum of squares.
double component_scores(const arma::mat& x, const arma::vec& weights,
                        const arma::vec& direction, const PlsFit& fit,
                        arma::uword k, arma::vec& score,
                        arma::vec& weighted_score) {
  times_vector(x, direction, score);
  if (k > 0)
    score -= fit.scores.head_cols(k) *
             (fit.x_loadings.head_cols(k).t() * direction);
  weighted_score = weights % score;
  return arma::dot(weighted_score, score);
}

// Loadings of the deflated predictors (before any thresholding) and
// responses on the scores, through the centred data and a correction by
// the first k components.
void component_loadings(const arma::mat& x, const arma::mat& y,
                        const arma::vec& weighted_score, double score_ss,
                        const PlsFit& fit, arma::uword k,
                        arma::vec& full_loading, arma::vec& y_loading) {
  transposed_times_vector(x, weighted_score, full_loading);
  y_loading = y.t() * weighted_score;
  if (k > 0) {
    const arma::vec earlier = fit.scores.head_cols(k).t() * weighted_score;
    full_loading -= fit.x_loadings.head_cols(k) * earlier;
    y_loading -= fit.y_loadings.head_cols(k) * earlier;
  }
  divide_entries(full_loading.memptr(), full_loading.n_elem, score_ss,
                 full_loading.memptr());
  y_loading /= score_ss;
}

// Drops the columns of components that were not fitted.
void keep_fitted_components(PlsFit& fit, bool keep_diagnostics) {
  const arma::uword a = fit.n_fitted;
  if (a == fit.scores.n_cols) return;
  fit.scores = fit.scores.head_cols(a);
  fit.y_loadings = fit.y_loadings.head_cols(a);
  fit.score_ss = fit.score_ss.head(a);
  fit.x_loadings = fit.x_loadings.head_cols(a);
  fit.query_scores = fit.query_scores.head(a);
  if (keep_diagnostics) fit.x_weights = fit.x_weights.head_cols(a);
}

}  // namespace

bool dominant_direction(const arma::mat& cross, double cross_norm,
                        arma::vec& direction, arma::vec& eigval,
                        arma::mat& eigvec) {
  if (cross.n_cols == 1) {
    direction.set_size(cross.n_rows);
    divide_entries(cross.memptr(), cross.n_rows, cross_norm,
                   direction.memptr());
    return true;
  }
  if (!arma::eig_sym(eigval, eigvec, arma::mat(cross.t() * cross), "dc"))
    return false;
  const arma::vec projected = cross * eigvec.col(eigvec.n_cols - 1);
  direction = projected / arma::norm(projected, 2);
  return true;
}

void fit_weighted_pls(const arma::mat& x, const arma::mat& y,
                      const arma::vec& weights, arma::uword n_components,
                      double sparsity, const arma::vec& query_centered,
                      double tol, bool keep_diagnostics, PlsFit& fit,
                      PlsMethod method) {
  const arma::uword h = x.n_rows, p = x.n_cols, q = y.n_cols;
  const arma::uword a_max = n_components;
  const bool sparse = sparsity > 0.0;
  const bool modified = method == PlsMethod::modified;

  reset_fit(fit, h, p, q, a_max, keep_diagnostics);
  arma::mat& x_loadings = fit.x_loadings;
  arma::vec query_resid = query_centered;
  arma::vec prediction(q, arma::fill::zeros);
  std::vector<bool> selected(p, false);

  // 1. Moments: the weighted sums of squares of both blocks and their
  // weighted cross-product.
  //
  // The deflated blocks X - T P' and Y - T Q' are never formed: every
  // product with them is the product with the centred data minus a
  // correction through the earlier scores and loadings. Two passes over the
  // h x p predictors per component instead of five, with the same numbers
  // up to rounding. The cross-product follows from its predecessor by the
  // rank-one update C - s p q' with the loading p before thresholding, which
  // is exact whether or not thresholding zeroed parts of the loading used
  // for deflation.
  const double ss_x = arma::dot(row_sumsq(x), weights);
  const double ss_y = arma::dot(row_sumsq(y), weights);
  double first_cross_norm = 0.0;
  arma::mat cross(p, q);
  {
    arma::vec weighted_y(h), column(p);
    for (arma::uword r = 0; r < q; ++r) {
      weighted_y = y.col(r) % weights;
      transposed_times_vector(x, weighted_y, column);
      cross.col(r) = column;
    }
  }
  arma::vec score(h), weighted_score(h), full_loading(p), y_loading(q);
  // Modified PLS also follows each deflated predictor's weighted sum of
  // squares, which deflation by a loading l lowers by score_ss * l^2.
  arma::vec column_ss, initial_ss;
  if (modified) {
    initial_ss = column_sumsq(x, weights);
    column_ss = initial_ss;
  }

  for (arma::uword k = 0; k < a_max; ++k) {
    // 2. Direction, unless the cross-product has nothing left to give.
    const double cross_norm = arma::norm(cross, "fro");
    if (!component_remains(k, cross_norm, ss_x, ss_y, tol, first_cross_norm))
      break;
    arma::vec direction;
    const bool found =
        modified ? correlation_direction(cross, column_ss, initial_ss, direction)
                 : covariance_direction(cross, cross_norm, direction);
    if (!found) break;
    if (sparse && !soft_threshold(direction, sparsity, selected)) break;

    // 3. Scores and loadings.
    const double score_ss = component_scores(x, weights, direction, fit, k,
                                             score, weighted_score);
    if (!(score_ss > ss_x * tol && std::isfinite(score_ss))) break;
    component_loadings(x, y, weighted_score, score_ss, fit, k, full_loading,
                       y_loading);
    double* x_loading = x_loadings.colptr(k);
    const double* full = full_loading.memptr();
    if (!sparse)
      std::copy(full, full + p, x_loading);
    else
      for (arma::uword j = 0; j < p; ++j)
        // A predictor never chosen by any direction so far carries no
        // loading, so deflation leaves its column untouched.
        x_loading[j] = selected[j] ? full[j] : 0.0;

    // 4. The query's prediction, then deflation of the query and of the
    // cross-product.
    const double query_score = arma::dot(query_resid, direction);
    prediction += query_score * y_loading;
    query_resid -= query_score * x_loadings.col(k);
    cross -= full_loading * (score_ss * y_loading).t();
    if (modified) column_ss -= score_ss * arma::square(x_loadings.col(k));

    fit.scores.col(k) = score;
    fit.y_loadings.col(k) = y_loading;
    fit.score_ss(k) = score_ss;
    fit.pred_path.col(k) = prediction;
    fit.query_scores(k) = query_score;
    if (keep_diagnostics) fit.x_weights.col(k) = direction;
    fit.n_fitted = k + 1;
  }

  // 5. The prediction path: counts beyond what the data support repeat the
  // last prediction.
  for (arma::uword k = fit.n_fitted; k < a_max; ++k)
    fit.pred_path.col(k) = prediction;

  if (keep_diagnostics) {
    residual_row_sumsq(x, fit.scores, x_loadings, fit.n_fitted, fit.band,
                       fit.x_resid_ss);
    fit.query_resid_ss = arma::dot(query_resid, query_resid);
  }
  keep_fitted_components(fit, keep_diagnostics);
}

PlsFit fit_weighted_pls(const arma::mat& x, const arma::mat& y,
                        const arma::vec& weights, arma::uword n_components,
                        double sparsity, const arma::vec& query_centered,
                        double tol, bool keep_diagnostics, PlsMethod method) {
  PlsFit fit;
  fit_weighted_pls(x, y, weights, n_components, sparsity, query_centered, tol,
                   keep_diagnostics, fit, method);
  return fit;
}

}  // namespace korvane
