// Two register tiles of the distance kernels in one, where the processor
// has AVX-512: the double-precision tiles of the distances
// (cross_products.cpp) and the single-precision tiles of the nearest-row
// screen (distance_screen.cpp) hold one AVX-512 vector of rows each (8
// doubles, 16 floats), so a pair of them by the same 6 queries is twelve
// accumulators of that vector. Each sum is the chain of fused
// multiply-adds in coordinate order that the AVX2 tile sums, so a pair
// gives its two tiles' bits. Included only under KORVANE_X86_KERNELS.
#ifndef KORVANE_WEIGHTING_WIDE_TILE_H
#define KORVANE_WEIGHTING_WIDE_TILE_H

#include "common/arma.h"

#include <immintrin.h>

namespace korvane {

// The vector operations of one element type, for tile_pair_wide().
struct WideDoubles {
  using Scalar = double;
  using Vector = __m512d;
  static constexpr arma::uword lanes = 8;
  __attribute__((target("avx512f,fma"), always_inline)) static Vector zero() {
    return _mm512_setzero_pd();
  }
  __attribute__((target("avx512f,fma"), always_inline)) static Vector load(
      const Scalar* p) {
    return _mm512_loadu_pd(p);
  }
  __attribute__((target("avx512f,fma"), always_inline)) static void store(
      Scalar* p, Vector v) {
    _mm512_storeu_pd(p, v);
  }
  __attribute__((target("avx512f,fma"), always_inline)) static Vector fmadd(
      Vector a, Scalar b, Vector c) {
    return _mm512_fmadd_pd(a, _mm512_set1_pd(b), c);
  }
};

struct WideFloats {
  using Scalar = float;
  using Vector = __m512;
  static constexpr arma::uword lanes = 16;
  __attribute__((target("avx512f,fma"), always_inline)) static Vector zero() {
    return _mm512_setzero_ps();
  }
  __attribute__((target("avx512f,fma"), always_inline)) static Vector load(
      const Scalar* p) {
    return _mm512_loadu_ps(p);
  }
  __attribute__((target("avx512f,fma"), always_inline)) static void store(
      Scalar* p, Vector v) {
    _mm512_storeu_ps(p, v);
  }
  __attribute__((target("avx512f,fma"), always_inline)) static Vector fmadd(
      Vector a, Scalar b, Vector c) {
    return _mm512_fmadd_ps(a, _mm512_set1_ps(b), c);
  }
};

// Query j's two accumulators (rows_a's and rows_b's) gain the rows'
// entries a0, a1 times the query's entry b.
template <typename Wide>
__attribute__((target("avx512f,fma"), always_inline)) inline void
add_query_wide(typename Wide::Vector a0, typename Wide::Vector a1,
               const typename Wide::Scalar* b, typename Wide::Vector& c0,
               typename Wide::Vector& c1) {
  c0 = Wide::fmadd(a0, *b, c0);
  c1 = Wide::fmadd(a1, *b, c1);
}

// Row tiles rows_a and rows_b (Wide::lanes rows each, packed coordinate by
// coordinate: rows[k * lanes + i]) by 6 queries (queries[k * 6 + j]) over
// `depth` coordinates: the sums of row i of the pair (rows_a's, then
// rows_b's) and query j at s[j * ld + i], from zero or continuing the value
// there. The twelve accumulators are named one by one, as the AVX2 tiles
// name theirs, so that they stay in registers.
template <typename Wide>
__attribute__((target("avx512f,fma"))) void tile_pair_wide(
    const typename Wide::Scalar* rows_a, const typename Wide::Scalar* rows_b,
    const typename Wide::Scalar* queries, arma::uword depth,
    typename Wide::Scalar* s, arma::uword ld, bool from_zero) {
  using Vector = typename Wide::Vector;
  constexpr arma::uword w = Wide::lanes;
  constexpr arma::uword queries_per_tile = 6;
  Vector c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51;
  if (from_zero) {
    c00 = c01 = c10 = c11 = c20 = c21 = Wide::zero();
    c30 = c31 = c40 = c41 = c50 = c51 = Wide::zero();
  } else {
    c00 = Wide::load(s);           c01 = Wide::load(s + w);
    c10 = Wide::load(s + ld);      c11 = Wide::load(s + ld + w);
    c20 = Wide::load(s + 2 * ld);  c21 = Wide::load(s + 2 * ld + w);
    c30 = Wide::load(s + 3 * ld);  c31 = Wide::load(s + 3 * ld + w);
    c40 = Wide::load(s + 4 * ld);  c41 = Wide::load(s + 4 * ld + w);
    c50 = Wide::load(s + 5 * ld);  c51 = Wide::load(s + 5 * ld + w);
  }
  for (arma::uword k = 0; k < depth; ++k) {
    const typename Wide::Scalar* b = queries + k * queries_per_tile;
    const Vector a0 = Wide::load(rows_a + k * w);
    const Vector a1 = Wide::load(rows_b + k * w);
    add_query_wide<Wide>(a0, a1, b + 0, c00, c01);
    add_query_wide<Wide>(a0, a1, b + 1, c10, c11);
    add_query_wide<Wide>(a0, a1, b + 2, c20, c21);
    add_query_wide<Wide>(a0, a1, b + 3, c30, c31);
    add_query_wide<Wide>(a0, a1, b + 4, c40, c41);
    add_query_wide<Wide>(a0, a1, b + 5, c50, c51);
  }
  Wide::store(s, c00);           Wide::store(s + w, c01);
  Wide::store(s + ld, c10);      Wide::store(s + ld + w, c11);
  Wide::store(s + 2 * ld, c20);  Wide::store(s + 2 * ld + w, c21);
  Wide::store(s + 3 * ld, c30);  Wide::store(s + 3 * ld + w, c31);
  Wide::store(s + 4 * ld, c40);  Wide::store(s + 4 * ld + w, c41);
  Wide::store(s + 5 * ld, c50);  Wide::store(s + 5 * ld + w, c51);
}

}  // namespace korvane

#endif
