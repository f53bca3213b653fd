#include "weighting/weighting.h"

#include "common/products.h"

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

  if (settings.robust_method == RobustMethod::fair) {
    for (arma::uword k = 0; k < h; ++k)
      result(k) = fair_weight(leverage(k) / scale, settings.fair_constant);
    return result;
  }
  const arma::vec& cut = settings.leverage_cutoffs;
  const double t1 = cut(0), t2 = cut(1), t3 = cut(2);
  for (arma::uword k = 0; k < h; ++k)
    result(k) = hampel_weight(std::fabs(leverage(k) / scale), t1, t2, t3);
  return result;
}

// Rows of a source below which gather_centered() does not prefetch: its
// columns (32 KiB at this size) stay cached between the local sets.
constexpr arma::uword prefetch_min_rows = 4096;

// Weighted centre of the selected rows and the rows minus that centre,
// gathered and centred column by column: a column's selected entries are
// still in cache when the centre is subtracted, and no uncentred copy of
// the local rows is made. Each selected entry of a column of x_train sits
// on a cache line of its own, a read from memory that the processor cannot
// foresee, so the next columns' entries are asked for (prefetched) while
// these columns' are summed: their reads then overlap.
arma::vec gather_centered(const arma::mat& x_train, const arma::uvec& row_index,
                          const arma::vec& weights, double weight_sum,
                          arma::mat& x_centered) {
  const arma::uword h = row_index.n_elem, p = x_train.n_cols;
  const arma::uword* rows = row_index.memptr();
  const double* w = weights.memptr();
  arma::vec x_center(p);
  x_centered.set_size(h, p);
  // A source of about the local set's own size (a screened query's
  // candidate rows) is read from the cache: asking for its entries ahead
  // only costs instructions.
  const bool prefetch = x_train.n_rows > prefetch_min_rows;
  // Four columns at a time, each its own chain of sums in row order: one
  // column's chain alone waits on every addition (at 200 rows and 700
  // columns that wait was a tenth of a prediction from a screened library).
  arma::uword j = 0;
  for (; j + 4 <= p; j += 4) {
    const FourColumns xs = four_columns(x_train.memptr(), x_train.n_rows, j);
#if defined(__GNUC__) || defined(__clang__)
    if (prefetch)
      for (arma::uword next = j + 4; next < std::min(p, j + 8); ++next) {
        const double* ahead = x_train.colptr(next);
        for (arma::uword k = 0; k < h; ++k) __builtin_prefetch(ahead + rows[k]);
      }
#endif
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (arma::uword k = 0; k < h; ++k) {
      const arma::uword r = rows[k];
      s0 += w[k] * xs.c0[r];
      s1 += w[k] * xs.c1[r];
      s2 += w[k] * xs.c2[r];
      s3 += w[k] * xs.c3[r];
    }
    const double* column[4] = {xs.c0, xs.c1, xs.c2, xs.c3};
    const double centre[4] = {s0 / weight_sum, s1 / weight_sum,
                              s2 / weight_sum, s3 / weight_sum};
    for (arma::uword c = 0; c < 4; ++c) {
      double* centred = x_centered.colptr(j + c);
      for (arma::uword k = 0; k < h; ++k)
        centred[k] = column[c][rows[k]] - centre[c];
      x_center[j + c] = centre[c];
    }
  }
  for (; j < p; ++j) {
    const double* column = x_train.colptr(j);
#if defined(__GNUC__) || defined(__clang__)
    if (prefetch && j + 1 < p) {
      const double* next = x_train.colptr(j + 1);
      for (arma::uword k = 0; k < h; ++k) __builtin_prefetch(next + rows[k]);
    }
#endif
    double weighted = 0.0;
    for (arma::uword k = 0; k < h; ++k) weighted += w[k] * column[rows[k]];
    const double centre = weighted / weight_sum;
    double* centred = x_centered.colptr(j);
    for (arma::uword k = 0; k < h; ++k) centred[k] = column[rows[k]] - centre;
    x_center[j] = centre;
  }
  return x_center;
}

// Columns per band of gather_centered_rows(): a band of the local rows
// (h x 96 doubles, 150 KiB at 200 rows) stays in cache from the centre's
// pass to the centring.
constexpr arma::uword gather_band_columns = 96;

// The same from the transpose of x_train, where each selected row is
// contiguous, a band of columns at a time: the band's centre accumulates
// the rows' segments (the sum over the rows runs in the same order as
// above, each product rounded before its sum), then the band's centred
// entries are written a few rows at a time so that each write fills
// consecutive entries of a column (common/products.h).
arma::vec gather_centered_rows(const arma::mat& x_train_t,
                               const arma::uvec& row_index,
                               const arma::vec& weights, double weight_sum,
                               arma::mat& x_centered) {
  const arma::uword h = row_index.n_elem, p = x_train_t.n_rows;
  const arma::uword* rows = row_index.memptr();
  const double* w = weights.memptr();
  const double* table = x_train_t.memptr();
  arma::vec x_center(p, arma::fill::zeros);
  double* centre = x_center.memptr();
  x_centered.set_size(h, p);
  for (arma::uword first = 0; first < p; first += gather_band_columns) {
    const arma::uword width = std::min(gather_band_columns, p - first);
    for (arma::uword k = 0; k < h; ++k)
      add_weighted_row(table + rows[k] * p + first, w[k], width, centre + first);
    for (arma::uword j = first; j < first + width; ++j) centre[j] /= weight_sum;
    gather_centred_rows(table + first, p, width, rows, h, centre + first,
                        x_centered.memptr() + first * h);
  }
  return x_center;
}

