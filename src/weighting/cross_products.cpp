#include "weighting/weighting.h"

#include "common/products.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#ifdef KORVANE_X86_KERNELS
#include <immintrin.h>

#include "weighting/wide_tile.h"
#endif

namespace korvane {

namespace {

// Register tile: 8 training rows (two 4-wide vectors) by 6 queries, twelve
// accumulators, which leaves AVX2's sixteen registers room for the two row
// loads and a broadcast.
constexpr arma::uword tile_rows = 8;
constexpr arma::uword tile_queries = 6;

// Coordinates summed per pass over a row tile: the packed tile (8 x 256
// doubles, 16 KiB) stays in the first-level cache while every query tile
// of the panel reads it.
constexpr arma::uword depth_block = 256;

// Queries per panel: the panel's packed coordinates (about 192 KiB for
// 256 coordinates) stay in the second-level cache while the tiles of a
// chunk of training rows pass them.
constexpr arma::uword panel_queries = 16 * tile_queries;

// Training rows packed at once over every coordinate: about 1 MiB (176
// rows at 700 coordinates), so that a chunk read from memory once serves
// every panel of queries from the cache, and each block of its coordinates
// (176 x 256 doubles, 352 KiB) stays in the second-level cache while every
// query tile of a panel reads it; never fewer than two tiles of rows, nor
// more than chunk_rows_max where there are few coordinates.
constexpr arma::uword chunk_bytes = arma::uword(1) << 20;
constexpr arma::uword chunk_rows_max = 2048;

// A staging tile for the sums of a tile cut by the edge of the result:
// sums[j * tile_rows + i] for row i and query j.
using TileSums = double[tile_rows * tile_queries];

// One tile's cross-products over `depth` coordinates. The sums of row i and
// query j live at sums[j * ld + i] (a column-major block of the result, or
// a staging tile with ld = tile_rows); `from_zero` starts them at zero,
// otherwise each continues from the value there. `rows` holds the tile's
// rows packed by coordinate (rows[k * 8 + i]), `queries` the tile's queries
// likewise (queries[k * 6 + j]). Each sum is taken over the coordinates in
// order, one product at a time, so that it never depends on the other rows
// or queries of the tile, nor on where its sums are kept.
void tile_portable(const double* rows, const double* queries,
                   arma::uword depth, double* sums, arma::uword ld,
                   bool from_zero);

// One product added to a running sum, fused where the target fuses it
// natively (FP_FAST_FMA: std::fma is then one instruction).
inline double add_product(double a, double b, double sum) {
#ifdef FP_FAST_FMA
  return std::fma(a, b, sum);
#else
  return sum + a * b;
#endif
}

// Rows i0 ... i0 + 3 and queries j0, j0 + 1 of a tile: eight named
// accumulators, few enough for the registers of any target.
void quarter_portable(const double* rows, const double* queries,
                      arma::uword depth, arma::uword i0, arma::uword j0,
                      double* sums, arma::uword ld, bool from_zero) {
  double* s0 = sums + j0 * ld + i0;
  double* s1 = s0 + ld;
  double c00 = 0.0, c01 = 0.0, c02 = 0.0, c03 = 0.0;
  double c10 = 0.0, c11 = 0.0, c12 = 0.0, c13 = 0.0;
  if (!from_zero) {
    c00 = s0[0]; c01 = s0[1]; c02 = s0[2]; c03 = s0[3];
    c10 = s1[0]; c11 = s1[1]; c12 = s1[2]; c13 = s1[3];
  }
  for (arma::uword k = 0; k < depth; ++k) {
    const double* a = rows + k * tile_rows + i0;
    const double b0 = queries[k * tile_queries + j0];
    const double b1 = queries[k * tile_queries + j0 + 1];
    c00 = add_product(a[0], b0, c00);
    c01 = add_product(a[1], b0, c01);
    c02 = add_product(a[2], b0, c02);
    c03 = add_product(a[3], b0, c03);
    c10 = add_product(a[0], b1, c10);
    c11 = add_product(a[1], b1, c11);
    c12 = add_product(a[2], b1, c12);
    c13 = add_product(a[3], b1, c13);
  }
  s0[0] = c00; s0[1] = c01; s0[2] = c02; s0[3] = c03;
  s1[0] = c10; s1[1] = c11; s1[2] = c12; s1[3] = c13;
}

void tile_portable(const double* rows, const double* queries,
                   arma::uword depth, double* sums, arma::uword ld,
                   bool from_zero) {
  for (arma::uword j0 = 0; j0 < tile_queries; j0 += 2)
    for (arma::uword i0 = 0; i0 < tile_rows; i0 += 4)
      quarter_portable(rows, queries, depth, i0, j0, sums, ld, from_zero);
}

#ifdef KORVANE_X86_KERNELS
// Query j's two accumulators (rows 0-3 and 4-7 of the tile) gain the rows'
// entries a0, a1 times the query's entry b.
__attribute__((target("avx2,fma"), always_inline)) inline void add_query(
    __m256d a0, __m256d a1, const double* b, __m256d& c0, __m256d& c1) {
  const __m256d bj = _mm256_broadcast_sd(b);
  c0 = _mm256_fmadd_pd(a0, bj, c0);
  c1 = _mm256_fmadd_pd(a1, bj, c1);
}

// Which way the accumulators move between the tile's sums and the
// registers: loaded before the products, stored after them.
enum class Move { load, store };

// Query j's two accumulators moved to or from the tile's sums (ld apart
// from one query to the next).
template <Move move>
__attribute__((target("avx2,fma"), always_inline)) inline void move_query(
    double* s, arma::uword ld, arma::uword j, __m256d& c0, __m256d& c1) {
  if (move == Move::load) {
    c0 = _mm256_loadu_pd(s + ld * j);
    c1 = _mm256_loadu_pd(s + ld * j + 4);
  } else {
    _mm256_storeu_pd(s + ld * j, c0);
    _mm256_storeu_pd(s + ld * j + 4, c1);
  }
}

// Every query's accumulators of the tile moved the same way. Inlined into
// the kernel, the references are the kernel's own registers.
template <Move move>
__attribute__((target("avx2,fma"), always_inline)) inline void move_queries(
    double* s, arma::uword ld, __m256d& c00, __m256d& c01, __m256d& c10,
    __m256d& c11, __m256d& c20, __m256d& c21, __m256d& c30, __m256d& c31,
    __m256d& c40, __m256d& c41, __m256d& c50, __m256d& c51) {
  move_query<move>(s, ld, 0, c00, c01);
  move_query<move>(s, ld, 1, c10, c11);
  move_query<move>(s, ld, 2, c20, c21);
  move_query<move>(s, ld, 3, c30, c31);
  move_query<move>(s, ld, 4, c40, c41);
  move_query<move>(s, ld, 5, c50, c51);
}

// The same sums with fused multiply-adds, four rows per instruction; a
// fused product-and-sum rounds once, so these sums may differ from the
// portable ones in the last bits (unless the portable build fuses too).
// The twelve accumulators are named one by one: kept in an array, they
// would live in memory, not in registers.
__attribute__((target("avx2,fma"))) void tile_avx2(const double* rows,
                                                    const double* queries,
                                                    arma::uword depth,
                                                    double* s, arma::uword ld,
                                                    bool from_zero) {
  __m256d c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51;
  if (from_zero) {
    c00 = c01 = c10 = c11 = c20 = c21 = _mm256_setzero_pd();
    c30 = c31 = c40 = c41 = c50 = c51 = _mm256_setzero_pd();
  } else {
    move_queries<Move::load>(s, ld, c00, c01, c10, c11, c20, c21, c30, c31,
                             c40, c41, c50, c51);
  }
  for (arma::uword k = 0; k < depth; ++k) {
    const double* a = rows + k * tile_rows;
    const double* b = queries + k * tile_queries;
    const __m256d a0 = _mm256_loadu_pd(a);
    const __m256d a1 = _mm256_loadu_pd(a + 4);
    add_query(a0, a1, b + 0, c00, c01);
    add_query(a0, a1, b + 1, c10, c11);
    add_query(a0, a1, b + 2, c20, c21);
    add_query(a0, a1, b + 3, c30, c31);
    add_query(a0, a1, b + 4, c40, c41);
    add_query(a0, a1, b + 5, c50, c51);
  }
  move_queries<Move::store>(s, ld, c00, c01, c10, c11, c20, c21, c30, c31,
                            c40, c41, c50, c51);
}

// Two tiles of rows side by side, eight rows per instruction, with
// tile_avx2()'s bits (wide_tile.h).
__attribute__((target("avx512f,fma"))) void tile_pair_avx512(
    const double* rows_a, const double* rows_b, const double* queries,
    arma::uword depth, double* s, arma::uword ld, bool from_zero) {
  static_assert(tile_rows == WideDoubles::lanes && tile_queries == 6,
                "a pair's tile is one AVX-512 vector of rows by 6 queries");
  tile_pair_wide<WideDoubles>(rows_a, rows_b, queries, depth, s, ld,
                              from_zero);
}

#endif

using TileKernel = void (*)(const double*, const double*, arma::uword,
                            double*, arma::uword, bool);
using TilePairKernel = void (*)(const double*, const double*, const double*,
                                arma::uword, double*, arma::uword, bool);

// The tile kernel of a call, and the pair kernel that gives two of its
// tiles' bits at once (null where the processor has no such kernel).
struct TileKernels {
  TileKernel single;
  TilePairKernel pair;
};

// Runs `tile` for rows first ... first + rows - 1 and queries
// j0 ... j0 + cols - 1 of the column-major `cross` (ld rows): straight on
// the result when the tile is whole, through a staging tile when the edge
// cuts it (whose missing rows and queries are packed as zeros and dropped).
void run_tile(TileKernel tile, const double* packed_rows,
              const double* packed_queries, arma::uword depth, double* cross,
              arma::uword ld, arma::uword first, arma::uword rows,
              arma::uword j0, arma::uword cols, bool from_zero) {
  double* out = cross + j0 * ld + first;
  if (rows == tile_rows && cols == tile_queries) {
    tile(packed_rows, packed_queries, depth, out, ld, from_zero);
    return;
  }
  TileSums sums;
  for (arma::uword j = 0; j < tile_queries; ++j)
    for (arma::uword i = 0; i < tile_rows; ++i)
      sums[j * tile_rows + i] =
          (from_zero || j >= cols || i >= rows) ? 0.0 : out[j * ld + i];
  tile(packed_rows, packed_queries, depth, sums, tile_rows, false);
  for (arma::uword j = 0; j < cols; ++j)
    std::memcpy(out + j * ld, sums + j * tile_rows, rows * sizeof(double));
}

// Row tiles a and a + 1 of a block (packed_rows: its tiles one after the
// other, `depth` coordinates each) by query tile j0: through the pair kernel
// when both row tiles and the query tile are whole, else tile by tile.
void run_tile_pair(const TileKernels& kernels, const double* packed_rows,
                   const double* packed_queries, arma::uword depth,
                   double* cross, arma::uword ld, arma::uword first,
                   arma::uword j0, arma::uword cols, bool from_zero) {
  const double* rows_b = packed_rows + depth * tile_rows;
  if (cols == tile_queries) {
    kernels.pair(packed_rows, rows_b, packed_queries, depth,
                 cross + j0 * ld + first, ld, from_zero);
    return;
  }
  run_tile(kernels.single, packed_rows, packed_queries, depth, cross, ld,
           first, tile_rows, j0, cols, from_zero);
  run_tile(kernels.single, rows_b, packed_queries, depth, cross, ld,
           first + tile_rows, tile_rows, j0, cols, from_zero);
}

TileKernels tile_kernels(CrossKernel kernel) {
#ifdef KORVANE_X86_KERNELS
  static const bool avx2 = cpu_has_avx2_fma();
  static const bool avx512 = cpu_has_avx512f();
  if (kernel != CrossKernel::portable && avx2)
    return TileKernels{tile_avx2, kernel == CrossKernel::best && avx512
                                      ? tile_pair_avx512
                                      : nullptr};
#else
  (void)kernel;
#endif
  return TileKernels{tile_portable, nullptr};
}

// The queries (columns of `queries`) packed tile by tile, coordinate by
// coordinate: tile t's coordinate k of query j at
// [(t * r + k) * 6 + j]. Missing queries of the last tile are zeros.
std::vector<double> pack_queries(const arma::mat& queries) {
  const arma::uword r = queries.n_rows, c = queries.n_cols;
  const arma::uword tiles = (c + tile_queries - 1) / tile_queries;
  std::vector<double> packed(tiles * r * tile_queries, 0.0);
  for (arma::uword j = 0; j < c; ++j) {
    const double* column = queries.colptr(j);
    double* out = packed.data() + (j / tile_queries) * r * tile_queries +
                  j % tile_queries;
    for (arma::uword k = 0; k < r; ++k) out[k * tile_queries] = column[k];
  }
  return packed;
}

// Rows first ... first + count - 1 of `train` over coordinates
// k0 ... k0 + depth - 1, packed tile by tile (8 rows each), each tile
// coordinate by coordinate: row first + 8 t + i at
// [(t * depth + k) * 8 + i]. Rows of the last tile beyond `count` are
// zeros. Each column is read down `count` contiguous rows, which the
// processor's prefetchers follow; reading 8 rows of every column per tile
// instead stalled on memory.
void pack_rows(const arma::mat& train, arma::uword first, arma::uword count,
               arma::uword k0, arma::uword depth, double* packed) {
  const arma::uword tiles = (count + tile_rows - 1) / tile_rows;
  for (arma::uword t = 0; t < tiles; ++t) {
    const arma::uword rows = std::min(tile_rows, count - t * tile_rows);
    double* out = packed + t * depth * tile_rows;
    if (rows == tile_rows) {
      // A fixed-size copy compiles to a few vector moves.
      for (arma::uword k = 0; k < depth; ++k, out += tile_rows)
        std::memcpy(out, train.colptr(k0 + k) + first + t * tile_rows,
                    tile_rows * sizeof(double));
      continue;
    }
    for (arma::uword k = 0; k < depth; ++k, out += tile_rows) {
      const double* column = train.colptr(k0 + k) + first + t * tile_rows;
      arma::uword i = 0;
      for (; i < rows; ++i) out[i] = column[i];
      for (; i < tile_rows; ++i) out[i] = 0.0;
    }
  }
}

// Rows k0 ... k0 + depth - 1 of every column of `x`, packed in tiles of
// `width` columns, each tile coordinate by coordinate: column c at
// [((c / width) * depth + k) * width + c % width]. Columns of the last tile
// beyond x's are zeros. Each column is read down contiguous rows.
void pack_columns(const arma::mat& x, arma::uword k0, arma::uword depth,
                  arma::uword width, double* packed) {
  const arma::uword p = x.n_cols;
  const arma::uword padded = (p + width - 1) / width * width;
  for (arma::uword c = 0; c < padded; ++c) {
    double* out = packed + (c / width) * depth * width + c % width;
    if (c >= p) {
      for (arma::uword k = 0; k < depth; ++k) out[k * width] = 0.0;
      continue;
    }
    const double* column = x.colptr(c) + k0;
    for (arma::uword k = 0; k < depth; ++k) out[k * width] = column[k];
  }
}

}  // namespace

void row_cross_products(const arma::mat& train, const arma::mat& queries,
                        arma::mat& cross, CrossKernel kernel) {
  const arma::uword n = train.n_rows, r = train.n_cols, c = queries.n_cols;
  // Mismatched shapes raise the error (text and class) that the matrix
  // product this replaces raised.
  arma::arma_assert_mul_size(train, queries, "matrix multiplication");
  cross.set_size(n, c);
  if (n == 0 || c == 0) return;
  if (r == 0) {
    cross.zeros();
    return;
  }
  const TileKernels tiles_of = tile_kernels(kernel);
  const std::vector<double> packed_queries = pack_queries(queries);
  // Whole pairs of row tiles per chunk, so that where the processor has
  // AVX-512 only the library's last tile can be left to the single tile.
  constexpr arma::uword pair_rows = 2 * tile_rows;
  const arma::uword chunk_rows = std::min<arma::uword>(
      chunk_rows_max,
      std::max<arma::uword>(pair_rows,
               chunk_bytes / (r * sizeof(double)) / pair_rows * pair_rows));
  const arma::uword most_tiles =
      (std::min(chunk_rows, n) + tile_rows - 1) / tile_rows;
  std::vector<double> packed_rows(most_tiles * tile_rows * r);
  const arma::uword query_tiles = (c + tile_queries - 1) / tile_queries;
  const arma::uword panel_tiles = panel_queries / tile_queries;
  double* out = cross.memptr();

  // Chunks of training rows outermost, each read from memory once and
  // packed over every coordinate, so that the training matrix streams past
  // once per call however many queries it holds; then panels of queries,
  // whose packed coordinates stay cached while the chunk's tiles pass;
  // then blocks of coordinates, each continuing every sum where the block
  // before left it, the chunk's sums staying cached between blocks.
  for (arma::uword c0 = 0; c0 < n; c0 += chunk_rows) {
    const arma::uword count = std::min(chunk_rows, n - c0);
    const arma::uword tiles = (count + tile_rows - 1) / tile_rows;
    for (arma::uword k0 = 0; k0 < r; k0 += depth_block)
      pack_rows(train, c0, count, k0, std::min(depth_block, r - k0),
                packed_rows.data() + k0 * tiles * tile_rows);
    for (arma::uword q0 = 0; q0 < query_tiles; q0 += panel_tiles) {
      const arma::uword q1 = std::min(q0 + panel_tiles, query_tiles);
      for (arma::uword k0 = 0; k0 < r; k0 += depth_block) {
        const arma::uword depth = std::min(depth_block, r - k0);
        const double* block = packed_rows.data() + k0 * tiles * tile_rows;
        for (arma::uword a = 0; a < tiles;) {
          const arma::uword first = c0 + a * tile_rows;
          const arma::uword rows = std::min(tile_rows, c0 + count - first);
          const bool pair =
              tiles_of.pair && c0 + count - first >= 2 * tile_rows;
          for (arma::uword t = q0; t < q1; ++t) {
            const arma::uword j0 = t * tile_queries;
            const double* tile_queries_of =
                packed_queries.data() + (t * r + k0) * tile_queries;
            const arma::uword cols = std::min(tile_queries, c - j0);
            if (pair)
              run_tile_pair(tiles_of, block + a * depth * tile_rows,
                            tile_queries_of, depth, out, n, first, j0, cols,
                            k0 == 0);
            else
              run_tile(tiles_of.single, block + a * depth * tile_rows,
                       tile_queries_of, depth, out, n, first, rows, j0, cols,
                       k0 == 0);
          }
          a += pair ? 2 : 1;
        }
      }
    }
  }
}

arma::mat column_cross_product(const arma::mat& x, CrossKernel kernel) {
  const arma::uword n = x.n_rows, p = x.n_cols;
  arma::mat cross(p, p, arma::fill::zeros);
  if (n == 0 || p == 0) return cross;
  const TileKernels tiles_of = tile_kernels(kernel);
  const arma::uword row_tiles = (p + tile_rows - 1) / tile_rows;
  const arma::uword query_tiles = (p + tile_queries - 1) / tile_queries;
  const arma::uword panel_tiles = panel_queries / tile_queries;
  // Only a block of rows of x is packed at a time (twice, once per tile
  // width), so the working memory stays a few MiB whatever n.
  const arma::uword max_depth = std::min(n, depth_block);
  std::vector<double> packed_rows(row_tiles * tile_rows * max_depth);
  std::vector<double> packed_queries(query_tiles * tile_queries * max_depth);

  for (arma::uword k0 = 0; k0 < n; k0 += depth_block) {
    const arma::uword depth = std::min(depth_block, n - k0);
    pack_columns(x, k0, depth, tile_rows, packed_rows.data());
    pack_columns(x, k0, depth, tile_queries, packed_queries.data());
    for (arma::uword q0 = 0; q0 < query_tiles; q0 += panel_tiles) {
      const arma::uword q1 = std::min(q0 + panel_tiles, query_tiles);
      for (arma::uword a = 0; a < row_tiles;) {
        const arma::uword first = a * tile_rows;
        const arma::uword rows = std::min(tile_rows, p - first);
        const bool pair = tiles_of.pair && p - first >= 2 * tile_rows;
        for (arma::uword t = q0; t < q1; ++t) {
          const arma::uword j0 = t * tile_queries;
          const arma::uword cols = std::min(tile_queries, p - j0);
          // The product is symmetric: a tile wholly below the diagonal
          // is the mirror of one above it (a pair whose second tile is
          // below it is computed whole, and that tile then overwritten).
          if (first >= j0 + cols) continue;
          // The result starts at zero, so every block continues its sums.
          const double* rows_of = packed_rows.data() + a * depth * tile_rows;
          const double* queries_of =
              packed_queries.data() + t * depth * tile_queries;
          if (pair)
            run_tile_pair(tiles_of, rows_of, queries_of, depth,
                          cross.memptr(), p, first, j0, cols, false);
          else
            run_tile(tiles_of.single, rows_of, queries_of, depth,
                     cross.memptr(), p, first, rows, j0, cols, false);
        }
        a += pair ? 2 : 1;
      }
    }
  }
  // Every entry on or above the diagonal came from a tile; the entries
  // below it that tiles crossing the diagonal left are overwritten too.
  for (arma::uword j = 0; j < p; ++j)
    for (arma::uword i = j + 1; i < p; ++i) cross.at(i, j) = cross.at(j, i);
  return cross;
}

}  // namespace korvane
