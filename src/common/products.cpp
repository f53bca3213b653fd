#include "common/products.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#ifdef KORVANE_X86_KERNELS
#include <immintrin.h>
#endif

namespace korvane {

namespace {

// ---- Portable kernels ------------------------------------------------------
//
// The same orders of summation as the AVX2 kernels below, with each product
// rounded before its sum (unless the compiler targets fused multiply-adds).

// Four columns per sweep over the rows: a quarter of the loads and stores
// of out, while each out(i) still adds its products in column order.
void times_vector_portable(const double* x, arma::uword h, arma::uword p,
                           const double* v, double* out) {
  for (arma::uword i = 0; i < h; ++i) out[i] = 0.0;
  arma::uword j = 0;
  for (; j + 4 <= p; j += 4) {
    const FourColumns xs = four_columns(x, h, j);
    const double *x0 = xs.c0, *x1 = xs.c1, *x2 = xs.c2, *x3 = xs.c3;
    const double v0 = v[j], v1 = v[j + 1], v2 = v[j + 2], v3 = v[j + 3];
    for (arma::uword i = 0; i < h; ++i) {
      double sum = out[i];
      sum += x0[i] * v0;
      sum += x1[i] * v1;
      sum += x2[i] * v2;
      sum += x3[i] * v3;
      out[i] = sum;
    }
  }
  for (; j < p; ++j) {
    const double* column = x + j * h;
    const double vj = v[j];
    for (arma::uword i = 0; i < h; ++i) out[i] += column[i] * vj;
  }
}

// Four partial sums per column (rows i mod 4), added as (s0 + s1) + (s2 +
// s3), the lanes' order of the AVX2 kernel's horizontal sum; then the last
// rows.
double column_dot_portable(const double* column, const double* v,
                           arma::uword h) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  arma::uword i = 0;
  for (; i + 4 <= h; i += 4) {
    s0 += column[i] * v[i];
    s1 += column[i + 1] * v[i + 1];
    s2 += column[i + 2] * v[i + 2];
    s3 += column[i + 3] * v[i + 3];
  }
  double sum = (s0 + s1) + (s2 + s3);
  for (; i < h; ++i) sum += column[i] * v[i];
  return sum;
}

void transposed_times_vector_portable(const double* x, arma::uword h,
                                      arma::uword p, const double* v,
                                      double* out) {
  for (arma::uword j = 0; j < p; ++j)
    out[j] = column_dot_portable(x + j * h, v, h);
}

void add_weighted_row_portable(const double* row, double weight,
                               arma::uword p, double* sums) {
  for (arma::uword j = 0; j < p; ++j) {
    const double product = weight * row[j];
    sums[j] += product;
  }
}

void divide_entries_portable(const double* v, arma::uword n, double d,
                             double* out) {
  for (arma::uword j = 0; j < n; ++j) out[j] = v[j] / d;
}

void divide_by_roots_above_portable(const double* v, const double* s,
                                    const double* initial, double share,
                                    arma::uword n, double* out) {
  for (arma::uword j = 0; j < n; ++j)
    out[j] = (s[j] > initial[j] * share && s[j] > 0.0) ? v[j] / std::sqrt(s[j])
                                                       : 0.0;
}

// Eight rows at a time, so that each write fills consecutive entries of a
// column of `out`.
void gather_centred_rows_portable(const double* table_t, arma::uword stride,
                                  arma::uword p, const arma::uword* rows,
                                  arma::uword h, const double* centre,
                                  double* out) {
  constexpr arma::uword tile = 8;
  const double* tile_rows[tile];
  for (arma::uword k0 = 0; k0 < h; k0 += tile) {
    const arma::uword count = std::min(tile, h - k0);
    for (arma::uword t = 0; t < count; ++t)
      tile_rows[t] = table_t + rows[k0 + t] * stride;
    for (arma::uword j = 0; j < p; ++j) {
      double* column = out + j * h + k0;
      for (arma::uword t = 0; t < count; ++t) column[t] = tile_rows[t][j] - centre[j];
    }
  }
}

void copy_rows_transposed_portable(const double* x, arma::uword n,
                                   arma::uword p, const arma::uword* rows,
                                   arma::uword count, double* out) {
  for (arma::uword j = 0; j < p; ++j) {
    const double* column = x + j * n;
    for (arma::uword k = 0; k < count; ++k) out[k * p + j] = column[rows[k]];
  }
}

// Four columns per sweep over the rows: a quarter of the loads and stores
// of the sums, while each row's sum still adds its squares in column order.
// `rows` rows of columns `stride` apart (the AVX2 kernel hands its last
// rows here).
template <bool residual>
void add_row_squares_portable(const double* x, const double* fitted,
                              arma::uword rows, arma::uword stride,
                              arma::uword cols, double* sums) {
  arma::uword j = 0;
  for (; j + 4 <= cols; j += 4) {
    const FourColumns xs = four_columns(x, stride, j);
    const double *x0 = xs.c0, *x1 = xs.c1, *x2 = xs.c2, *x3 = xs.c3;
    const FourColumns fs = residual ? four_columns(fitted, stride, j) : xs;
    const double *f0 = fs.c0, *f1 = fs.c1, *f2 = fs.c2, *f3 = fs.c3;
    for (arma::uword i = 0; i < rows; ++i) {
      const double r0 = residual ? x0[i] - f0[i] : x0[i];
      const double r1 = residual ? x1[i] - f1[i] : x1[i];
      const double r2 = residual ? x2[i] - f2[i] : x2[i];
      const double r3 = residual ? x3[i] - f3[i] : x3[i];
      double sum = sums[i];
      sum += r0 * r0;
      sum += r1 * r1;
      sum += r2 * r2;
      sum += r3 * r3;
      sums[i] = sum;
    }
  }
  for (; j < cols; ++j) {
    const double* column = x + j * stride;
    const double* fit_column = residual ? fitted + j * stride : column;
    for (arma::uword i = 0; i < rows; ++i) {
      const double r = residual ? column[i] - fit_column[i] : column[i];
      sums[i] += r * r;
    }
  }
}

void add_row_squares_portable_any(const double* x, const double* fitted,
                                  arma::uword h, arma::uword stride,
                                  arma::uword cols, double* sums) {
  if (fitted == nullptr)
    add_row_squares_portable<false>(x, nullptr, h, stride, cols, sums);
  else
    add_row_squares_portable<true>(x, fitted, h, stride, cols, sums);
}

#ifdef KORVANE_X86_KERNELS
// ---- AVX2 kernels ----------------------------------------------------------

// Division and square root are correctly rounded four lanes wide as one at
// a time, so these give the portable loops' numbers; the divider's
// throughput per entry is what they gain (a modified PLS fit's scaling and
// every component's loading divide hundreds of entries).
__attribute__((target("avx2"))) void divide_entries_avx2(const double* v,
                                                         arma::uword n,
                                                         double d,
                                                         double* out) {
  const __m256d divisor = _mm256_set1_pd(d);
  arma::uword j = 0;
  for (; j + 4 <= n; j += 4)
    _mm256_storeu_pd(out + j, _mm256_div_pd(_mm256_loadu_pd(v + j), divisor));
  for (; j < n; ++j) out[j] = v[j] / d;
}

__attribute__((target("avx2"))) void divide_by_roots_above_avx2(
    const double* v, const double* s, const double* initial, double share,
    arma::uword n, double* out) {
  const __m256d factor = _mm256_set1_pd(share);
  const __m256d zero = _mm256_setzero_pd();
  arma::uword j = 0;
  for (; j + 4 <= n; j += 4) {
    const __m256d ss = _mm256_loadu_pd(s + j);
    const __m256d floor = _mm256_mul_pd(_mm256_loadu_pd(initial + j), factor);
    // Ordered comparisons: false for a NaN, as in the plain loop.
    const __m256d keep = _mm256_and_pd(_mm256_cmp_pd(ss, floor, _CMP_GT_OQ),
                                       _mm256_cmp_pd(ss, zero, _CMP_GT_OQ));
    const __m256d ratio =
        _mm256_div_pd(_mm256_loadu_pd(v + j), _mm256_sqrt_pd(ss));
    _mm256_storeu_pd(out + j, _mm256_and_pd(ratio, keep));
  }
  divide_by_roots_above_portable(v + j, s + j, initial + j, share, n - j,
                                 out + j);
}

// The portable kernel's sums four rows per instruction: each square is
// rounded before its sum, as there (the target has no fused multiply-add,
// so none can be formed), and each row's sum adds its squares in column
// order. The last h mod 4 rows go to the portable kernel.
template <bool residual>
__attribute__((target("avx2"))) void add_row_squares_avx2_of(
    const double* x, const double* fitted, arma::uword h, arma::uword stride,
    arma::uword cols, double* sums) {
  const arma::uword h4 = h - h % 4;
  arma::uword j = 0;
  for (; j + 4 <= cols; j += 4) {
    const FourColumns xs = four_columns(x, stride, j);
    const double *x0 = xs.c0, *x1 = xs.c1, *x2 = xs.c2, *x3 = xs.c3;
    const FourColumns fs = residual ? four_columns(fitted, stride, j) : xs;
    const double *f0 = fs.c0, *f1 = fs.c1, *f2 = fs.c2, *f3 = fs.c3;
    for (arma::uword i = 0; i < h4; i += 4) {
      __m256d r0 = _mm256_loadu_pd(x0 + i), r1 = _mm256_loadu_pd(x1 + i);
      __m256d r2 = _mm256_loadu_pd(x2 + i), r3 = _mm256_loadu_pd(x3 + i);
      if (residual) {
        r0 = _mm256_sub_pd(r0, _mm256_loadu_pd(f0 + i));
        r1 = _mm256_sub_pd(r1, _mm256_loadu_pd(f1 + i));
        r2 = _mm256_sub_pd(r2, _mm256_loadu_pd(f2 + i));
        r3 = _mm256_sub_pd(r3, _mm256_loadu_pd(f3 + i));
      }
      __m256d sum = _mm256_loadu_pd(sums + i);
      sum = _mm256_add_pd(sum, _mm256_mul_pd(r0, r0));
      sum = _mm256_add_pd(sum, _mm256_mul_pd(r1, r1));
      sum = _mm256_add_pd(sum, _mm256_mul_pd(r2, r2));
      sum = _mm256_add_pd(sum, _mm256_mul_pd(r3, r3));
      _mm256_storeu_pd(sums + i, sum);
    }
  }
  for (; j < cols; ++j) {
    const double* column = x + j * stride;
    const double* fit_column = residual ? fitted + j * stride : column;
    for (arma::uword i = 0; i < h4; i += 4) {
      __m256d r = _mm256_loadu_pd(column + i);
      if (residual) r = _mm256_sub_pd(r, _mm256_loadu_pd(fit_column + i));
      _mm256_storeu_pd(sums + i, _mm256_add_pd(_mm256_loadu_pd(sums + i),
                                               _mm256_mul_pd(r, r)));
    }
  }
  add_row_squares_portable<residual>(x + h4, residual ? fitted + h4 : nullptr,
                                     h - h4, stride, cols, sums + h4);
}

__attribute__((target("avx2"))) void add_row_squares_avx2(
    const double* x, const double* fitted, arma::uword h, arma::uword stride,
    arma::uword cols, double* sums) {
  if (fitted == nullptr)
    add_row_squares_avx2_of<false>(x, nullptr, h, stride, cols, sums);
  else
    add_row_squares_avx2_of<true>(x, fitted, h, stride, cols, sums);
}

// Four columns per sweep over the rows, so that each load and store of out
// serves four products; each out(i) still adds its products in column
// order, one fused multiply-add at a time. (Eight columns per sweep ran
// slower: more streams than the prefetchers follow.)
__attribute__((target("avx2,fma"))) void times_vector_avx2(
    const double* x, arma::uword h, arma::uword p, const double* v,
    double* out) {
  for (arma::uword i = 0; i < h; ++i) out[i] = 0.0;
  const arma::uword h4 = h - h % 4;
  arma::uword j = 0;
  for (; j + 4 <= p; j += 4) {
    const FourColumns xs = four_columns(x, h, j);
    const double *x0 = xs.c0, *x1 = xs.c1, *x2 = xs.c2, *x3 = xs.c3;
    const __m256d v0 = _mm256_broadcast_sd(v + j);
    const __m256d v1 = _mm256_broadcast_sd(v + j + 1);
    const __m256d v2 = _mm256_broadcast_sd(v + j + 2);
    const __m256d v3 = _mm256_broadcast_sd(v + j + 3);
    for (arma::uword i = 0; i < h4; i += 4) {
      __m256d sum = _mm256_loadu_pd(out + i);
      sum = _mm256_fmadd_pd(_mm256_loadu_pd(x0 + i), v0, sum);
      sum = _mm256_fmadd_pd(_mm256_loadu_pd(x1 + i), v1, sum);
      sum = _mm256_fmadd_pd(_mm256_loadu_pd(x2 + i), v2, sum);
      sum = _mm256_fmadd_pd(_mm256_loadu_pd(x3 + i), v3, sum);
      _mm256_storeu_pd(out + i, sum);
    }
    for (arma::uword i = h4; i < h; ++i) {
      double sum = out[i];
      sum = std::fma(x0[i], v[j], sum);
      sum = std::fma(x1[i], v[j + 1], sum);
      sum = std::fma(x2[i], v[j + 2], sum);
      sum = std::fma(x3[i], v[j + 3], sum);
      out[i] = sum;
    }
  }
  for (; j < p; ++j) {
    const double* column = x + j * h;
    const __m256d vj = _mm256_broadcast_sd(v + j);
    for (arma::uword i = 0; i < h4; i += 4)
      _mm256_storeu_pd(out + i,
                       _mm256_fmadd_pd(_mm256_loadu_pd(column + i), vj,
                                       _mm256_loadu_pd(out + i)));
    for (arma::uword i = h4; i < h; ++i) out[i] = std::fma(column[i], v[j], out[i]);
  }
}

// The four lanes of `sums` added as (l0 + l1) + (l2 + l3).
__attribute__((target("avx2,fma"))) inline double lane_sum(__m256d sums) {
  const __m128d low = _mm256_castpd256_pd128(sums);
  const __m128d high = _mm256_extractf128_pd(sums, 1);
  const __m128d pairs = _mm_hadd_pd(low, high);  // (l0 + l1, l2 + l3)
  return _mm_cvtsd_f64(pairs) + _mm_cvtsd_f64(_mm_unpackhi_pd(pairs, pairs));
}

// Four columns at a time, so that each load of v serves four products.
__attribute__((target("avx2,fma"))) void transposed_times_vector_avx2(
    const double* x, arma::uword h, arma::uword p, const double* v,
    double* out) {
  const arma::uword h4 = h - h % 4;
  // The last columns first, then the groups of four from the last to the
  // first: a pass that follows times_vector() (which ends on the last
  // columns) starts on what is still in the cache. Each column's sum is its
  // own, so the order of the columns changes no bit.
  const arma::uword full = p - p % 4;
  for (arma::uword j = full; j < p; ++j) {
    const double* column = x + j * h;
    __m256d s = _mm256_setzero_pd();
    for (arma::uword i = 0; i < h4; i += 4)
      s = _mm256_fmadd_pd(_mm256_loadu_pd(column + i), _mm256_loadu_pd(v + i), s);
    double t = lane_sum(s);
    for (arma::uword i = h4; i < h; ++i) t = std::fma(column[i], v[i], t);
    out[j] = t;
  }
  for (arma::uword g = full / 4; g-- > 0;) {
    const arma::uword j = 4 * g;
    const FourColumns xs = four_columns(x, h, j);
    const double *x0 = xs.c0, *x1 = xs.c1, *x2 = xs.c2, *x3 = xs.c3;
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
    __m256d s2 = _mm256_setzero_pd(), s3 = _mm256_setzero_pd();
    for (arma::uword i = 0; i < h4; i += 4) {
      const __m256d vi = _mm256_loadu_pd(v + i);
      s0 = _mm256_fmadd_pd(_mm256_loadu_pd(x0 + i), vi, s0);
      s1 = _mm256_fmadd_pd(_mm256_loadu_pd(x1 + i), vi, s1);
      s2 = _mm256_fmadd_pd(_mm256_loadu_pd(x2 + i), vi, s2);
      s3 = _mm256_fmadd_pd(_mm256_loadu_pd(x3 + i), vi, s3);
    }
    double t0 = lane_sum(s0), t1 = lane_sum(s1);
    double t2 = lane_sum(s2), t3 = lane_sum(s3);
    for (arma::uword i = h4; i < h; ++i) {
      t0 = std::fma(x0[i], v[i], t0);
      t1 = std::fma(x1[i], v[i], t1);
      t2 = std::fma(x2[i], v[i], t2);
      t3 = std::fma(x3[i], v[i], t3);
    }
    out[j] = t0;
    out[j + 1] = t1;
    out[j + 2] = t2;
    out[j + 3] = t3;
  }
}

// Two vectors per pass: each load of four columns' rows serves both
// products, and each product's entries follow times_vector_avx2()'s chain.
__attribute__((target("avx2,fma"))) void times_two_vectors_avx2(
    const double* x, arma::uword h, arma::uword p, const double* v,
    const double* w, double* out_v, double* out_w) {
  for (arma::uword i = 0; i < h; ++i) out_v[i] = out_w[i] = 0.0;
  const arma::uword h4 = h - h % 4;
  arma::uword j = 0;
  for (; j + 4 <= p; j += 4) {
    const FourColumns xs = four_columns(x, h, j);
    const double *x0 = xs.c0, *x1 = xs.c1, *x2 = xs.c2, *x3 = xs.c3;
    const __m256d v0 = _mm256_broadcast_sd(v + j);
    const __m256d v1 = _mm256_broadcast_sd(v + j + 1);
    const __m256d v2 = _mm256_broadcast_sd(v + j + 2);
    const __m256d v3 = _mm256_broadcast_sd(v + j + 3);
    const __m256d w0 = _mm256_broadcast_sd(w + j);
    const __m256d w1 = _mm256_broadcast_sd(w + j + 1);
    const __m256d w2 = _mm256_broadcast_sd(w + j + 2);
    const __m256d w3 = _mm256_broadcast_sd(w + j + 3);
    for (arma::uword i = 0; i < h4; i += 4) {
      const __m256d a0 = _mm256_loadu_pd(x0 + i), a1 = _mm256_loadu_pd(x1 + i);
      const __m256d a2 = _mm256_loadu_pd(x2 + i), a3 = _mm256_loadu_pd(x3 + i);
      __m256d sv = _mm256_loadu_pd(out_v + i);
      __m256d sw = _mm256_loadu_pd(out_w + i);
      sv = _mm256_fmadd_pd(a0, v0, sv);
      sw = _mm256_fmadd_pd(a0, w0, sw);
      sv = _mm256_fmadd_pd(a1, v1, sv);
      sw = _mm256_fmadd_pd(a1, w1, sw);
      sv = _mm256_fmadd_pd(a2, v2, sv);
      sw = _mm256_fmadd_pd(a2, w2, sw);
      sv = _mm256_fmadd_pd(a3, v3, sv);
      sw = _mm256_fmadd_pd(a3, w3, sw);
      _mm256_storeu_pd(out_v + i, sv);
      _mm256_storeu_pd(out_w + i, sw);
    }
    for (arma::uword i = h4; i < h; ++i) {
      double sv = out_v[i], sw = out_w[i];
      sv = std::fma(x0[i], v[j], sv);
      sw = std::fma(x0[i], w[j], sw);
      sv = std::fma(x1[i], v[j + 1], sv);
      sw = std::fma(x1[i], w[j + 1], sw);
      sv = std::fma(x2[i], v[j + 2], sv);
      sw = std::fma(x2[i], w[j + 2], sw);
      sv = std::fma(x3[i], v[j + 3], sv);
      sw = std::fma(x3[i], w[j + 3], sw);
      out_v[i] = sv;
      out_w[i] = sw;
    }
  }
  for (; j < p; ++j) {
    const double* column = x + j * h;
    const __m256d vj = _mm256_broadcast_sd(v + j);
    const __m256d wj = _mm256_broadcast_sd(w + j);
    for (arma::uword i = 0; i < h4; i += 4) {
      const __m256d a = _mm256_loadu_pd(column + i);
      _mm256_storeu_pd(out_v + i,
                       _mm256_fmadd_pd(a, vj, _mm256_loadu_pd(out_v + i)));
      _mm256_storeu_pd(out_w + i,
                       _mm256_fmadd_pd(a, wj, _mm256_loadu_pd(out_w + i)));
    }
    for (arma::uword i = h4; i < h; ++i) {
      out_v[i] = std::fma(column[i], v[j], out_v[i]);
      out_w[i] = std::fma(column[i], w[j], out_w[i]);
    }
  }
}

// Two vectors per pass, four columns at a time: eight partial sums of four
// lanes, each as transposed_times_vector_avx2() sums its column.
__attribute__((target("avx2,fma"))) void transposed_times_two_vectors_avx2(
    const double* x, arma::uword h, arma::uword p, const double* v,
    const double* w, double* out_v, double* out_w) {
  const arma::uword h4 = h - h % 4;
  // The last columns first, then the groups of four from the last to the
  // first: a pass that follows times_vector() (which ends on the last
  // columns) starts on what is still in the cache. Each column's sum is its
  // own, so the order of the columns changes no bit.
  const arma::uword full = p - p % 4;
  for (arma::uword j = full; j < p; ++j) {
    const double* column = x + j * h;
    __m256d s = _mm256_setzero_pd(), t = _mm256_setzero_pd();
    for (arma::uword i = 0; i < h4; i += 4) {
      const __m256d a = _mm256_loadu_pd(column + i);
      s = _mm256_fmadd_pd(a, _mm256_loadu_pd(v + i), s);
      t = _mm256_fmadd_pd(a, _mm256_loadu_pd(w + i), t);
    }
    double e = lane_sum(s), f = lane_sum(t);
    for (arma::uword i = h4; i < h; ++i) {
      e = std::fma(column[i], v[i], e);
      f = std::fma(column[i], w[i], f);
    }
    out_v[j] = e;
    out_w[j] = f;
  }
  for (arma::uword g = full / 4; g-- > 0;) {
    const arma::uword j = 4 * g;
    const FourColumns xs = four_columns(x, h, j);
    const double *x0 = xs.c0, *x1 = xs.c1, *x2 = xs.c2, *x3 = xs.c3;
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
    __m256d s2 = _mm256_setzero_pd(), s3 = _mm256_setzero_pd();
    __m256d t0 = _mm256_setzero_pd(), t1 = _mm256_setzero_pd();
    __m256d t2 = _mm256_setzero_pd(), t3 = _mm256_setzero_pd();
    for (arma::uword i = 0; i < h4; i += 4) {
      const __m256d vi = _mm256_loadu_pd(v + i);
      const __m256d wi = _mm256_loadu_pd(w + i);
      const __m256d a0 = _mm256_loadu_pd(x0 + i), a1 = _mm256_loadu_pd(x1 + i);
      const __m256d a2 = _mm256_loadu_pd(x2 + i), a3 = _mm256_loadu_pd(x3 + i);
      s0 = _mm256_fmadd_pd(a0, vi, s0);
      t0 = _mm256_fmadd_pd(a0, wi, t0);
      s1 = _mm256_fmadd_pd(a1, vi, s1);
      t1 = _mm256_fmadd_pd(a1, wi, t1);
      s2 = _mm256_fmadd_pd(a2, vi, s2);
      t2 = _mm256_fmadd_pd(a2, wi, t2);
      s3 = _mm256_fmadd_pd(a3, vi, s3);
      t3 = _mm256_fmadd_pd(a3, wi, t3);
    }
    double e0 = lane_sum(s0), e1 = lane_sum(s1), e2 = lane_sum(s2), e3 = lane_sum(s3);
    double f0 = lane_sum(t0), f1 = lane_sum(t1), f2 = lane_sum(t2), f3 = lane_sum(t3);
    for (arma::uword i = h4; i < h; ++i) {
      e0 = std::fma(x0[i], v[i], e0);
      e1 = std::fma(x1[i], v[i], e1);
      e2 = std::fma(x2[i], v[i], e2);
      e3 = std::fma(x3[i], v[i], e3);
      f0 = std::fma(x0[i], w[i], f0);
      f1 = std::fma(x1[i], w[i], f1);
      f2 = std::fma(x2[i], w[i], f2);
      f3 = std::fma(x3[i], w[i], f3);
    }
    out_v[j] = e0;
    out_v[j + 1] = e1;
    out_v[j + 2] = e2;
    out_v[j + 3] = e3;
    out_w[j] = f0;
    out_w[j + 1] = f1;
    out_w[j + 2] = f2;
    out_w[j + 3] = f3;
  }
}

__attribute__((target("avx2"))) void add_weighted_row_avx2(
    const double* row, double weight, arma::uword p, double* sums) {
  const __m256d w = _mm256_set1_pd(weight);
  arma::uword j = 0;
  for (; j + 4 <= p; j += 4)
    _mm256_storeu_pd(sums + j,
                     _mm256_add_pd(_mm256_loadu_pd(sums + j),
                                   _mm256_mul_pd(w, _mm256_loadu_pd(row + j))));
  for (; j < p; ++j) {
    const double product = weight * row[j];
    sums[j] += product;
  }
}

// Four rows by four columns at a time: the four rows' entries of four
// consecutive columns, less the centre, transposed in registers into the
// four columns' entries of the four rows. The last rows and columns go one
// entry at a time.
__attribute__((target("avx2"))) void gather_centred_rows_avx2(
    const double* table_t, arma::uword stride, arma::uword p,
    const arma::uword* rows, arma::uword h, const double* centre,
    double* out) {
  const arma::uword h4 = h - h % 4, p4 = p - p % 4;
  for (arma::uword k0 = 0; k0 < h4; k0 += 4) {
    const double* r0 = table_t + rows[k0] * stride;
    const double* r1 = table_t + rows[k0 + 1] * stride;
    const double* r2 = table_t + rows[k0 + 2] * stride;
    const double* r3 = table_t + rows[k0 + 3] * stride;
    for (arma::uword j = 0; j < p4; j += 4) {
      const __m256d c = _mm256_loadu_pd(centre + j);
      const __m256d a0 = _mm256_sub_pd(_mm256_loadu_pd(r0 + j), c);
      const __m256d a1 = _mm256_sub_pd(_mm256_loadu_pd(r1 + j), c);
      const __m256d a2 = _mm256_sub_pd(_mm256_loadu_pd(r2 + j), c);
      const __m256d a3 = _mm256_sub_pd(_mm256_loadu_pd(r3 + j), c);
      // (a0j a1j a0j+2 a1j+2), (a0j+1 a1j+1 a0j+3 a1j+3), and so for a2, a3.
      const __m256d lo01 = _mm256_unpacklo_pd(a0, a1);
      const __m256d hi01 = _mm256_unpackhi_pd(a0, a1);
      const __m256d lo23 = _mm256_unpacklo_pd(a2, a3);
      const __m256d hi23 = _mm256_unpackhi_pd(a2, a3);
      double* column = out + j * h + k0;
      _mm256_storeu_pd(column, _mm256_permute2f128_pd(lo01, lo23, 0x20));
      _mm256_storeu_pd(column + h, _mm256_permute2f128_pd(hi01, hi23, 0x20));
      _mm256_storeu_pd(column + 2 * h, _mm256_permute2f128_pd(lo01, lo23, 0x31));
      _mm256_storeu_pd(column + 3 * h, _mm256_permute2f128_pd(hi01, hi23, 0x31));
    }
    for (arma::uword j = p4; j < p; ++j) {
      double* column = out + j * h + k0;
      column[0] = r0[j] - centre[j];
      column[1] = r1[j] - centre[j];
      column[2] = r2[j] - centre[j];
      column[3] = r3[j] - centre[j];
    }
  }
  for (arma::uword k = h4; k < h; ++k) {
    const double* row = table_t + rows[k] * stride;
    for (arma::uword j = 0; j < p; ++j) out[j * h + k] = row[j] - centre[j];
  }
}

// Four rows by four columns per step: each column's four entries loaded
// one by one (the rows lie anywhere), the 4 x 4 block transposed in
// registers and stored as four runs of a row's four columns, a quarter of
// the stores of the plain loop.
__attribute__((target("avx2"))) void copy_rows_transposed_avx2(
    const double* x, arma::uword n, arma::uword p, const arma::uword* rows,
    arma::uword count, double* out) {
  const arma::uword count4 = count - count % 4, p4 = p - p % 4;
  for (arma::uword k = 0; k < count4; k += 4) {
    const arma::uword r0 = rows[k], r1 = rows[k + 1];
    const arma::uword r2 = rows[k + 2], r3 = rows[k + 3];
    double* o0 = out + k * p;
    double* o1 = o0 + p;
    double* o2 = o1 + p;
    double* o3 = o2 + p;
    for (arma::uword j = 0; j < p4; j += 4) {
      const FourColumns xs = four_columns(x, n, j);
      // c_j = (x(r0, j), x(r1, j), x(r2, j), x(r3, j)).
      const __m256d c0 = _mm256_set_pd(xs.c0[r3], xs.c0[r2], xs.c0[r1], xs.c0[r0]);
      const __m256d c1 = _mm256_set_pd(xs.c1[r3], xs.c1[r2], xs.c1[r1], xs.c1[r0]);
      const __m256d c2 = _mm256_set_pd(xs.c2[r3], xs.c2[r2], xs.c2[r1], xs.c2[r0]);
      const __m256d c3 = _mm256_set_pd(xs.c3[r3], xs.c3[r2], xs.c3[r1], xs.c3[r0]);
      const __m256d lo01 = _mm256_unpacklo_pd(c0, c1);  // r0 j, r0 j+1, r2 j, r2 j+1
      const __m256d hi01 = _mm256_unpackhi_pd(c0, c1);  // r1 ..., r3 ...
      const __m256d lo23 = _mm256_unpacklo_pd(c2, c3);
      const __m256d hi23 = _mm256_unpackhi_pd(c2, c3);
      _mm256_storeu_pd(o0 + j, _mm256_permute2f128_pd(lo01, lo23, 0x20));
      _mm256_storeu_pd(o1 + j, _mm256_permute2f128_pd(hi01, hi23, 0x20));
      _mm256_storeu_pd(o2 + j, _mm256_permute2f128_pd(lo01, lo23, 0x31));
      _mm256_storeu_pd(o3 + j, _mm256_permute2f128_pd(hi01, hi23, 0x31));
    }
    for (arma::uword j = p4; j < p; ++j) {
      const double* column = x + j * n;
      o0[j] = column[r0];
      o1[j] = column[r1];
      o2[j] = column[r2];
      o3[j] = column[r3];
    }
  }
  copy_rows_transposed_portable(x, n, p, rows + count4, count - count4,
                                out + count4 * p);
}

#endif

using Kernel = void (*)(const double*, arma::uword, arma::uword, const double*,
                        double*);

using RowKernel = void (*)(const double*, double, arma::uword, double*);
using GatherKernel = void (*)(const double*, arma::uword, arma::uword,
                              const arma::uword*, arma::uword, const double*,
                              double*);
using SquaresKernel = void (*)(const double*, const double*, arma::uword,
                               arma::uword, arma::uword, double*);

using PairKernel = void (*)(const double*, arma::uword, arma::uword,
                            const double*, const double*, double*, double*);
using DivideKernel = void (*)(const double*, arma::uword, double, double*);
using CopyKernel = void (*)(const double*, arma::uword, arma::uword,
                            const arma::uword*, arma::uword, double*);
using RootsKernel = void (*)(const double*, const double*, const double*,
                             double, arma::uword, double*);

struct Kernels {
  Kernel times;
  Kernel transposed;
  RowKernel weighted_row;
  GatherKernel gather;
  SquaresKernel squares;
  DivideKernel divide;
  RootsKernel divide_by_roots;
  // Null: the pair's products are made one after the other.
  PairKernel times_pair;
  PairKernel transposed_pair;
  CopyKernel copy_transposed;
};

// Chosen once per process: every product of a run uses the same kernels.
const Kernels& kernels() {
  static const Kernels chosen = [] {
#ifdef KORVANE_X86_KERNELS
    if (cpu_has_avx2_fma())
      return Kernels{times_vector_avx2, transposed_times_vector_avx2,
                     add_weighted_row_avx2, gather_centred_rows_avx2,
                     add_row_squares_avx2, divide_entries_avx2,
                     divide_by_roots_above_avx2, times_two_vectors_avx2,
                     transposed_times_two_vectors_avx2,
                     copy_rows_transposed_avx2};
#endif
    return Kernels{times_vector_portable, transposed_times_vector_portable,
                   add_weighted_row_portable, gather_centred_rows_portable,
                   add_row_squares_portable_any, divide_entries_portable,
                   divide_by_roots_above_portable, nullptr, nullptr,
                   copy_rows_transposed_portable};
  }();
  return chosen;
}

}  // namespace

