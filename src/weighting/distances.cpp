#include "weighting/weighting.h"

#include <cmath>

namespace korvane {

void query_distances(const arma::mat& d_train, const arma::vec& train_sumsq,
                     const arma::mat& d_query, arma::uword query,
                     arma::vec& distances) {
  const arma::vec v = d_query.row(query).t();
  const arma::vec cross = d_train * v;
  const double vv = arma::dot(v, v);
  const arma::uword n = d_train.n_rows;
  for (arma::uword t = 0; t < n; ++t) {
    // Expanding |a - b|^2 saves one pass per training row but cancels for
    // nearly coincident rows; anything not positive (including NaN) is a
    // zero distance.
    const double e = (train_sumsq[t] + vv) - (cross[t] + cross[t]);
    distances(t) = e > 0.0 ? std::sqrt(e) : 0.0;
  }
}

}  // namespace korvane
