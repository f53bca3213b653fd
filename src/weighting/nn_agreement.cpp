// The nearest-neighbour agreement of a score space: how closely each row's
// nearest other row matches its responses, for every number of leading
// score columns. The component-count rule of the PCA and PLS distance
// spaces minimises it; the distances grow one column at a time, and one
// pass over the row pairs serves a block of counts.
#include "weighting/weighting.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace korvane {

namespace {

// Score columns added per pass over the row pairs: the pass keeps one
// running nearest row per column in registers, so that the n x n
// distances are read and written once per block of columns instead of
// once per column (the pass was bound by that memory traffic).
constexpr arma::uword columns_per_pass = 8;

// Summed response by response, row by row, in extended precision, as R's
// sum() of the differences' matrix sums them.
double agreement_total(const arma::mat& y,
                       const std::vector<arma::uword>& nearest_of) {
  long double sum = 0.0L;
  for (arma::uword r = 0; r < y.n_cols; ++r)
    for (arma::uword i = 0; i < y.n_rows; ++i)
      sum += std::fabs(y(i, r) - y(nearest_of[i], r));
  return static_cast<double>(sum);
}

}  // namespace

arma::vec nn_agreement(const arma::mat& scores, const arma::mat& y) {
  const arma::uword n = scores.n_rows, counts = scores.n_cols;
  if (y.n_rows != n)
    throw std::invalid_argument("scores and y must have the same rows");
  if (n < 2) throw std::invalid_argument("nn_agreement needs two rows");
  arma::vec total(counts, arma::fill::zeros);
  // Squared distances over the columns so far, row i's in column i (each
  // column is one row's distances to all rows, read in memory order). Each
  // distance adds its columns' squared differences one at a time, in
  // column order, whatever the block.
  arma::mat d2(n, n, arma::fill::zeros);
  std::vector<std::vector<arma::uword>> nearest_of(
      columns_per_pass, std::vector<arma::uword>(n));
  for (arma::uword first = 0; first < counts; first += columns_per_pass) {
    const arma::uword width = std::min(columns_per_pass, counts - first);
    const double* score[columns_per_pass];
    for (arma::uword b = 0; b < width; ++b) score[b] = scores.colptr(first + b);
    for (arma::uword i = 0; i < n; ++i) {
      double* column = d2.colptr(i);
      double own[columns_per_pass], smallest[columns_per_pass];
      arma::uword nearest[columns_per_pass];
      for (arma::uword b = 0; b < width; ++b) {
        own[b] = score[b][i];
        smallest[b] = std::numeric_limits<double>::infinity();
        nearest[b] = n;
      }
      // Rows j ... j + 3 at a time: four independent sums, so that the
      // additions overlap; each row's candidates are still offered in row
      // order.
      const auto offer = [&](arma::uword b, arma::uword j, double distance) {
        // The first of equal distances wins, the row itself never.
        if (j != i && distance < smallest[b]) {
          smallest[b] = distance;
          nearest[b] = j;
        }
      };
      arma::uword j = 0;
      for (; j + 4 <= n; j += 4) {
        double d0 = column[j], d1 = column[j + 1];
        double d2 = column[j + 2], d3 = column[j + 3];
        for (arma::uword b = 0; b < width; ++b) {
          const double* s = score[b] + j;
          const double e0 = own[b] - s[0], e1 = own[b] - s[1];
          const double e2 = own[b] - s[2], e3 = own[b] - s[3];
          d0 = d0 + e0 * e0;
          d1 = d1 + e1 * e1;
          d2 = d2 + e2 * e2;
          d3 = d3 + e3 * e3;
          offer(b, j, d0);
          offer(b, j + 1, d1);
          offer(b, j + 2, d2);
          offer(b, j + 3, d3);
        }
        column[j] = d0;
        column[j + 1] = d1;
        column[j + 2] = d2;
        column[j + 3] = d3;
      }
      for (; j < n; ++j) {
        double distance = column[j];
        for (arma::uword b = 0; b < width; ++b) {
          const double difference = own[b] - score[b][j];
          distance = distance + difference * difference;
          offer(b, j, distance);
        }
        column[j] = distance;
      }
      // Every distance infinite or NaN: the first other row, as a search
      // over them would give.
      for (arma::uword b = 0; b < width; ++b)
        nearest_of[b][i] = nearest[b] == n ? (i == 0 ? 1 : 0) : nearest[b];
    }
    for (arma::uword b = 0; b < width; ++b)
      total(first + b) = agreement_total(y, nearest_of[b]);
  }
  return total;
}

}  // namespace korvane
