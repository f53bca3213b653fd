// The nearest-row screen: single-precision distances to every training row,
// with a proven bound on their error, tell which rows can be among a
// query's nearest; only those get their distances in double precision.
#include "weighting/weighting.h"

#include "common/products.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#ifdef KORVANE_X86_KERNELS
#include <immintrin.h>

#include "weighting/wide_tile.h"
#endif

namespace korvane {

namespace {

// Register tile: 16 training rows (two 8-wide vectors of floats) by 6
// queries, twelve accumulators, as in the double-precision tile.
constexpr arma::uword screen_tile_rows = 16;
constexpr arma::uword screen_tile_queries = 6;

// Coordinates per pass over a row tile (16 x 256 floats, 16 KiB, stays in
// the first-level cache), queries per panel (their 256 coordinates, 96 KiB,
// in the second-level cache) and training rows packed at once (about 1 MiB
// of floats over every coordinate, read from memory once per group).
constexpr arma::uword screen_depth_block = 256;
constexpr arma::uword screen_panel_queries = 16 * screen_tile_queries;
constexpr arma::uword screen_chunk_bytes = arma::uword(1) << 20;
constexpr arma::uword screen_chunk_rows_max = 4096;

// Unit roundoffs of single and double precision.
constexpr double unit_roundoff_float = 5.9604644775390625e-08;   // 2^-24
constexpr double unit_roundoff_double = 1.1102230246251565e-16;  // 2^-53

// Where values fall below single precision's normal range (whether kept
// as subnormals or flushed to zero) each value and each sum loses at most
// this much absolutely (2^-125).
constexpr double float_underflow = 2.350988701644575e-38;

#ifdef KORVANE_X86_KERNELS
__attribute__((target("avx2,fma"), always_inline)) inline void screen_add_query(
    __m256 a0, __m256 a1, const float* b, __m256& c0, __m256& c1) {
  const __m256 bj = _mm256_broadcast_ss(b);
  c0 = _mm256_fmadd_ps(a0, bj, c0);
  c1 = _mm256_fmadd_ps(a1, bj, c1);
}

// One tile's sums over `depth` coordinates, each a chain of fused
// multiply-adds in coordinate order: rows[k * 16 + i] times queries[k * 6 + j]
// into sums[j * ld + i], from zero or continuing the value there.
__attribute__((target("avx2,fma"))) void screen_tile_avx2(
    const float* rows, const float* queries, arma::uword depth, float* s,
    arma::uword ld, bool from_zero) {
  __m256 c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51;
  if (from_zero) {
    c00 = c01 = c10 = c11 = c20 = c21 = _mm256_setzero_ps();
    c30 = c31 = c40 = c41 = c50 = c51 = _mm256_setzero_ps();
  } else {
    c00 = _mm256_loadu_ps(s);           c01 = _mm256_loadu_ps(s + 8);
    c10 = _mm256_loadu_ps(s + ld);      c11 = _mm256_loadu_ps(s + ld + 8);
    c20 = _mm256_loadu_ps(s + 2 * ld);  c21 = _mm256_loadu_ps(s + 2 * ld + 8);
    c30 = _mm256_loadu_ps(s + 3 * ld);  c31 = _mm256_loadu_ps(s + 3 * ld + 8);
    c40 = _mm256_loadu_ps(s + 4 * ld);  c41 = _mm256_loadu_ps(s + 4 * ld + 8);
    c50 = _mm256_loadu_ps(s + 5 * ld);  c51 = _mm256_loadu_ps(s + 5 * ld + 8);
  }
  for (arma::uword k = 0; k < depth; ++k) {
    const float* a = rows + k * screen_tile_rows;
    const float* b = queries + k * screen_tile_queries;
    const __m256 a0 = _mm256_loadu_ps(a);
    const __m256 a1 = _mm256_loadu_ps(a + 8);
    screen_add_query(a0, a1, b + 0, c00, c01);
    screen_add_query(a0, a1, b + 1, c10, c11);
    screen_add_query(a0, a1, b + 2, c20, c21);
    screen_add_query(a0, a1, b + 3, c30, c31);
    screen_add_query(a0, a1, b + 4, c40, c41);
    screen_add_query(a0, a1, b + 5, c50, c51);
  }
  _mm256_storeu_ps(s, c00);           _mm256_storeu_ps(s + 8, c01);
  _mm256_storeu_ps(s + ld, c10);      _mm256_storeu_ps(s + ld + 8, c11);
  _mm256_storeu_ps(s + 2 * ld, c20);  _mm256_storeu_ps(s + 2 * ld + 8, c21);
  _mm256_storeu_ps(s + 3 * ld, c30);  _mm256_storeu_ps(s + 3 * ld + 8, c31);
  _mm256_storeu_ps(s + 4 * ld, c40);  _mm256_storeu_ps(s + 4 * ld + 8, c41);
  _mm256_storeu_ps(s + 5 * ld, c50);  _mm256_storeu_ps(s + 5 * ld + 8, c51);
}

// Two row tiles side by side, sixteen rows per instruction, with
// screen_tile_avx2()'s bits (wide_tile.h).
__attribute__((target("avx512f,fma"))) void screen_tile_pair_avx512(
    const float* rows_a, const float* rows_b, const float* queries,
    arma::uword depth, float* s, arma::uword ld, bool from_zero) {
  static_assert(screen_tile_rows == WideFloats::lanes &&
                    screen_tile_queries == 6,
                "a pair's tile is one AVX-512 vector of rows by 6 queries");
  tile_pair_wide<WideFloats>(rows_a, rows_b, queries, depth, s, ld, from_zero);
}

// A tile through a staging tile where the result's edge cuts it.
void run_screen_tile(const float* packed_rows, const float* packed_queries,
                     arma::uword depth, float* cross, arma::uword ld,
                     arma::uword first, arma::uword rows, arma::uword j0,
                     arma::uword cols, bool from_zero) {
  float* out = cross + j0 * ld + first;
  if (rows == screen_tile_rows && cols == screen_tile_queries) {
    screen_tile_avx2(packed_rows, packed_queries, depth, out, ld, from_zero);
    return;
  }
  float sums[screen_tile_rows * screen_tile_queries];
  for (arma::uword j = 0; j < screen_tile_queries; ++j)
    for (arma::uword i = 0; i < screen_tile_rows; ++i)
      sums[j * screen_tile_rows + i] =
          (from_zero || j >= cols || i >= rows) ? 0.0f : out[j * ld + i];
  screen_tile_avx2(packed_rows, packed_queries, depth, sums, screen_tile_rows,
                   false);
  for (arma::uword j = 0; j < cols; ++j)
    std::memcpy(out + j * ld, sums + j * screen_tile_rows, rows * sizeof(float));
}
#endif

// Rows first ... first + count - 1 of `train`, centred on `center` and
// rounded to single precision, packed tile by tile over coordinates
// k0 ... k0 + depth - 1 (row first + 16 t + i at [(t * depth + k) * 16 + i],
// missing rows zero); each row's centred squares (in double precision, before
// rounding) added to centred_sq[row] in coordinate order. Four rows per
// instruction, each row's sum its own chain.
#ifdef KORVANE_X86_KERNELS
__attribute__((target("avx2,fma"))) void pack_screen_rows(
    const arma::mat& train, const arma::vec& center, arma::uword first,
    arma::uword count, arma::uword k0, arma::uword depth, float* packed,
    double* centred_sq) {
  const arma::uword tiles = (count + screen_tile_rows - 1) / screen_tile_rows;
  for (arma::uword t = 0; t < tiles; ++t) {
    const arma::uword start = first + t * screen_tile_rows;
    const arma::uword rows = std::min(screen_tile_rows, first + count - start);
    float* out = packed + t * depth * screen_tile_rows;
    if (rows == screen_tile_rows) {
      __m256d s0 = _mm256_loadu_pd(centred_sq + start);
      __m256d s1 = _mm256_loadu_pd(centred_sq + start + 4);
      __m256d s2 = _mm256_loadu_pd(centred_sq + start + 8);
      __m256d s3 = _mm256_loadu_pd(centred_sq + start + 12);
      for (arma::uword k = 0; k < depth; ++k, out += screen_tile_rows) {
        const double* column = train.colptr(k0 + k) + start;
        const __m256d c = _mm256_set1_pd(center[k0 + k]);
        const __m256d d0 = _mm256_sub_pd(_mm256_loadu_pd(column), c);
        const __m256d d1 = _mm256_sub_pd(_mm256_loadu_pd(column + 4), c);
        const __m256d d2 = _mm256_sub_pd(_mm256_loadu_pd(column + 8), c);
        const __m256d d3 = _mm256_sub_pd(_mm256_loadu_pd(column + 12), c);
        s0 = _mm256_fmadd_pd(d0, d0, s0);
        s1 = _mm256_fmadd_pd(d1, d1, s1);
        s2 = _mm256_fmadd_pd(d2, d2, s2);
        s3 = _mm256_fmadd_pd(d3, d3, s3);
        _mm_storeu_ps(out, _mm256_cvtpd_ps(d0));
        _mm_storeu_ps(out + 4, _mm256_cvtpd_ps(d1));
        _mm_storeu_ps(out + 8, _mm256_cvtpd_ps(d2));
        _mm_storeu_ps(out + 12, _mm256_cvtpd_ps(d3));
      }
      _mm256_storeu_pd(centred_sq + start, s0);
      _mm256_storeu_pd(centred_sq + start + 4, s1);
      _mm256_storeu_pd(centred_sq + start + 8, s2);
      _mm256_storeu_pd(centred_sq + start + 12, s3);
      continue;
    }
    // The same sums one row at a time, fused as above.
    for (arma::uword k = 0; k < depth; ++k, out += screen_tile_rows) {
      const double* column = train.colptr(k0 + k) + start;
      const double c = center[k0 + k];
      arma::uword i = 0;
      for (; i < rows; ++i) {
        const double d = column[i] - c;
        centred_sq[start + i] = std::fma(d, d, centred_sq[start + i]);
        out[i] = static_cast<float>(d);
      }
      for (; i < screen_tile_rows; ++i) out[i] = 0.0f;
    }
  }
}
#endif

}  // namespace

bool distance_screen_available() {
#ifdef KORVANE_X86_KERNELS
  // The same test as the distance tiles' choice: where the screen runs, the
  // full search's products come from the AVX2 tile, whose chains the
  // screen's exact distances repeat.
  return cpu_has_avx2_fma();
#else
  return false;
#endif
}

arma::vec screen_center(const arma::mat& train) {
  // The mean of at most screen_center_rows rows spread evenly over the
  // library: any centre keeps the bound valid, and one near the data keeps
  // the single-precision values, and so their errors, small.
  constexpr arma::uword screen_center_rows = 256;
  const arma::uword n = train.n_rows, r = train.n_cols;
  arma::vec center(r, arma::fill::zeros);
  if (n == 0) return center;
  const arma::uword taken = std::min(n, screen_center_rows);
  for (arma::uword j = 0; j < r; ++j) {
    const double* column = train.colptr(j);
    double sum = 0.0;
    for (arma::uword s = 0; s < taken; ++s)
      sum += column[static_cast<arma::uword>(static_cast<double>(s) * n / taken)];
    center[j] = sum / static_cast<double>(taken);
  }
  return center;
}

void begin_screened_products(arma::uword n, const arma::vec& center,
                             const arma::mat& queries, ScreenedProducts& out) {
  const arma::uword r = queries.n_rows, c = queries.n_cols;
  out.cross.set_size(n, c);
  out.train_centred_sq.zeros(n);
  out.query_centred_sq.zeros(c);
  out.packed_queries.clear();
#ifdef KORVANE_X86_KERNELS
  if (n == 0 || c == 0 || r == 0) {
    out.cross.zeros();
    return;
  }
  // The queries, centred and rounded, packed tile by tile over every
  // coordinate: query j's coordinate k at [((j / 6) * r + k) * 6 + j % 6].
  const arma::uword query_tiles =
      (c + screen_tile_queries - 1) / screen_tile_queries;
  out.packed_queries.assign(query_tiles * r * screen_tile_queries, 0.0f);
  for (arma::uword j = 0; j < c; ++j) {
    const double* column = queries.colptr(j);
    float* dest = out.packed_queries.data() +
                  (j / screen_tile_queries) * r * screen_tile_queries +
                  j % screen_tile_queries;
    double sq = 0.0;
    for (arma::uword k = 0; k < r; ++k) {
      const double d = column[k] - center[k];
      sq = std::fma(d, d, sq);
      dest[k * screen_tile_queries] = static_cast<float>(d);
    }
    out.query_centred_sq[j] = sq;
  }
#else
  (void)center;
  (void)r;
  (void)c;
  throw std::logic_error("the nearest-row screen needs AVX2 and FMA");
#endif
}

arma::uword screen_chunk_rows(arma::uword r) {
  // Whole pairs of row tiles, so that every tile of a chunk but the
  // library's last runs in a pair where the processor has AVX-512 (352
  // rows at 700 coordinates; a chunk of 23 tiles left a twelfth of the
  // tiles' work to the single tile).
  constexpr arma::uword pair_rows = 2 * screen_tile_rows;
  return std::min<arma::uword>(
      screen_chunk_rows_max,
      std::max<arma::uword>(pair_rows,
                            screen_chunk_bytes / (std::max<arma::uword>(r, 1) *
                                                  sizeof(float)) /
                                pair_rows * pair_rows));
}

void screened_cross_rows(const arma::mat& train, const arma::vec& center,
                         arma::uword first, arma::uword end,
                         ScreenedProducts& out, CrossKernel kernel) {
#ifdef KORVANE_X86_KERNELS
  const arma::uword n = train.n_rows, r = train.n_cols;
  const arma::uword c = out.cross.n_cols;
  if (out.packed_queries.empty() || end <= first) return;
  const arma::uword query_tiles =
      (c + screen_tile_queries - 1) / screen_tile_queries;
  const arma::uword chunk_rows = screen_chunk_rows(r);
  const arma::uword most_tiles =
      (std::min(chunk_rows, end - first) + screen_tile_rows - 1) /
      screen_tile_rows;
  std::vector<float> packed_rows(most_tiles * screen_tile_rows * r);
  const arma::uword panel_tiles = screen_panel_queries / screen_tile_queries;
  const float* packed_queries = out.packed_queries.data();
  float* result = out.cross.memptr();
  double* centred_sq = out.train_centred_sq.memptr();
  const bool wide = kernel == CrossKernel::best && cpu_has_avx512f();

  for (arma::uword c0 = first; c0 < end; c0 += chunk_rows) {
    const arma::uword count = std::min(chunk_rows, end - c0);
    const arma::uword tiles = (count + screen_tile_rows - 1) / screen_tile_rows;
    for (arma::uword k0 = 0; k0 < r; k0 += screen_depth_block)
      pack_screen_rows(train, center, c0, count, k0,
                       std::min(screen_depth_block, r - k0),
                       packed_rows.data() + k0 * tiles * screen_tile_rows,
                       centred_sq);
    for (arma::uword q0 = 0; q0 < query_tiles; q0 += panel_tiles) {
      const arma::uword q1 = std::min(q0 + panel_tiles, query_tiles);
      for (arma::uword k0 = 0; k0 < r; k0 += screen_depth_block) {
        const arma::uword depth = std::min(screen_depth_block, r - k0);
        const float* block = packed_rows.data() + k0 * tiles * screen_tile_rows;
        for (arma::uword a = 0; a < tiles;) {
          const arma::uword row = c0 + a * screen_tile_rows;
          const arma::uword rows = std::min(screen_tile_rows, c0 + count - row);
          const bool pair =
              wide && c0 + count - row >= 2 * screen_tile_rows;
          const float* rows_of = block + a * depth * screen_tile_rows;
          for (arma::uword t = q0; t < q1; ++t) {
            const arma::uword j0 = t * screen_tile_queries;
            const arma::uword cols = std::min(screen_tile_queries, c - j0);
            const float* queries_of =
                packed_queries + (t * r + k0) * screen_tile_queries;
            if (pair && cols == screen_tile_queries) {
              screen_tile_pair_avx512(rows_of,
                                      rows_of + depth * screen_tile_rows,
                                      queries_of, depth, result + j0 * n + row,
                                      n, k0 == 0);
              continue;
            }
            run_screen_tile(rows_of, queries_of, depth, result, n, row, rows,
                            j0, cols, k0 == 0);
            if (pair)
              run_screen_tile(rows_of + depth * screen_tile_rows, queries_of,
                              depth, result, n, row + screen_tile_rows,
                              screen_tile_rows, j0, cols, k0 == 0);
          }
          a += pair ? 2 : 1;
        }
      }
    }
  }
#else
  (void)train;
  (void)center;
  (void)first;
  (void)end;
  (void)out;
  (void)kernel;
  throw std::logic_error("the nearest-row screen needs AVX2 and FMA");
#endif
}

void screened_cross_products(const arma::mat& train, const arma::vec& center,
                             const arma::mat& queries, ScreenedProducts& out,
                             CrossKernel kernel) {
  begin_screened_products(train.n_rows, center, queries, out);
  screened_cross_rows(train, center, 0, train.n_rows, out, kernel);
}

namespace {

#ifdef KORVANE_X86_KERNELS
// Candidates per pass of the gathered-rows kernel: eight 4-wide chains, as
// many as keep both fused multiply-add units busy through their latency.
constexpr arma::uword exact_block_rows = 32;

__attribute__((target("avx2,fma"))) void exact_cross_rows_avx2(
    const double* rows, arma::uword count, arma::uword r, const double* query,
    double* out) {
  arma::uword i = 0;
  for (; i + exact_block_rows <= count; i += exact_block_rows) {
    __m256d c[8];
    for (int v = 0; v < 8; ++v) c[v] = _mm256_setzero_pd();
    const double* block = rows + i;
    for (arma::uword k = 0; k < r; ++k, block += count) {
      const __m256d b = _mm256_broadcast_sd(query + k);
      c[0] = _mm256_fmadd_pd(_mm256_loadu_pd(block), b, c[0]);
      c[1] = _mm256_fmadd_pd(_mm256_loadu_pd(block + 4), b, c[1]);
      c[2] = _mm256_fmadd_pd(_mm256_loadu_pd(block + 8), b, c[2]);
      c[3] = _mm256_fmadd_pd(_mm256_loadu_pd(block + 12), b, c[3]);
      c[4] = _mm256_fmadd_pd(_mm256_loadu_pd(block + 16), b, c[4]);
      c[5] = _mm256_fmadd_pd(_mm256_loadu_pd(block + 20), b, c[5]);
      c[6] = _mm256_fmadd_pd(_mm256_loadu_pd(block + 24), b, c[6]);
      c[7] = _mm256_fmadd_pd(_mm256_loadu_pd(block + 28), b, c[7]);
    }
    for (int v = 0; v < 8; ++v) _mm256_storeu_pd(out + i + 4 * v, c[v]);
  }
  for (; i < count; ++i) {
    double sum = 0.0;
    const double* row = rows + i;
    for (arma::uword k = 0; k < r; ++k) sum = std::fma(row[k * count], query[k], sum);
    out[i] = sum;
  }
}

// Candidates per pass of the row-pointer kernel: eight scalar chains.
constexpr arma::uword exact_pointer_rows = 8;

__attribute__((target("avx2,fma"))) void exact_cross_pointers_avx2(
    const double* const* rows, arma::uword count, arma::uword r,
    const double* query, double* out) {
  arma::uword i = 0;
  for (; i + exact_pointer_rows <= count; i += exact_pointer_rows) {
    const double* const* row = rows + i;
    double c0 = 0.0, c1 = 0.0, c2 = 0.0, c3 = 0.0;
    double c4 = 0.0, c5 = 0.0, c6 = 0.0, c7 = 0.0;
    for (arma::uword k = 0; k < r; ++k) {
      const double b = query[k];
      c0 = std::fma(row[0][k], b, c0);
      c1 = std::fma(row[1][k], b, c1);
      c2 = std::fma(row[2][k], b, c2);
      c3 = std::fma(row[3][k], b, c3);
      c4 = std::fma(row[4][k], b, c4);
      c5 = std::fma(row[5][k], b, c5);
      c6 = std::fma(row[6][k], b, c6);
      c7 = std::fma(row[7][k], b, c7);
    }
    out[i] = c0; out[i + 1] = c1; out[i + 2] = c2; out[i + 3] = c3;
    out[i + 4] = c4; out[i + 5] = c5; out[i + 6] = c6; out[i + 7] = c7;
  }
  for (; i < count; ++i) {
    double sum = 0.0;
    for (arma::uword k = 0; k < r; ++k) sum = std::fma(rows[i][k], query[k], sum);
    out[i] = sum;
  }
}
#endif

}  // namespace

void screened_exact_cross(const arma::mat& rows, const arma::vec& query,
                          arma::vec& cross) {
  cross.set_size(rows.n_rows);
#ifdef KORVANE_X86_KERNELS
  exact_cross_rows_avx2(rows.memptr(), rows.n_rows, rows.n_cols,
                        query.memptr(), cross.memptr());
#else
  (void)query;
  throw std::logic_error("the nearest-row screen needs AVX2 and FMA");
#endif
}

void screened_exact_cross(const std::vector<const double*>& rows,
                          const arma::vec& query, arma::vec& cross) {
  cross.set_size(rows.size());
#ifdef KORVANE_X86_KERNELS
  exact_cross_pointers_avx2(rows.data(), rows.size(), query.n_elem,
                            query.memptr(), cross.memptr());
#else
  (void)query;
  throw std::logic_error("the nearest-row screen needs AVX2 and FMA");
#endif
}

ScreenAllowance screen_allowance(arma::uword r) {
  const double rr = static_cast<double>(r);
  const double u = unit_roundoff_double;
  ScreenAllowance allowance;
  const double ru = rr * unit_roundoff_float;
  if (!(ru < 0.5)) {
    const double none = std::numeric_limits<double>::infinity();
    allowance.centred = allowance.plain = allowance.constant = none;
    return allowance;
  }
  // For a row of centred and plain sums of squares A and S against a query
  // of B and Q (lengths sqrt(A), sqrt(S), sqrt(B), sqrt(Q)):
  //  - a single-precision chain of r fused multiply-adds errs by at most
  //    gamma = r u / (1 - r u) of the sum of its products' magnitudes,
  //    which Cauchy-Schwarz bounds by sqrt(A B); rounding each centred value
  //    to single precision adds (1 + u)^2 - 1 of that, their centring in
  //    double precision a little more (3 u in all), and values below single
  //    precision's normal range lose float_underflow each, in the r sums and
  //    the 2 r rounded values (at most sqrt(r) (sqrt(A) + sqrt(B))); twice
  //    that bounds the error of -2 s;
  //  - the bounds A + B - 2 s -/+ the allowance are formed in double
  //    precision, about a dozen roundings of terms no larger than
  //    A + B + 2 |s| <= (2 + gamma) (A + B), and A and B, sums of r rounded
  //    squares, err by (r + 4) u of themselves;
  //  - the double-precision distance that the routines compute,
  //    (S + Q) - 2 x'q with x'q a chain of r products, errs from the exact
  //    one by at most (r + 4) u of S + Q + 2 sqrt(S Q).
  // Each product of lengths is at most the mean of its squares (2 sqrt(A B)
  // <= A + B, 2 sqrt(A) <= 1 + A), which leaves a bound linear in A + B and
  // S + Q, nearly as tight for the rows that matter (near the query, where
  // A and B are alike) and cheap for every row; a tenth more covers the
  // roundings of these sums themselves.
  const double gamma = ru / (1.0 - ru);
  const double sums = (rr + 4.0) * u;
  const double margin = 1.1;
  allowance.centred =
      margin * ((gamma + 3.0 * unit_roundoff_float) +
                float_underflow * std::sqrt(rr) + 16.0 * u * (1.0 + gamma) + sums);
  allowance.plain = margin * 2.0 * sums;
  allowance.constant = margin * 2.0 * float_underflow * (rr + std::sqrt(rr));
  return allowance;
}

void screen_row_bounds(const ScreenAllowance& allowance,
                       const arma::vec& train_sumsq, ScreenedProducts& screened) {
  const arma::uword n = screened.train_centred_sq.n_elem;
  screened.lower_base.set_size(n);
  screened.upper_base.set_size(n);
  const double* a = screened.train_centred_sq.memptr();
  const double* sumsq = train_sumsq.memptr();
  for (arma::uword t = 0; t < n; ++t) {
    const double within = allowance.centred * a[t] + allowance.plain * sumsq[t];
    screened.lower_base[t] = a[t] - within;
    screened.upper_base[t] = a[t] + within;
  }
}

namespace {

#ifdef KORVANE_X86_KERNELS
// The k smallest finite upper bounds of a query's rows, found in one pass:
// the bounds below the k-th smallest so far go to a buffer unordered, and
// whenever it holds 2k of them its k smallest are kept and their largest
// becomes the bound the next rows must pass. No bound at or beyond it can
// be among the k smallest, so the k-th smallest at the end is the k-th
// smallest of all, whichever order the rows came in. (A heap of the k
// smallest gave the same value with two sifts per entering bound: 3% of a
// prediction at 20,000 rows.)
class SmallestBounds {
 public:
  explicit SmallestBounds(arma::uword k) : k_(k) { kept_.reserve(2 * k); }
  // The bound a row's upper bound must lie below to enter.
  double bar() const { return bar_; }
  void offer(double upper) {
    kept_.push_back(upper);
    if (kept_.size() == 2 * k_) keep_smallest();
  }
  // The k-th smallest bound offered, or +inf where fewer than k were.
  double kth() {
    if (kept_.size() < k_) return std::numeric_limits<double>::infinity();
    keep_smallest();
    return bar_;
  }