bool cpu_has_avx2_fma() {
#ifdef KORVANE_X86_KERNELS
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
#else
  return false;
#endif
}

bool cpu_has_avx512f() {
#ifdef KORVANE_X86_KERNELS
  // __builtin_cpu_supports() reports AVX-512 only where the system saves
  // its registers too.
  static const bool has = [] {
    __builtin_cpu_init();
    return cpu_has_avx2_fma() && __builtin_cpu_supports("avx512f");
  }();
  return has;
#else
  return false;
#endif
}

void times_vector(const arma::mat& x, const arma::vec& v, arma::vec& out) {
  if (v.n_elem != x.n_cols)
    throw std::invalid_argument("times_vector: sizes do not match");
  out.set_size(x.n_rows);
  if (x.n_rows == 0) return;
  kernels().times(x.memptr(), x.n_rows, x.n_cols, v.memptr(), out.memptr());
}

void transposed_times_vector(const arma::mat& x, const arma::vec& v,
                             arma::vec& out) {
  if (v.n_elem != x.n_rows)
    throw std::invalid_argument("transposed_times_vector: sizes do not match");
  out.set_size(x.n_cols);
  if (x.n_cols == 0) return;
  kernels().transposed(x.memptr(), x.n_rows, x.n_cols, v.memptr(),
                       out.memptr());
}

