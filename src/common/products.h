// Matrix-vector products of the local fits, and the gathering of their
// local sets, by the package's own kernels:
// a local PLS fit's time is a few dozen of them on a k x p block (200 x 700
// at the default count), which R's reference BLAS computes several times
// slower than an optimised one. These kernels run at the same speed on any
// BLAS: fused multiply-adds four entries wide where the processor has AVX2
// and FMA (chosen at run time), plain loops elsewhere.
//
// Each result entry is summed in a fixed order that depends only on the
// shapes and on the processor's kernel, never on the data or the thread, so
// a product is the same bit for bit each time it is made.
#ifndef KORVANE_COMMON_PRODUCTS_H
#define KORVANE_COMMON_PRODUCTS_H

#include "common/arma.h"

// Whether this compiler builds the package's x86 kernels (AVX2 and FMA by
// target attributes, <immintrin.h>): one test for every kernel file, so that
// the products, the distance tiles and their screen are compiled alike and
// cpu_has_avx2_fma() chooses among the same kernels for all of them.
#if (defined(__x86_64__) || defined(__i386__)) && \
    (defined(__GNUC__) || defined(__clang__))
#define KORVANE_X86_KERNELS 1
#endif

namespace korvane {

// Whether this processor has AVX2 and FMA (asked once per process): the one
// test behind every kernel choice of the package, so that all of them, the
// distances' tiles and their screen included, choose alike.
bool cpu_has_avx2_fma();

// Whether this processor also has AVX-512F (and the system keeps its
// registers): the distance tiles and the screen then run two of their AVX2
// tiles at once, eight (sixteen) lanes per instruction, with the same sums.
bool cpu_has_avx512f();

// Columns j ... j + 3 of a column-major matrix of h rows, for kernels that
// sweep four columns at a time.
struct FourColumns {
  const double* c0;
  const double* c1;
  const double* c2;
  const double* c3;
};

inline FourColumns four_columns(const double* x, arma::uword h, arma::uword j) {
  const double* first = x + j * h;
  return {first, first + h, first + 2 * h, first + 3 * h};
}

// out = x v: x is h x p (column-major), v has p entries, out h (resized).
// Each out(i) sums x(i, j) v(j) over j in order.
void times_vector(const arma::mat& x, const arma::vec& v, arma::vec& out);

// out = x' v: x is h x p, v has h entries, out p (resized). Each out(j) is
// the dot product of column j with v, over four partial sums of the rows
// i = 0, 1, 2, 3 (mod 4) added at the end, then the last h mod 4 rows.
void transposed_times_vector(const arma::mat& x, const arma::vec& v,
                             arma::vec& out);

// times_vector() and transposed_times_vector() of two vectors in one pass
// over x, for two fits on the same local set: each entry of each result is
// summed exactly as the one-vector product sums it, so pairing two fits
// changes none of their numbers, while x is read from memory once.
void times_two_vectors(const arma::mat& x, const arma::vec& v1,
                       const arma::vec& v2, arma::vec& out1, arma::vec& out2);
void transposed_times_two_vectors(const arma::mat& x, const arma::vec& v1,
                                  const arma::vec& v2, arma::vec& out1,
                                  arma::vec& out2);

// sums(j) += weight * row[j] for j < p, each entry one product rounded,
// then one sum rounded (no fused multiply-add), as the plain loop.
void add_weighted_row(const double* row, double weight, arma::uword p,
                      double* sums);

// sums[i] += the squares of x(i, j) - fitted(i, j) over `cols` consecutive
// columns of h rows (column-major; fitted null: the squares of x alone),
// each row's sum adding its squares in column order, each square rounded
// before its sum (no fused multiply-add), as the plain loop.
void add_row_squares(const double* x, const double* fitted, arma::uword h,
                     arma::uword cols, double* sums);

// The same squares (fitted null) for `rows` rows of a column-major matrix
// whose columns lie `stride` apart: a block of rows of a larger matrix.
void add_row_squares_of_rows(const double* x, arma::uword rows,
                             arma::uword stride, arma::uword cols,
                             double* sums);

// out[j] = v[j] / d for j < n (out may be v): each entry one correctly
// rounded division, as the plain loop gives it, four per instruction where
// the processor has AVX2.
void divide_entries(const double* v, arma::uword n, double d, double* out);

// out[j] = v[j] / sqrt(s[j]) where s[j] > initial[j] * share and s[j] > 0,
// else 0, for j < n: one correctly rounded product, square root and
// division each, as std::sqrt and the plain loop give them (a NaN s[j]
// gives 0).
void divide_by_roots_above(const double* v, const double* s,
                           const double* initial, double share, arma::uword n,
                           double* out);

// Weighted sum of squares of every column of the h x p column-major x:
// sums[j] adds weights[i] * x(i, j) * x(i, j) over i in order, each product
// rounded left to right and each sum rounded (no fused multiply-add).
void weighted_column_squares(const double* x, const double* weights,
                             arma::uword h, arma::uword p, double* sums);

// Rows rows[0 ... count - 1] of the column-major x (n rows, columns n
// apart, p columns) copied row by row: out[k * p + j] = x(rows[k], j).
// Four rows by four columns per step where the processor has AVX2.
void copy_rows_transposed(const double* x, arma::uword n, arma::uword p,
                          const arma::uword* rows, arma::uword count,
                          double* out);

// Columns 0 ... width - 1 of the rows `rows[0 ... h - 1]` of a table
// stored row by row (`table_t`, each row `stride` entries from the one
// before, contiguous), each less `centre`, written as the h x width
// column-major matrix `out`: out(k, j) = table_t[rows[k] * stride + j] -
// centre[j], each entry one rounded subtraction.
void gather_centred_rows(const double* table_t, arma::uword stride,
                         arma::uword width, const arma::uword* rows,
                         arma::uword h, const double* centre, double* out);

}  // namespace korvane

#endif
