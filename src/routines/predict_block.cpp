#include "routines/predict_block.h"
#include "routines/query_loop.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane {

namespace {

bool is_finite_magnitude(double x) {
  return std::fabs(x) <= std::numeric_limits<double>::max();
}

// A p x n_cols x c cube of zeros whose storage prefers huge pages.
arma::cube zero_cube(arma::uword p, arma::uword n_cols, arma::uword c) {
  arma::cube cube(p, n_cols, c, arma::fill::none);
  prefer_huge_pages(cube.memptr(), cube.n_elem);
  cube.zeros();
  return cube;
}

// Weighted moments of the queries of one block, a column (or slice) each.
struct BlockMoments {
  arma::rowvec weight_sum;  // 1 x c
  arma::mat x_mean;         // p x c weighted predictor means
  arma::mat y_mean;         // q x c weighted response means
  arma::cube cross;         // p x q x c weighted centred cross-covariances
  arma::vec ss_x;           // c weighted centred predictor sums of squares
  arma::vec ss_y;           // c weighted centred response sums of squares
};

// Step 1, the moments, from block-wide products with the uncentred training
// data. `weighted_rows` (n x c) is scratch: each response's weighted
// deviations, one column per query.
void block_moments(const arma::mat& x_train_t, const arma::mat& y_train_t,
                   const arma::mat& y_train, const arma::vec& x_train_sumsq,
                   const arma::mat& w, arma::mat& weighted_rows,
                   BlockMoments& moments) {
  const arma::uword c = w.n_cols;
  const arma::uword p = x_train_t.n_rows, q = y_train_t.n_rows;
  moments.weight_sum = arma::sum(w, 0);
  const arma::rowvec& weight_sum = moments.weight_sum;
  arma::mat& x_mean = moments.x_mean;
  x_mean = x_train_t * w;
  x_mean.each_row() /= weight_sum;
  moments.y_mean = y_train_t * w;
  moments.y_mean.each_row() /= weight_sum;

  // Weighted centred cross-covariances, one response column at a time.
  moments.cross.zeros(p, q, c);
  moments.ss_y.zeros(c);
  for (arma::uword j = 0; j < q; ++j) {
    for (arma::uword i = 0; i < c; ++i) {
      const arma::vec y_dev = y_train.col(j) - moments.y_mean(j, i);
      weighted_rows.col(i) = y_dev % w.col(i);
      moments.ss_y[i] += arma::dot(y_dev, weighted_rows.col(i));
    }
    const arma::mat x_cross = x_train_t * weighted_rows;
    const arma::rowvec weighted_sum = arma::sum(weighted_rows, 0);
    for (arma::uword i = 0; i < c; ++i)
      moments.cross.slice(i).col(j) =
          x_cross.col(i) - x_mean.col(i) * weighted_sum[i];
  }

  moments.ss_x = (x_train_sumsq.t() * w).t() -
                 weight_sum.t() % arma::sum(arma::square(x_mean), 0).t();
  for (arma::uword i = 0; i < c; ++i)
    if (!(moments.ss_x[i] > 0.0)) moments.ss_x[i] = 0.0;
}

// Step 3, one query's direction: the dominant left singular vector of its
// deflated cross-covariance, made orthogonal to the earlier components
// through their stored directions and x loadings. `eigval` and `eigvec` are
// scratch. Returns false when the eigen-decomposition fails.
bool block_query_direction(const arma::mat& cross, double cross_norm,
                           const arma::mat& directions,
                           const arma::mat& x_loadings, arma::uword a,
                           arma::vec& eigval, arma::mat& eigvec,
                           arma::vec& direction) {
  if (!dominant_direction(cross, cross_norm, direction, eigval, eigvec))
    return false;
  if (a > 0)
    direction -= directions.cols(0, a - 1) *
                 (x_loadings.cols(0, a - 1).t() * direction);
  return true;
}

// Step 4, the scores of every active query on its new direction, centred on
// its weighted mean; `weighted_scores` gets them times the query's weights
// and `score_ss` their weighted sums of squares. A query whose scores carry
// no variance (or overflow) stops, and its weighted scores are zeroed.
// `scores` is the caller's n x c scratch, written over.
void block_scores(const arma::mat& x_train, const arma::mat& x_mean,
                  const arma::mat& directions, const arma::mat& w,
                  const arma::vec& ss_x, double tol, std::vector<bool>& active,
                  arma::mat& scores, arma::mat& weighted_scores,
                  arma::vec& score_ss) {
  const arma::uword c = w.n_cols;
  scores = x_train * directions;
  weighted_scores.zeros();
  for (arma::uword i = 0; i < c; ++i) {
    if (!active[i]) continue;
    scores.col(i) -= arma::dot(x_mean.col(i), directions.col(i));
    weighted_scores.col(i) = scores.col(i) % w.col(i);
    score_ss[i] = arma::dot(scores.col(i), weighted_scores.col(i));
    if (!(score_ss[i] > ss_x[i] * tol && is_finite_magnitude(score_ss[i]))) {
      active[i] = false;
      weighted_scores.col(i).zeros();
    }
  }
}

}  // namespace

arma::mat block_matrix(arma::uword n_rows, arma::uword n_cols) {
  arma::mat matrix(n_rows, n_cols, arma::fill::none);
  prefer_huge_pages(matrix.memptr(), matrix.n_elem);
  return matrix;
}