void times_two_vectors(const arma::mat& x, const arma::vec& v1,
                       const arma::vec& v2, arma::vec& out1, arma::vec& out2) {
  const PairKernel pair = kernels().times_pair;
  if (pair == nullptr || v1.n_elem != x.n_cols || v2.n_elem != x.n_cols) {
    times_vector(x, v1, out1);
    times_vector(x, v2, out2);
    return;
  }
  out1.set_size(x.n_rows);
  out2.set_size(x.n_rows);
  if (x.n_rows == 0) return;
  pair(x.memptr(), x.n_rows, x.n_cols, v1.memptr(), v2.memptr(),
       out1.memptr(), out2.memptr());
}

void transposed_times_two_vectors(const arma::mat& x, const arma::vec& v1,
                                  const arma::vec& v2, arma::vec& out1,
                                  arma::vec& out2) {
  const PairKernel pair = kernels().transposed_pair;
  if (pair == nullptr || v1.n_elem != x.n_rows || v2.n_elem != x.n_rows) {
    transposed_times_vector(x, v1, out1);
    transposed_times_vector(x, v2, out2);
    return;
  }
  out1.set_size(x.n_cols);
  out2.set_size(x.n_cols);
  if (x.n_cols == 0) return;
  pair(x.memptr(), x.n_rows, x.n_cols, v1.memptr(), v2.memptr(),
       out1.memptr(), out2.memptr());
}