// Rows of a table copied at a time (copy_rows_to_table): each column of
// x_train is read for the block's rows, whose entries, the rows being
// ascending, often share cache lines; the block's table columns (64 x p
// doubles, 350 KiB at p = 700) stay cached while every column passes.
constexpr arma::uword table_block_rows = 64;

}  // namespace

void prepare_local_set(LocalSet& local, const arma::mat& x_train,
                       const arma::mat& y_train, const arma::vec& distances,
                       const arma::vec& query_row, const FitSettings& settings,
                       arma::uvec& neighbor_index, arma::vec& similarity) {
  prepare_local_set(local, x_train, arma::mat(), y_train, distances, query_row,
                    settings, neighbor_index, similarity);
}

void prepare_local_set(LocalSet& local, const arma::mat& x_train,
                       const arma::mat& x_train_t, const arma::mat& y_train,
                       const arma::vec& distances, const arma::vec& query_row,
                       const FitSettings& settings, arma::uvec& neighbor_index,
                       arma::vec& similarity) {
  select_local_rows(local, distances, x_train.n_rows, settings,
                    neighbor_index, similarity);
  complete_local_set(local, x_train, x_train_t, y_train, query_row, settings);
}

void select_local_rows(LocalSet& local, const arma::vec& distances,
                       arma::uword n, const FitSettings& settings,
                       arma::uvec& neighbor_index, arma::vec& similarity) {
  const bool robust = settings.robust_method != RobustMethod::none;
  similarity_weights(distances, n,
                     static_cast<arma::uword>(settings.n_neighbors),
                     settings.kernel_width, similarity, neighbor_index, robust);

  local.min_distance = distances.min();

  local.row_index = arma::find(similarity > 0.0);
  local.weights = similarity.elem(local.row_index);
}

void complete_local_set(LocalSet& local, const arma::mat& x_train,
                        const arma::mat& x_train_t, const arma::mat& y_train,
                        const arma::vec& query_row,
                        const FitSettings& settings) {
  complete_local_set(local, x_train, x_train_t, local.row_index, y_train,
                     query_row, settings);
}

void copy_rows_to_table(const arma::mat& x_train,
                        const std::vector<arma::uword>& rows,
                        arma::mat& table) {
  const arma::uword p = x_train.n_cols, u = rows.size();
  table.set_size(p, u);
  double* out = table.memptr();
  for (arma::uword first = 0; first < u; first += table_block_rows) {
    const arma::uword last = std::min(u, first + table_block_rows);
    copy_rows_transposed(x_train.memptr(), x_train.n_rows, p,
                         rows.data() + first, last - first, out + first * p);
  }
}

void gather_rows(const arma::mat& x_train, const std::vector<arma::uword>& rows,
                 arma::mat& gathered) {
  const arma::uword h = rows.size(), p = x_train.n_cols;
  gathered.set_size(h, p);
  const arma::uword* index = rows.data();
  for (arma::uword j = 0; j < p; ++j) {
    const double* column = x_train.colptr(j);
#if defined(__GNUC__) || defined(__clang__)
    // As in gather_centered(): the next column's entries are asked for
    // while this one's are copied.
    if (j + 1 < p) {
      const double* next = x_train.colptr(j + 1);
      for (arma::uword k = 0; k < h; ++k) __builtin_prefetch(next + index[k]);
    }
#endif
    double* out = gathered.colptr(j);
    for (arma::uword k = 0; k < h; ++k) out[k] = column[index[k]];
  }
}

void complete_local_set(LocalSet& local, const arma::mat& x_train,
                        const arma::mat& row_table,
                        const arma::uvec& table_columns,
                        const arma::mat& y_train, const arma::vec& query_row,
                        const FitSettings& settings) {
  const bool from_table = !row_table.is_empty();
  const bool robust = settings.robust_method != RobustMethod::none;
  const arma::mat y_local = y_train.rows(local.row_index);

  const arma::uword h = local.row_index.n_elem;
  const arma::uword p = x_train.n_cols;
  const arma::uword supported = h > 0 ? h - 1 : 0;
  local.max_comp = std::min(std::min(supported, settings.max_comp), p);

  if (!robust) {
    const double weight_sum = arma::accu(local.weights);
    local.y_center = (y_local.t() * local.weights).t() / weight_sum;
    local.y_centered = y_local.each_row() - local.y_center;
    const arma::vec x_center =
        from_table ? gather_centered_rows(row_table, table_columns, local.weights,
                                          weight_sum, local.x_centered)
                   : gather_centered(x_train, local.row_index, local.weights,
                                     weight_sum, local.x_centered);
    local.query_centered = query_row - x_center;
    local.robust_weights.reset();
    return;
  }

  const arma::mat x_local = from_table ? arma::mat(row_table.cols(table_columns).t())
                                       : arma::mat(x_train.rows(local.row_index));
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
        settings.fair_constant, settings.residual_cutoffs);
    local.robust_weights = local.robust_weights % response_weights;
  }
  for (arma::uword k = 0; k < h; ++k)
    if (local.robust_weights(k) < min_robust_weight)
      local.robust_weights(k) = min_robust_weight;
}

}  // namespace korvane
