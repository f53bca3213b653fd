// Rows of the library projected onto a space: (x[rows, ] - 1 c') R. Each
// block of rows is gathered and centred into a small buffer, then
// multiplied, so no centred (or row-selected) copy of the library is ever
// made: at 100,000 rows a copy is 560 MB, and the spaces of one tuning call
// project the library dozens of times.
#include "weighting/weighting.h"

#include <algorithm>
#include <stdexcept>

namespace korvane {

namespace {

// Rows gathered per product: a 256 x 700 block (1.4 MB) is the product's
// panel, big enough for the BLAS to run at speed on it.
constexpr arma::uword projection_block_rows = 256;

}  // namespace

arma::mat centred_product(const arma::mat& x, const arma::uvec& rows,
                          const arma::vec& center, const arma::mat& rotation) {
  const arma::uword n = x.n_rows, p = x.n_cols;
  if (center.n_elem != p)
    throw std::invalid_argument("center must have one entry per column of x");
  if (rotation.n_rows != p)
    throw std::invalid_argument("rotation must have one row per column of x");
  const bool all_rows = rows.n_elem == 0;
  const arma::uword m = all_rows ? n : rows.n_elem;
  if (!all_rows && rows.max() >= n)
    throw std::invalid_argument("rows must be row numbers of x");
  arma::mat result(m, rotation.n_cols, arma::fill::zeros);
  if (m == 0 || rotation.n_cols == 0) return result;
  arma::mat block(std::min(m, projection_block_rows), p);
  for (arma::uword first = 0; first < m; first += projection_block_rows) {
    const arma::uword count = std::min(projection_block_rows, m - first);
    if (block.n_rows != count) block.set_size(count, p);
    for (arma::uword j = 0; j < p; ++j) {
      const double* column = x.colptr(j);
      double* target = block.colptr(j);
      const double shift = center(j);
      if (all_rows)
        for (arma::uword i = 0; i < count; ++i)
          target[i] = column[first + i] - shift;
      else
        for (arma::uword i = 0; i < count; ++i)
          target[i] = column[rows(first + i)] - shift;
    }
    result.rows(first, first + count - 1) = block * rotation;
  }
  return result;
}

}  // namespace korvane
