#include "routines/routines.h"

#include <algorithm>

namespace korvane {

QueryBuffers make_query_buffers(const arma::mat& d_train, arma::uword n) {
  QueryBuffers buffers;
  buffers.train_sumsq = arma::sum(arma::square(d_train), 1);
  buffers.distances.zeros(n);
  buffers.neighbor_index.zeros(n);
  buffers.similarity.zeros(n);
  return buffers;
}

void prepare_query_group(QueryBuffers& buffers, const arma::mat& d_train,
                         const arma::mat& d_query, arma::uword start,
                         arma::uword end) {
  buffers.group_start = start;
  buffers.group_count = 0;
  if (d_query.n_cols != d_train.n_cols) return;
  const arma::uword available = std::min(end, d_query.n_rows);
  if (available <= start) return;
  // One matrix product for the group instead of one matrix-vector product
  // per query: d_train is read once per group, not once per query.
  buffers.group_rows = d_query.rows(start, available - 1).t();
  buffers.group_cross = d_train * buffers.group_rows;
  buffers.group_sumsq = arma::sum(arma::square(buffers.group_rows), 0);
  buffers.group_count = available - start;
}

void local_set_for_query(QueryBuffers& buffers, LocalSet& local,
                         const arma::mat& x_train, const arma::mat& y_train,
                         const arma::mat& x_query, const arma::mat& d_train,
                         const arma::mat& d_query, arma::uword query,
                         const FitSettings& settings) {
  if (query >= buffers.group_start &&
      query - buffers.group_start < buffers.group_count) {
    const arma::uword column = query - buffers.group_start;
    distances_from_cross(buffers.train_sumsq,
                         buffers.group_cross.colptr(column),
                         buffers.group_sumsq[column], buffers.distances);
  } else {
    query_distances(d_train, buffers.train_sumsq, d_query, query,
                    buffers.distances);
  }
  buffers.query_row = x_query.row(query).t();
  prepare_local_set(local, x_train, y_train, buffers.distances,
                    buffers.query_row, settings, buffers.neighbor_index,
                    buffers.similarity);
}

}  // namespace korvane
