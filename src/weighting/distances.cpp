#include "weighting/weighting.h"

#include <cmath>

namespace korvane {

void distances_from_cross(const arma::vec& train_sumsq, const double* cross,
                          double query_sumsq, arma::vec& distances) {
  const arma::uword n = train_sumsq.n_elem;
  distances.set_size(n);  // no-op for the caller's buffer of n entries
  const double* sumsq = train_sumsq.memptr();
  double* out = distances.memptr();
  for (arma::uword t = 0; t < n; ++t) {
    // Expanding |a - b|^2 saves one pass per training row but cancels for
    // nearly coincident rows; anything not positive (including NaN) is a
    // zero distance.
    const double e = (sumsq[t] + query_sumsq) - (cross[t] + cross[t]);
    out[t] = e > 0.0 ? std::sqrt(e) : 0.0;
  }
}

void query_distances(const arma::mat& d_train, const arma::vec& train_sumsq,
                     const arma::mat& d_query, arma::uword query,
                     arma::vec& distances) {
  const arma::vec v = d_query.row(query).t();
  const arma::vec cross = d_train * v;
  distances_from_cross(train_sumsq, cross.memptr(), arma::dot(v, v), distances);
}

}  // namespace korvane
