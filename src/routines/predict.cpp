#include "routines/predict_block.h"
#include "routines/validate.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace korvane {

namespace {

// Working storage one block of the basic routine may take, in doubles
// (2^24, 128 MiB): large enough for products that keep BLAS busy, small
// enough to stay clear of memory pressure.
constexpr double block_storage_doubles = 16777216.0;
// Most queries in one block: beyond this the products gain no speed and
// interrupt polls and progress steps come too far apart.
constexpr arma::uword max_block_queries = 256;

// Doubles one query adds to a block's storage, term by term: its stored
// directions and x loadings (p x n_comp each), three columns over the n
// training rows (similarity weights, weighted responses or scores, scores),
// its p x q cross-covariance, four columns of p (query, weighted mean,
// centred query, direction) and its r distance coordinates.
double doubles_per_query(arma::uword n, arma::uword p, arma::uword q,
                         arma::uword r, arma::uword n_comp) {
  return 2.0 * p * n_comp + 3.0 * n + double(q) * p + 4.0 * p + r;
}

}  // namespace

arma::uword predict_block_size(arma::uword n, arma::uword p, arma::uword q,
                               arma::uword r, arma::uword n_comp) {
  const double queries =
      block_storage_doubles / doubles_per_query(n, p, q, r, n_comp);
  if (queries >= static_cast<double>(max_block_queries))
    return max_block_queries;
  if (queries > 1.0) return static_cast<arma::uword>(queries);
  return 1;
}

arma::cube korvane_predict_threaded(const PredictArgs& args,
                                    const QueryThreads& run) {
  const RoutineData& data = args.data;
  const arma::mat& x_train = data.x_train;
  const arma::mat& y_train = data.y_train;
  const arma::mat& x_query = data.x_query;
  const arma::mat& d_train = data.d_train;
  const arma::mat& d_query = data.d_query;
  const arma::uword n = x_train.n_rows, p = x_train.n_cols;
  const arma::uword q = y_train.n_cols, m = x_query.n_rows;
  const arma::uword r = d_train.n_cols;
  const arma::uword n_slices =
      static_cast<arma::uword>(std::max(1, args.n_comp));

  arma::cube result(m, q, n_slices, arma::fill::zeros);
  if (m == 0 || n == 0) return result;
  require_distance_rows(x_train, d_train);

  const arma::uword block_size = predict_block_size(n, p, q, r, n_slices);

  const arma::mat x_train_t = x_train.t();
  const arma::mat y_train_t = y_train.t();
  const arma::vec x_train_sumsq = arma::sum(arma::square(x_train), 1);
  const arma::vec d_train_sumsq = arma::sum(arma::square(d_train), 1);
  const RepeatedRows repeated = repeated_rows(d_train, d_train_sumsq);

  const arma::uword k =
      std::min(static_cast<arma::uword>(std::max(args.n_neighbors, 1)), n);

  // Blocks start at multiples of block_size from the call's first query
  // whichever thread runs them, and each block's products are formed over
  // exactly its own queries, so the threads never change a prediction.
  const WorkerFactory make_worker = [&]() -> TaskBody {
    auto neighbor_index = std::make_shared<arma::uvec>(n, arma::fill::zeros);
    auto distances = std::make_shared<arma::vec>(n, arma::fill::zeros);
    return [&, neighbor_index, distances](arma::uword task) {
      poll_interrupt();
      const arma::uword start = task * block_size;
      const arma::uword end = std::min(start + block_size, m);
      const arma::uword c = end - start;

      const arma::mat query_block = x_query.rows(start, end - 1).t();
      const arma::mat dist_block = d_query.rows(start, end - 1).t();

      // Cross-products first; each column is then overwritten in place by
      // that query's similarity weights.
      arma::mat g = block_matrix(n, c);
      row_cross_products(d_train, dist_block, g);
      const arma::rowvec dist_block_sumsq =
          arma::sum(arma::square(dist_block), 0);
      arma::uvec comp_cap(c, arma::fill::zeros);

      for (arma::uword i = 0; i < c; ++i) {
        distances_from_cross(d_train_sumsq, g.colptr(i), dist_block_sumsq[i],
                             *distances);
        share_repeated_distances(repeated, *distances);
        arma::vec weights(g.colptr(i), n, false, true);
        const arma::uword count =
            similarity_weights(*distances, n, k, args.kernel_width, weights,
                               *neighbor_index, false);
        if (count >= 1)
          comp_cap[i] = std::min(std::min(count - 1, n_slices), p);
      }

      predict_block(x_train, x_train_t, y_train_t, y_train, x_train_sumsq, g,
                    comp_cap, query_block, n_slices, args.tol, result, start);
    };
  };
  run_query_tasks(m, block_size, run, make_worker);
  return result;
}

arma::cube korvane_predict_cpp(const PredictArgs& args) {
  return korvane_predict_threaded(args, QueryThreads());
}

}  // namespace korvane
