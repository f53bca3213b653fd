#include "routines/settings.h"
#include "weighting/weighting.h"

#include <algorithm>
#include <cmath>

namespace korvane {

namespace {

// Initial robustness weights of the local rows from their leverage: the
// distance of each centred predictor row from the robust centre, in units of
// a weighted-median scale of those distances.
arma::vec leverage_weights(const arma::mat& x_centered, const arma::vec& weights,
                           const FitSettings& settings) {
  const arma::vec leverage = arma::sqrt(arma::sum(arma::square(x_centered), 1));
  const double scale = robust_scale(leverage, weights);
  const arma::uword h = leverage.n_elem;
  arma::vec result(h);

  if (settings.robust_method == 1) {
    for (arma::uword k = 0; k < h; ++k)
      result(k) = fair_weight(leverage(k) / scale, settings.fair_constant);
    return result;
  }
  const arma::vec& probs = settings.hampel_probs;
  const double t1 = R::qnorm5(probs(0), 0.0, 1.0, 1, 0);
  const double t2 = R::qnorm5(probs(1), 0.0, 1.0, 1, 0);
  const double t3 = R::qnorm5(probs(2), 0.0, 1.0, 1, 0);
  for (arma::uword k = 0; k < h; ++k)
    result(k) = hampel_weight(std::fabs(leverage(k) / scale), t1, t2, t3);
  return result;
}

}  // namespace

void prepare_local_set(LocalSet& local, const arma::mat& x_train,
                       const arma::mat& y_train, const arma::vec& distances,
                       const arma::vec& query_row, const FitSettings& settings,
                       arma::uvec& neighbor_index, arma::vec& similarity) {
  const bool robust = settings.robust_method != 0;
  similarity_weights(distances, x_train.n_rows,
                     static_cast<arma::uword>(settings.n_neighbors),
                     settings.kernel_width, similarity, neighbor_index, robust);

  local.min_distance = distances.min();

  local.row_index = arma::find(similarity > 0.0);
  local.weights = similarity.elem(local.row_index);
  const arma::mat y_local = y_train.rows(local.row_index);

  const arma::uword h = local.row_index.n_elem;
  const arma::uword p = x_train.n_cols;
  const arma::uword supported = h > 0 ? h - 1 : 0;
  local.max_comp = std::min(std::min(supported, settings.max_comp), p);

  if (!robust) {
    const double weight_sum = arma::accu(local.weights);
    local.y_center = (y_local.t() * local.weights).t() / weight_sum;
    local.y_centered = y_local.each_row() - local.y_center;
    // Gathered and centred column by column: the selected entries of a
    // training column are still in cache when the centre is subtracted, and
    // no uncentred copy of the local rows is made.
    arma::vec x_center(p);
    local.x_centered.set_size(h, p);
    const arma::uword* rows = local.row_index.memptr();
    const double* w = local.weights.memptr();
    for (arma::uword j = 0; j < p; ++j) {
      const double* column = x_train.colptr(j);
      double weighted = 0.0;
      for (arma::uword k = 0; k < h; ++k) weighted += w[k] * column[rows[k]];
      const double centre = weighted / weight_sum;
      double* centred = local.x_centered.colptr(j);
      for (arma::uword k = 0; k < h; ++k) centred[k] = column[rows[k]] - centre;
      x_center[j] = centre;
    }
    local.query_centered = query_row - x_center;
    local.robust_weights.reset();
    return;
  }

  const arma::mat x_local = x_train.rows(local.row_index);
  const arma::vec x_center = spatial_median(x_local, local.weights);
  const arma::uword q = y_local.n_cols;
  local.y_center.set_size(q);
  for (arma::uword j = 0; j < q; ++j) {
    local.y_center(j) =
        settings.mean_center
            ? arma::dot(y_local.col(j), local.weights) / arma::accu(local.weights)
            : weighted_median(y_local.col(j), local.weights);
  }
  local.x_centered = x_local.each_row() - x_center.t();
  local.y_centered = y_local.each_row() - local.y_center;
  local.query_centered = query_row - x_center;

  local.robust_weights = leverage_weights(local.x_centered, local.weights, settings);
  if (!settings.mean_center) {
    // With median centring the responses are located robustly too, so rows
    // with outlying responses are down-weighted from the start.
    const arma::vec response_weights = residual_weights(
        local.y_centered, local.weights, settings.robust_method,
        settings.fair_constant, settings.hampel_probs, settings.resid_df);
    local.robust_weights = local.robust_weights % response_weights;
  }
  for (arma::uword k = 0; k < h; ++k)
    if (local.robust_weights(k) < 1e-6) local.robust_weights(k) = 1e-6;
}

}  // namespace korvane