 private:
  void keep_smallest() {
    std::nth_element(kept_.begin(), kept_.begin() + (k_ - 1), kept_.end());
    bar_ = kept_[k_ - 1];
    kept_.resize(k_);
  }
  arma::uword k_;
  double bar_ = std::numeric_limits<double>::infinity();
  std::vector<double> kept_;
};

// The k-th nearest row's distance lies below the k-th smallest upper bound
// `top` (rounded up). A row whose lower bound lies beyond the threshold made
// of it, by a margin that keeps their square roots apart (or beyond zero
// where that bound is not positive), is strictly farther than the k-th
// nearest: never selected, whatever the ties. No k-th bound (+inf): no
// threshold.
double candidate_threshold(double top) {
  if (!(top < std::numeric_limits<double>::infinity())) return top;
  const double upper = top + 4.0 * unit_roundoff_double * std::fabs(top);
  return upper > 0.0 ? upper * (1.0 + 1.0 / 17592186044416.0)  // 2^-44
                     : 0.0;
}

// A query's candidates, four rows per instruction: each row's bounds
// (lower_base + below - 2 s and upper_base + above - 2 s, s its screened
// cross-product), the k smallest finite upper bounds (SmallestBounds), then
// every row, in order, whose lower bound does not lie beyond the
// threshold. A row's upper bound is offered only where it is finite and
// below the bar when its four rows are formed: the bar only falls, so the
// other rows would not have entered one at a time either.
__attribute__((target("avx2,fma"))) void screen_candidates_avx2(
    const float* cross, const double* lower_base, const double* upper_base,
    arma::uword n, arma::uword k, double below, double above,
    std::vector<arma::uword>& candidates) {
  const arma::uword n4 = n - n % 4;
  const __m256d two = _mm256_set1_pd(2.0);
  const __m256d minus_infinity =
      _mm256_set1_pd(-std::numeric_limits<double>::infinity());
  const __m256d plus_infinity =
      _mm256_set1_pd(std::numeric_limits<double>::infinity());
  SmallestBounds smallest(k);
  const __m256d over = _mm256_set1_pd(above);
  double uppers[4];
  for (arma::uword t = 0; t < n4; t += 4) {
    const __m256d twice =
        _mm256_mul_pd(two, _mm256_cvtps_pd(_mm_loadu_ps(cross + t)));
    const __m256d upper = _mm256_sub_pd(
        _mm256_add_pd(_mm256_loadu_pd(upper_base + t), over), twice);
    // Below the bar (so neither NaN nor +inf) and above -inf.
    const __m256d entering = _mm256_and_pd(
        _mm256_cmp_pd(upper, _mm256_set1_pd(smallest.bar()), _CMP_LT_OQ),
        _mm256_cmp_pd(upper, minus_infinity, _CMP_GT_OQ));
    int lanes = _mm256_movemask_pd(entering);
    if (lanes == 0) continue;
    _mm256_storeu_pd(uppers, upper);
    for (; lanes != 0; lanes &= lanes - 1) {
      const double u = uppers[__builtin_ctz(lanes)];
      if (u < smallest.bar()) smallest.offer(u);
    }
  }
  for (arma::uword t = n4; t < n; ++t) {
    const double upper =
        (upper_base[t] + above) - 2.0 * static_cast<double>(cross[t]);
    if (std::isfinite(upper) && upper < smallest.bar()) smallest.offer(upper);
  }
  const double threshold = candidate_threshold(smallest.kth());
  const __m256d beyond = _mm256_set1_pd(threshold);
  const __m256d under = _mm256_set1_pd(below);
  for (arma::uword t = 0; t < n4; t += 4) {
    const __m256d twice =
        _mm256_mul_pd(two, _mm256_cvtps_pd(_mm_loadu_ps(cross + t)));
    const __m256d lower = _mm256_sub_pd(
        _mm256_add_pd(_mm256_loadu_pd(lower_base + t), under), twice);
    // Finite and beyond the threshold: dropped (the threshold is not
    // negative, so beyond it is above -inf).
    const __m256d dropped = _mm256_and_pd(
        _mm256_cmp_pd(lower, beyond, _CMP_GT_OQ),
        _mm256_cmp_pd(lower, plus_infinity, _CMP_LT_OQ));
    int kept = ~_mm256_movemask_pd(dropped) & 0xF;
    for (; kept != 0; kept &= kept - 1)
      candidates.push_back(t + static_cast<arma::uword>(__builtin_ctz(kept)));
  }
  for (arma::uword t = n4; t < n; ++t) {
    const double lower =
        (lower_base[t] + below) - 2.0 * static_cast<double>(cross[t]);
    if (!(std::isfinite(lower) && lower > threshold)) candidates.push_back(t);
  }
}
#endif

}  // namespace

void screen_candidates(const ScreenedProducts& screened, arma::uword query,
                       const ScreenAllowance& allowance, double query_sumsq,
                       arma::uword k, std::vector<arma::uword>& candidates) {
  const arma::uword n = screened.cross.n_rows;
  candidates.clear();
  if (n == 0) return;
#ifdef KORVANE_X86_KERNELS
  k = std::max<arma::uword>(1, std::min(k, n));
  const double b = screened.query_centred_sq[query];
  const double query_within = allowance.centred * b +
                              allowance.plain * query_sumsq + allowance.constant;
  // Each row's screened squared distance less and plus its allowance; the
  // k-th smallest upper bound is the bar that most rows fail at the first
  // comparison. A
  // bound that is not finite (a value beyond single precision's range,
  // say) bounds nothing: its row stays a candidate and never tightens the
  // threshold.
  screen_candidates_avx2(screened.cross.colptr(query),
                         screened.lower_base.memptr(),
                         screened.upper_base.memptr(), n, k,
                         b - query_within, b + query_within, candidates);
#else
  (void)query;
  (void)allowance;
  (void)query_sumsq;
  (void)k;
  throw std::logic_error("the nearest-row screen needs AVX2 and FMA");
#endif
}

}  // namespace korvane
