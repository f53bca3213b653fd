// The nearest-neighbour agreement of a score space: how closely each row's
// nearest other row matches its responses, for every number of leading
// score columns. The component-count rule of the PCA and PLS distance
// spaces minimises it; the distances grow one column at a time, so every
// count costs one pass over the row pairs.
#include "weighting/weighting.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace korvane {

arma::vec nn_agreement(const arma::mat& scores, const arma::mat& y) {
  const arma::uword n = scores.n_rows, counts = scores.n_cols, q = y.n_cols;
  if (y.n_rows != n)
    throw std::invalid_argument("scores and y must have the same rows");
  if (n < 2) throw std::invalid_argument("nn_agreement needs two rows");
  arma::vec total(counts, arma::fill::zeros);
  // Squared distances over the columns so far, row i's in column i (each
  // column is one row's distances to all rows, read in memory order).
  arma::mat d2(n, n, arma::fill::zeros);
  std::vector<arma::uword> nearest_of(n);
  for (arma::uword a = 0; a < counts; ++a) {
    const double* score = scores.colptr(a);
    for (arma::uword i = 0; i < n; ++i) {
      double* column = d2.colptr(i);
      const double own = score[i];
      arma::uword nearest = n;
      double smallest = std::numeric_limits<double>::infinity();
      for (arma::uword j = 0; j < n; ++j) {
        const double difference = own - score[j];
        column[j] = column[j] + difference * difference;
        // The first of equal distances wins, the row itself never.
        if (j != i && column[j] < smallest) {
          smallest = column[j];
          nearest = j;
        }
      }
      // Every distance infinite or NaN: the first other row, as a search
      // over them would give.
      if (nearest == n) nearest = i == 0 ? 1 : 0;
      nearest_of[i] = nearest;
    }
    // Summed response by response, row by row, in extended precision, as
    // R's sum() of the differences' matrix sums them.
    long double sum = 0.0L;
    for (arma::uword r = 0; r < q; ++r)
      for (arma::uword i = 0; i < n; ++i)
        sum += std::fabs(y(i, r) - y(nearest_of[i], r));
    total(a) = static_cast<double>(sum);
  }
  return total;
}

}  // namespace korvane
