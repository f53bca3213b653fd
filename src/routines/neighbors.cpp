#include "routines/query_loop.h"
#include "routines/validate.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace korvane {

NeighborTable query_neighbors(const arma::mat& d_train,
                              const arma::mat& d_query, int n_neighbors,
                              double kernel_width, bool robust) {
  require_kernel_width(kernel_width);
  if (d_query.n_cols != d_train.n_cols) {
    std::ostringstream msg;
    msg << "d_query must have the columns of d_train: d_train has "
        << d_train.n_cols << " but d_query has " << d_query.n_cols;
    throw std::invalid_argument(msg.str());
  }
  const arma::uword n = d_train.n_rows, m = d_query.n_rows;
  if (n == 0) throw std::invalid_argument("d_train must have at least one row");
  // The local routine's clamp (make_fit_settings).
  const arma::uword k =
      std::min(static_cast<arma::uword>(std::max(n_neighbors, 1)), n);

  NeighborTable table;
  table.index.set_size(m, k);
  table.distance.set_size(m, k);
  table.weight.set_size(m, k);
  if (m == 0) return table;

  // The same training tables, query groups and distance arithmetic as the
  // local routine (make_training_tables, local_set_for_query), so that
  // every distance, and with it every tie and weight, is the routine's own
  // to the last bit.
  TrainingTables tables;
  tables.train_sumsq = arma::sum(arma::square(d_train), 1);
  tables.repeated = repeated_rows(d_train, tables.train_sumsq);
  tables.group_queries =
      distance_group_queries(n, m, d_train.n_elem * sizeof(double), 1);
  QueryBuffers buffers = make_query_buffers(n);
  std::vector<arma::uword> order(k);

  for (arma::uword i = 0; i < m; ++i) {
    distances_for_query(tables, buffers, d_train, d_query, i, m);
    similarity_weights(buffers.distances, n, k, kernel_width,
                       buffers.similarity, buffers.neighbor_index, robust);

    // The selection leaves the k chosen rows in no particular order: list
    // them nearest first, equal distances in row order, as they were chosen.
    const double* dist = buffers.distances.memptr();
    std::copy(buffers.neighbor_index.begin(),
              buffers.neighbor_index.begin() + k, order.begin());
    std::sort(order.begin(), order.end(),
              [dist](arma::uword a, arma::uword b) {
                return dist[a] < dist[b] || (dist[a] == dist[b] && a < b);
              });
    for (arma::uword j = 0; j < k; ++j) {
      table.index(i, j) = order[j];
      table.distance(i, j) = dist[order[j]];
      table.weight(i, j) = buffers.similarity[order[j]];
    }
  }
  return table;
}

}  // namespace korvane