// The training data are never centred or deflated: each query's weighted
// means, centred cross-covariance and sums of squares come from block-wide
// products, and only the p x q cross-covariance is deflated per component.
// New directions are made orthogonal to earlier ones through the stored
// directions and loadings instead.
void predict_block(const arma::mat& x_train, const arma::mat& x_train_t,
                   const arma::mat& y_train_t, const arma::mat& y_train,
                   const arma::vec& x_train_sumsq, const arma::mat& w,
                   const arma::uvec& comp_cap, const arma::mat& query_block,
                   arma::uword n_comp, double tol, arma::cube& result,
                   arma::uword start) {
  const arma::uword n = w.n_rows, c = w.n_cols;
  const arma::uword p = x_train_t.n_rows, q = y_train_t.n_rows;

  // 1. Moments.
  arma::mat weighted_rows = block_matrix(n, c);
  weighted_rows.zeros();
  BlockMoments moments;
  block_moments(x_train_t, y_train_t, y_train, x_train_sumsq, w, weighted_rows,
                moments);
  const arma::mat& x_mean = moments.x_mean;
  arma::cube& cross = moments.cross;
  const arma::vec& ss_x = moments.ss_x;
  const arma::mat query_centered = query_block - x_mean;

  arma::mat y_hat = moments.y_mean;
  // No query gets more components than its cap (at most p and n - 1), so
  // the stored directions and loadings are sized by the caps, not by the
  // requested count, which may be as large as the int range.
  const arma::uword max_cap = c > 0 ? comp_cap.max() : 0;
  arma::cube directions = zero_cube(p, std::min(max_cap, n_comp), c);
  arma::cube loadings = zero_cube(p, std::min(max_cap, n_comp), c);

  // 2. Which queries have a first component to give; later components are
  // measured against the first cross-covariance's size.
  arma::vec first_cross_norm(c);
  std::vector<bool> active(c, false);
  for (arma::uword i = 0; i < c; ++i) {
    first_cross_norm[i] = arma::norm(cross.slice(i), "fro");
    // Predictors without weighted variance (a query whose weighted rows are
    // all the same spectrum) have no direction to give: their cross-
    // covariance is only the rounding left by the products above, and
    // extracting a component from it would amplify that noise without
    // bound.
    active[i] = comp_cap[i] != 0 && ss_x[i] > 0.0 &&
                is_finite_magnitude(first_cross_norm[i]) &&
                first_cross_norm[i] >
                    std::sqrt(ss_x[i] * moments.ss_y[i]) * first_component_tolerance;
  }

  arma::mat new_directions(p, c);
  arma::vec score_ss(c);
  // The block-wide products of every component are written over the same
  // storage.
  arma::mat scores = block_matrix(n, c);
  arma::mat x_products = block_matrix(p, c);
  arma::vec eigval;
  arma::mat eigvec;
  arma::vec direction;
  for (arma::uword a = 0; a < n_comp; ++a) {
    // A block can take seconds: a worker told to stop leaves it between
    // two components (the call is abandoned, so nothing half-written is
    // kept).
    stop_if_told();
    if (std::none_of(active.begin(), active.end(), [](bool b) { return b; })) {
      // Every query has stopped: the remaining slices repeat the last
      // predictions. Responses outermost, so that an empty response set
      // costs nothing however many slices were asked for.
      for (arma::uword i = 0; i < c; ++i)
        for (arma::uword j = 0; j < q; ++j)
          for (arma::uword s = a; s < n_comp; ++s)
            result(start + i, j, s) = y_hat(j, i);
      return;
    }

    // 3. Directions: a query stops at its cap or once its deflated
    // cross-covariance has shrunk to `tol` of its first size.
    new_directions.zeros();
    arma::uword count = 0;
    for (arma::uword i = 0; i < c; ++i) {
      if (!active[i]) continue;
      const double cross_norm = arma::norm(cross.slice(i), "fro");
      if (a >= comp_cap[i] || !(cross_norm > first_cross_norm[i] * tol) ||
          !block_query_direction(cross.slice(i), cross_norm,
                                 directions.slice(i), loadings.slice(i), a,
                                 eigval, eigvec, direction)) {
        active[i] = false;
        continue;
      }
      new_directions.col(i) = direction;
      ++count;
    }

    if (count > 0) {
      // 4. Scores, then the products of the weighted scores with the
      // training predictors that give the x loadings.
      block_scores(x_train, x_mean, new_directions, w, ss_x, tol, active,
                   scores, weighted_rows, score_ss);
      x_products = x_train_t * weighted_rows;

      // 5. Loadings, the query's prediction and the deflation of its
      // cross-covariance.
      for (arma::uword i = 0; i < c; ++i) {
        if (!active[i]) continue;
        const arma::vec dir = new_directions.col(i);
        const arma::vec x_loading =
            (x_products.col(i) - x_mean.col(i) * arma::accu(weighted_rows.col(i))) /
            score_ss[i];
        const arma::vec y_loading = cross.slice(i).t() * dir / score_ss[i];
        const double query_score = arma::dot(query_centered.col(i), dir);
        y_hat.col(i) += y_loading * query_score;
        cross.slice(i) -= x_loading * (score_ss[i] * y_loading).t();
        directions.slice(i).col(a) = dir;
        loadings.slice(i).col(a) = x_loading;
      }
    }

    // 6. The prediction path: slice a holds every query's prediction with
    // a + 1 components (or with the fewer it stopped at).
    for (arma::uword i = 0; i < c; ++i)
      for (arma::uword j = 0; j < q; ++j) result(start + i, j, a) = y_hat(j, i);
  }
}

}  // namespace korvane
