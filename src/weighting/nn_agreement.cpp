// The nearest-neighbour agreement of a score space: how closely each row's
// nearest other row matches its responses, for every number of leading
// score columns. The component-count rule of the PCA and PLS distance
// spaces minimises it; the distances grow one column at a time, and one
// pass over the row pairs serves a block of counts.
#include "weighting/weighting.h"

#include "common/products.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#ifdef KORVANE_X86_KERNELS
#include <immintrin.h>
#endif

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

// One row's nearest row so far for each column of a block.
struct NearestSoFar {
  double smallest[columns_per_pass];
  arma::uword nearest[columns_per_pass];
};

// Offers row j at `distance` to row i for column b of the block: the first
// of equal distances wins, the row itself never.
inline void offer(NearestSoFar& best, arma::uword i, arma::uword b,
                  arma::uword j, double distance) {
  if (j != i && distance < best.smallest[b]) {
    best.smallest[b] = distance;
    best.nearest[b] = j;
  }
}

// Rows j ... j + 3 at a time, one column of the block after another: four
// independent sums, so that the additions overlap; each row's candidates are
// still offered in row order. Returns the first row not done.
arma::uword update_rows(double* column, const double* const* score,
                        const double* own, arma::uword width, arma::uword i,
                        arma::uword n, NearestSoFar& best) {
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
      offer(best, i, b, j, d0);
      offer(best, i, b, j + 1, d1);
      offer(best, i, b, j + 2, d2);
      offer(best, i, b, j + 3, d3);
    }
    column[j] = d0;
    column[j + 1] = d1;
    column[j + 2] = d2;
    column[j + 3] = d3;
  }
  return j;
}

#ifdef KORVANE_X86_KERNELS
// The same sums four rows per instruction (each square rounded before its
// sum, as above: the target has no fused multiply-add), and one comparison
// of the four with the column's nearest so far; only when one of them is
// nearer are they offered one by one, in row order, so the rows chosen are
// the plain loop's.
__attribute__((target("avx2"))) arma::uword update_rows_avx2(
    double* column, const double* const* score, const double* own,
    arma::uword width, arma::uword i, arma::uword n, NearestSoFar& best) {
  arma::uword j = 0;
  alignas(32) double lanes[4];
  for (; j + 4 <= n; j += 4) {
    __m256d d = _mm256_loadu_pd(column + j);
    for (arma::uword b = 0; b < width; ++b) {
      const __m256d e =
          _mm256_sub_pd(_mm256_set1_pd(own[b]), _mm256_loadu_pd(score[b] + j));
      d = _mm256_add_pd(d, _mm256_mul_pd(e, e));
      const __m256d nearer =
          _mm256_cmp_pd(d, _mm256_set1_pd(best.smallest[b]), _CMP_LT_OQ);
      if (_mm256_movemask_pd(nearer) != 0) {
        _mm256_store_pd(lanes, d);
        for (arma::uword t = 0; t < 4; ++t) offer(best, i, b, j + t, lanes[t]);
      }
    }
    _mm256_storeu_pd(column + j, d);
  }
  return j;
}
#endif

using RowsKernel = arma::uword (*)(double*, const double* const*,
                                   const double*, arma::uword, arma::uword,
                                   arma::uword, NearestSoFar&);

RowsKernel rows_kernel() {
#ifdef KORVANE_X86_KERNELS
  if (cpu_has_avx2_fma()) return update_rows_avx2;
#endif
  return update_rows;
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
  const RowsKernel update = rows_kernel();
  for (arma::uword first = 0; first < counts; first += columns_per_pass) {
    const arma::uword width = std::min(columns_per_pass, counts - first);
    const double* score[columns_per_pass];
    for (arma::uword b = 0; b < width; ++b) score[b] = scores.colptr(first + b);
    for (arma::uword i = 0; i < n; ++i) {
      double* column = d2.colptr(i);
      double own[columns_per_pass];
      NearestSoFar best;
      for (arma::uword b = 0; b < width; ++b) {
        own[b] = score[b][i];
        best.smallest[b] = std::numeric_limits<double>::infinity();
        best.nearest[b] = n;
      }
      arma::uword j = update(column, score, own, width, i, n, best);
      for (; j < n; ++j) {
        double distance = column[j];
        for (arma::uword b = 0; b < width; ++b) {
          const double difference = own[b] - score[b][j];
          distance = distance + difference * difference;
          offer(best, i, b, j, distance);
        }
        column[j] = distance;
      }
      // Every distance infinite or NaN: the first other row, as a search
      // over them would give.
      for (arma::uword b = 0; b < width; ++b)
        nearest_of[b][i] =
            best.nearest[b] == n ? (i == 0 ? 1 : 0) : best.nearest[b];
    }
    for (arma::uword b = 0; b < width; ++b)
      total(first + b) = agreement_total(y, nearest_of[b]);
  }
  return total;
}

}  // namespace korvane