void add_weighted_row(const double* row, double weight, arma::uword p,
                      double* sums) {
  kernels().weighted_row(row, weight, p, sums);
}

void copy_rows_transposed(const double* x, arma::uword n, arma::uword p,
                          const arma::uword* rows, arma::uword count,
                          double* out) {
  kernels().copy_transposed(x, n, p, rows, count, out);
}

void gather_centred_rows(const double* table_t, arma::uword stride,
                         arma::uword width, const arma::uword* rows,
                         arma::uword h, const double* centre, double* out) {
  kernels().gather(table_t, stride, width, rows, h, centre, out);
}

void add_row_squares(const double* x, const double* fitted, arma::uword h,
                     arma::uword cols, double* sums) {
  kernels().squares(x, fitted, h, h, cols, sums);
}

void add_row_squares_of_rows(const double* x, arma::uword rows,
                             arma::uword stride, arma::uword cols,
                             double* sums) {
  kernels().squares(x, nullptr, rows, stride, cols, sums);
}

void divide_entries(const double* v, arma::uword n, double d, double* out) {
  kernels().divide(v, n, d, out);
}

void divide_by_roots_above(const double* v, const double* s,
                           const double* initial, double share, arma::uword n,
                           double* out) {
  kernels().divide_by_roots(v, s, initial, share, n, out);
}

// Four columns at a time, each its own chain of sums in row order: one
// chain alone waits on every addition, four keep the adder busy. The same
// operations as one column at a time, so the same numbers on any processor.
void weighted_column_squares(const double* x, const double* weights,
                             arma::uword h, arma::uword p, double* sums) {
  arma::uword j = 0;
  for (; j + 4 <= p; j += 4) {
    const FourColumns xs = four_columns(x, h, j);
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (arma::uword i = 0; i < h; ++i) {
      const double w = weights[i];
      s0 += w * xs.c0[i] * xs.c0[i];
      s1 += w * xs.c1[i] * xs.c1[i];
      s2 += w * xs.c2[i] * xs.c2[i];
      s3 += w * xs.c3[i] * xs.c3[i];
    }
    sums[j] = s0;
    sums[j + 1] = s1;
    sums[j + 2] = s2;
    sums[j + 3] = s3;
  }
  for (; j < p; ++j) {
    const double* column = x + j * h;
    double sum = 0.0;
    for (arma::uword i = 0; i < h; ++i) sum += weights[i] * column[i] * column[i];
    sums[j] = sum;
  }
}

}  // namespace korvane
