#include "routines/routines.h"

namespace korvane {

QueryBuffers make_query_buffers(const arma::mat& d_train, arma::uword n) {
  QueryBuffers buffers;
  buffers.train_sumsq = arma::sum(arma::square(d_train), 1);
  buffers.distances.zeros(n);
  buffers.neighbor_index.zeros(n);
  buffers.similarity.zeros(n);
  return buffers;
}

LocalSet local_set_for_query(QueryBuffers& buffers, const arma::mat& x_train,
                             const arma::mat& y_train, const arma::mat& x_query,
                             const arma::mat& d_train, const arma::mat& d_query,
                             arma::uword query, const FitSettings& settings) {
  query_distances(d_train, buffers.train_sumsq, d_query, query,
                  buffers.distances);
  const arma::vec query_row = x_query.row(query).t();
  LocalSet local;
  prepare_local_set(local, x_train, y_train, buffers.distances, query_row,
                    settings, buffers.neighbor_index, buffers.similarity);
  return local;
}

}  // namespace korvane
