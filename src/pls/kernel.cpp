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

// Scores of the deflated predictors on `direction`, from `score` holding
// the centred predictors' scores x * direction: less their part along the
// first k components. `weighted_score` gets them times the weights; returns
// their weighted sum of squares.
double deflated_scores(const arma::vec& weights, const arma::vec& direction,
                       const PlsFit& fit, arma::uword k, arma::vec& score,
                       arma::vec& weighted_score) {
  if (k > 0)
    score -= fit.scores.head_cols(k) *
             (fit.x_loadings.head_cols(k).t() * direction);
  weighted_score = weights % score;
  return arma::dot(weighted_score, score);
}

// Loadings of the deflated predictors (before any thresholding) and
// responses on the scores, from `full_loading` holding the centred
// predictors' product x' * weighted_score: through a correction by the
// first k components.
void deflated_loadings(const arma::mat& y, const arma::vec& weighted_score,
                       double score_ss, const PlsFit& fit, arma::uword k,
                       arma::vec& full_loading, arma::vec& y_loading) {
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

namespace {

// What both blocks share, whatever the fit's method: the weighted sums of
// squares, the first cross-product X' W Y and, for modified PLS, each
// predictor's weighted sum of squares. Two fits on one local set compute
// them once.
struct FitMoments {
  double ss_x = 0.0;
  double ss_y = 0.0;
  arma::mat cross;       // p x q
  arma::vec column_ss;   // p, modified PLS only (else empty)
};

// 1. Moments: the weighted sums of squares of both blocks and their
// weighted cross-product.
//
// The deflated blocks X - T P' and Y - T Q' are never formed: every product
// with them is the product with the centred data minus a correction through
// the earlier scores and loadings. Two passes over the h x p predictors per
// component instead of five, with the same numbers up to rounding. The
// cross-product follows from its predecessor by the rank-one update
// C - s p q' with the loading p before thresholding, which is exact whether
// or not thresholding zeroed parts of the loading used for deflation.
FitMoments fit_moments(const arma::mat& x, const arma::mat& y,
                       const arma::vec& weights, bool modified) {
  const arma::uword h = x.n_rows, p = x.n_cols, q = y.n_cols;
  FitMoments moments;
  moments.ss_x = arma::dot(row_sumsq(x), weights);
  moments.ss_y = arma::dot(row_sumsq(y), weights);
  moments.cross.set_size(p, q);
  arma::vec weighted_y(h), column(p);
  for (arma::uword r = 0; r < q; ++r) {
    weighted_y = y.col(r) % weights;
    transposed_times_vector(x, weighted_y, column);
    moments.cross.col(r) = column;
  }
  // Modified PLS also follows each deflated predictor's weighted sum of
  // squares, which deflation by a loading l lowers by score_ss * l^2.
  if (modified) moments.column_ss = column_sumsq(x, weights);
  return moments;
}

// One fit's way through the components: its record and everything it
// carries from one component to the next.
struct FitRun {
  PlsFit& fit;
  const double sparsity;
  const bool sparse;
  const bool modified;
  arma::mat cross;
  arma::vec query_resid, prediction;
  arma::vec column_ss;
  std::vector<bool> selected;
  double first_cross_norm = 0.0;
  arma::vec direction, score, weighted_score, full_loading, y_loading;
  double score_ss = 0.0;
  bool live = true;

  FitRun(PlsFit& record, const FitMoments& moments, double sparsity_level,
         PlsMethod method, const arma::vec& query_centered, arma::uword h,
         arma::uword p, arma::uword q, arma::uword a_max,
         bool keep_diagnostics)
      : fit(record), sparsity(sparsity_level), sparse(sparsity_level > 0.0),
        modified(method == PlsMethod::modified), cross(moments.cross),
        query_resid(query_centered), prediction(q, arma::fill::zeros),
        selected(p, false), score(h),
        weighted_score(h), full_loading(p), y_loading(q) {
    reset_fit(fit, h, p, q, a_max, keep_diagnostics);
    if (modified) column_ss = moments.column_ss;
  }
};

// 2. Direction of component k, unless the cross-product has nothing left
// to give: then the run ends.
void next_direction(FitRun& run, arma::uword k, const FitMoments& moments,
                    double tol) {
  const double cross_norm = arma::norm(run.cross, "fro");
  if (!component_remains(k, cross_norm, moments.ss_x, moments.ss_y, tol,
                         run.first_cross_norm)) {
    run.live = false;
    return;
  }
  const bool found =
      run.modified
          ? correlation_direction(run.cross, run.column_ss,
                                  moments.column_ss, run.direction)
          : covariance_direction(run.cross, cross_norm, run.direction);
  if (!found || (run.sparse &&
                 !soft_threshold(run.direction, run.sparsity, run.selected)))
    run.live = false;
}

// 3a. Scores, from `score` holding x * direction; the run ends when they
// carry nothing.
void take_scores(FitRun& run, const arma::vec& weights, arma::uword k,
                 const FitMoments& moments, double tol) {
  run.score_ss = deflated_scores(weights, run.direction, run.fit, k, run.score,
                                 run.weighted_score);
  if (!(run.score_ss > moments.ss_x * tol && std::isfinite(run.score_ss)))
    run.live = false;
}

// 3b. Loadings, from `full_loading` holding x' * weighted_score; then
// 4. the query's prediction, and deflation of the query and of the
// cross-product.
void take_component(FitRun& run, const arma::mat& y, arma::uword k,
                    bool keep_diagnostics) {
  PlsFit& fit = run.fit;
  const arma::uword p = run.full_loading.n_elem;
  deflated_loadings(y, run.weighted_score, run.score_ss, fit, k,
                    run.full_loading, run.y_loading);
  double* x_loading = fit.x_loadings.colptr(k);
  const double* full = run.full_loading.memptr();
  if (!run.sparse)
    std::copy(full, full + p, x_loading);
  else
    for (arma::uword j = 0; j < p; ++j)
      // A predictor never chosen by any direction so far carries no
      // loading, so deflation leaves its column untouched.
      x_loading[j] = run.selected[j] ? full[j] : 0.0;

  const double query_score = arma::dot(run.query_resid, run.direction);
  run.prediction += query_score * run.y_loading;
  run.query_resid -= query_score * fit.x_loadings.col(k);
  run.cross -= run.full_loading * (run.score_ss * run.y_loading).t();
  if (run.modified)
    run.column_ss -= run.score_ss * arma::square(fit.x_loadings.col(k));

  fit.scores.col(k) = run.score;
  fit.y_loadings.col(k) = run.y_loading;
  fit.score_ss(k) = run.score_ss;
  fit.pred_path.col(k) = run.prediction;
  fit.query_scores(k) = query_score;
  if (keep_diagnostics) fit.x_weights.col(k) = run.direction;
  fit.n_fitted = k + 1;
}

// 5. The prediction path: counts beyond what the data support repeat the
// last prediction. Then the diagnostics, and the record cut to the fitted
// components.
void finish_run(FitRun& run, const arma::mat& x, arma::uword a_max,
                bool keep_diagnostics) {
  PlsFit& fit = run.fit;
  for (arma::uword k = fit.n_fitted; k < a_max; ++k)
    fit.pred_path.col(k) = run.prediction;
  if (keep_diagnostics) {
    residual_row_sumsq(x, fit.scores, fit.x_loadings, fit.n_fitted, fit.band,
                       fit.x_resid_ss);
    fit.query_resid_ss = arma::dot(run.query_resid, run.query_resid);
  }
  keep_fitted_components(fit, keep_diagnostics);
}

// x * direction of the runs still live: one pass over x for two.
void live_scores(const arma::mat& x, FitRun& a, FitRun& b) {
  if (a.live && b.live)
    times_two_vectors(x, a.direction, b.direction, a.score, b.score);
  else if (a.live || b.live) {
    FitRun& run = a.live ? a : b;
    times_vector(x, run.direction, run.score);
  }
}

// x' * weighted_score of the runs still live: one pass over x for two.
void live_loadings(const arma::mat& x, FitRun& a, FitRun& b) {
  if (a.live && b.live)
    transposed_times_two_vectors(x, a.weighted_score, b.weighted_score,
                                 a.full_loading, b.full_loading);
  else if (a.live || b.live) {
    FitRun& run = a.live ? a : b;
    transposed_times_vector(x, run.weighted_score, run.full_loading);
  }
}

}  // namespace

void fit_weighted_pls(const arma::mat& x, const arma::mat& y,
                      const arma::vec& weights, arma::uword n_components,
                      double sparsity, const arma::vec& query_centered,
                      double tol, bool keep_diagnostics, PlsFit& fit,
                      PlsMethod method) {
  const arma::uword h = x.n_rows, p = x.n_cols, q = y.n_cols;
  const FitMoments moments =
      fit_moments(x, y, weights, method == PlsMethod::modified);
  FitRun run(fit, moments, sparsity, method, query_centered, h, p, q,
             n_components, keep_diagnostics);
  for (arma::uword k = 0; k < n_components; ++k) {
    next_direction(run, k, moments, tol);
    if (!run.live) break;
    times_vector(x, run.direction, run.score);
    take_scores(run, weights, k, moments, tol);
    if (!run.live) break;
    transposed_times_vector(x, run.weighted_score, run.full_loading);
    take_component(run, y, k, keep_diagnostics);
  }
  finish_run(run, x, n_components, keep_diagnostics);
}

void fit_weighted_pls_pair(const arma::mat& x, const arma::mat& y,
                           const arma::vec& weights, arma::uword n_components,
                           const arma::vec& query_centered, double tol,
                           const double (&sparsity)[2],
                           const PlsMethod (&method)[2], PlsFit& first,
                           PlsFit& second) {
  const arma::uword h = x.n_rows, p = x.n_cols, q = y.n_cols;
  const FitMoments moments =
      fit_moments(x, y, weights,
                  method[0] == PlsMethod::modified ||
                      method[1] == PlsMethod::modified);
  FitRun a(first, moments, sparsity[0], method[0], query_centered, h, p, q,
           n_components, false);
  FitRun b(second, moments, sparsity[1], method[1], query_centered, h, p, q,
           n_components, false);
  for (arma::uword k = 0; k < n_components && (a.live || b.live); ++k) {
    if (a.live) next_direction(a, k, moments, tol);
    if (b.live) next_direction(b, k, moments, tol);
    live_scores(x, a, b);
    if (a.live) take_scores(a, weights, k, moments, tol);
    if (b.live) take_scores(b, weights, k, moments, tol);
    live_loadings(x, a, b);
    if (a.live) take_component(a, y, k, false);
    if (b.live) take_component(b, y, k, false);
  }
  finish_run(a, x, n_components, false);
  finish_run(b, x, n_components, false);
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
