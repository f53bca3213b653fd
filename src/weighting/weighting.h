// Query-local weighting: similarity weights over the nearest training rows
// and the small order statistics they rely on.
#ifndef KORVANE_WEIGHTING_H
#define KORVANE_WEIGHTING_H

#include "common/settings.h"

#include <cmath>

#include <limits>
#include <vector>

namespace korvane {

// Smallest kernel value that is still stored as a weight (double epsilon).
constexpr double weight_floor = 2.220446049250313e-16;

// Turns a median absolute deviation into a consistent estimate of the
// standard deviation of normal data (1 / qnorm(0.75), rounded).
constexpr double mad_to_normal_sd = 1.4826;

// Smallest robustness weight a local row keeps, so that a row judged
// outlying by one fit stays in play for the next.
constexpr double min_robust_weight = 1e-6;

// Turns the distances from one query to the n training rows into similarity
// weights. Only the k nearest rows (1 <= k <= n) can receive weight; a
// selected row gets exp(-(d - d_min) / (kernel_width * s)), with s the
// standard deviation of the k selected distances or, when `robust` is set,
// mad_to_normal_sd times their median absolute deviation. `weights` and
// `neighbor_index` are caller-owned buffers of n entries that are
// overwritten; `weights` may alias a column of a larger matrix. Returns the
// number of rows that received a nonzero weight. Rows at exactly the same
// distance are selected lowest row number first, so which of several tied
// rows fill the last places follows from the distances alone.
arma::uword similarity_weights(const arma::vec& distances, arma::uword n,
                               arma::uword k, double kernel_width,
                               arma::vec& weights, arma::uvec& neighbor_index,
                               bool robust);

// The kernel of one query's k selected rows: their smallest distance and
// the bandwidth kernel_width * s (s as in similarity_weights). `usable` is
// false for k < 2 and for a zero or infinite spread, when every selected
// row gets weight 1.
struct KernelScale {
  double d_min = std::numeric_limits<double>::infinity();
  double bandwidth = 0.0;
  bool usable = false;
};

KernelScale kernel_scale(const double* distances, const arma::uword* rows,
                         arma::uword k, double kernel_width, bool robust);

// The min(k, n) training rows nearest to a query, nearest first, equal
// distances in row order: the order in which similarity_weights takes
// them, so that the first k' entries are the rows it selects for any
// k' <= k. One search serves every neighbour count and kernel width.
void nearest_first(const arma::vec& distances, arma::uword k,
                   std::vector<arma::uword>& order);

// The same among `rows[0 ... count - 1]` alone: when they are the rows
// nearest to the query (similarity_weights' selection of `count`
// neighbours), its first min(k, count) rows are nearest_first's.
void nearest_first_among(const arma::vec& distances, const arma::uword* rows,
                         arma::uword count, arma::uword k,
                         std::vector<arma::uword>& order);

// The similarity weights of the first k rows of `order` (from
// nearest_first), as similarity_weights gives them for k neighbours: the
// rows with a weight at or above the floor in ascending row order, and
// their weights. The spread's sums run nearest first, so a weight may
// differ from similarity_weights' in the last bits.
void prefix_weights(const arma::vec& distances,
                    const std::vector<arma::uword>& order, arma::uword k,
                    double kernel_width, bool robust, arma::uvec& row_index,
                    arma::vec& weights);

// The effective number of rows of a weighted set (Kish):
// (sum of weights)^2 / sum of squared weights.
double effective_neighbors(const arma::vec& weights);

// Median of a non-empty scratch list; reorders the list.
double median(std::vector<double>& values);

// ---- Query distances --------------------------------------------------

// Which tile kernel forms the cross-products: `best` takes the AVX2/FMA one
// where the processor has it (two of its tiles at a time, eight rows per
// instruction, where it has AVX-512 too: the same bits) and the portable
// one elsewhere; `avx2` leaves out the AVX-512 pairs and `portable` forces
// the portable kernel (for tests on machines that have them all).
enum class CrossKernel { best, avx2, portable };

// Cross-products of every row of `train` (n x r) with every column of
// `queries` (r x c), into `cross` (n x c; storage of that size is reused).
// Each entry is summed over the r coordinates in order, one product at a
// time, whatever the shapes, so a query's cross-products are the same bit
// for bit whichever queries share the call and whichever rows share its
// training matrix's tiles. The AVX2 kernel fuses each product into its sum
// (one rounding) where the portable one rounds product and sum apart unless
// the compiler targets a machine with fused multiply-adds (FP_FAST_FMA), so
// the two kernels may differ in the last bits; each is deterministic. Does
// not touch R's BLAS: its speed is the same on any BLAS.
void row_cross_products(const arma::mat& train, const arma::mat& queries,
                        arma::mat& cross,
                        CrossKernel kernel = CrossKernel::best);

// The p x p cross-product x'x of the columns of `x` (n x p), with the same
// tile kernels: each entry summed over the n rows in order, one product at
// a time. Only the tiles on and above the diagonal are computed, the rest
// mirrored, so the result is exactly symmetric. Does not touch R's BLAS.
arma::mat column_cross_product(const arma::mat& x,
                               CrossKernel kernel = CrossKernel::best);

// (x[rows, ] - 1 center') rotation, the rows centred a block at a time (no
// centred copy of x); `rows` empty: every row of x, in order. Row i's result
// depends only on row i, whichever rows share its block.
arma::mat centred_product(const arma::mat& x, const arma::uvec& rows,
                          const arma::vec& center, const arma::mat& rotation);

// Means of the columns of `values` (n x c) over each row's first
// counts(k) neighbours (`neighbours`: 0-based rows of `values`, nearest
// first; `counts` not decreasing), each summed in neighbour order: slice k
// of m x c x counts.
arma::cube neighbour_means(const arma::mat& values, const arma::umat& neighbours,
                           const arma::uvec& counts);

struct QueryThreads;

// Mean Euclidean distance from each row of `from` to its first `count`
// neighbours among the rows of `train` (0-based, nearest first), the rows
// shared out over `run.threads` threads.
arma::vec neighbour_mean_distance(const arma::mat& from, const arma::mat& train,
                                  const arma::umat& neighbours,
                                  arma::uword count, const QueryThreads& run);

// Where rows lie against a global PCA (center, rotation p x a, score
// standard deviations): their scores over the standard deviations, GH (the
// sum of those squared over `ncomp`) and SPE (the squared distance off the
// components).
struct Extrapolation {
  arma::vec gh;
  arma::vec spe;
  arma::mat standardized;
};

Extrapolation library_extrapolation(const arma::mat& x, const arma::vec& center,
                                    const arma::mat& rotation,
                                    const arma::vec& sdev, double ncomp);

// For every count a of leading columns of `scores` (n x A), the sum over
// rows and responses of |y(i, r) - y(j, r)|, j the row nearest to row i
// (squared Euclidean distance over the first a columns; ties to the lower
// row, never i itself). n x n doubles of working memory.
arma::vec nn_agreement(const arma::mat& scores, const arma::mat& y);

// Euclidean distances from row `query` of `d_query` to every row of
// `d_train`, using the precomputed row sums of squares `train_sumsq` of
// `d_train`. Non-positive squared distances (rounding, NaN) give 0.
void query_distances(const arma::mat& d_train, const arma::vec& train_sumsq,
                     const arma::mat& d_query, arma::uword query,
                     arma::vec& distances);

// One distance from a training row's sum of squares, the query's and their
// cross-product. Expanding |a - b|^2 saves one pass per training row but
// cancels for nearly coincident rows; anything not positive (including NaN)
// is a zero distance. Every distance of the routines is formed here.
inline double distance_from_cross(double train_sumsq, double query_sumsq,
                                  double cross) {
  const double e = (train_sumsq + query_sumsq) - (cross + cross);
  return e > 0.0 ? std::sqrt(e) : 0.0;
}

// The same distances from a query's precomputed cross-products with the
// training rows (`cross`, n entries) and its own sum of squares; lets a
// caller form the cross-products of several queries in one matrix product.
// `train_sumsq` and `distances` must both have n entries.
void distances_from_cross(const arma::vec& train_sumsq, const double* cross,
                          double query_sumsq, arma::vec& distances);

// ---- The nearest-row screen -------------------------------------------
//
// Distances to every training row in single precision, whose error has a
// proven bound, tell which rows can be among a query's k nearest; only those
// need the double-precision distance. The rows it keeps hold the k nearest
// as the exact distances order them (equal distances in row order), so a
// query's nearest rows and their distances are those of the full search,
// bit for bit.

// Whether this processor runs the screen's kernel (AVX2 with FMA; chosen at
// run time, no compiler flags). Elsewhere every distance is computed in
// double precision.
bool distance_screen_available();

// The centre that the screen's single-precision values are taken from: the
// mean of a few hundred rows spread evenly over `train` (r entries).
arma::vec screen_center(const arma::mat& train);

// One group's screen: `cross` (n x c) holds each training row's
// cross-product with each query, both centred on the screen's centre and
// rounded to single precision, summed in single precision over the r
// coordinates in order (each entry independent of the other rows and
// queries); `train_centred_sq` (n) and `query_centred_sq` (c) the centred
// rows' and queries' sums of squares in double precision.
struct ScreenedProducts {
  arma::fmat cross;
  arma::vec train_centred_sq;
  arma::rowvec query_centred_sq;
  // Each row's part of the bounds (screen_row_bounds()).
  arma::vec lower_base;
  arma::vec upper_base;
  // The queries centred and rounded, in the kernel's layout.
  std::vector<float> packed_queries;
};

// Fills `out` for the training rows `train` (n x r) and the queries (columns
// of `queries`, r x c), centred on `center`. Needs distance_screen_available().
// `kernel`: `best` runs two AVX2 tiles at once where the processor has
// AVX-512 (the same sums); anything else runs the AVX2 tiles alone.
void screened_cross_products(const arma::mat& train, const arma::vec& center,
                             const arma::mat& queries, ScreenedProducts& out,
                             CrossKernel kernel = CrossKernel::best);

// The same in two steps, so that several threads can share one pass over
// the library: begin_screened_products() sizes `out` for n training rows
// and packs the queries (and their centred sums of squares); then
// screened_cross_rows() fills training rows first ... end - 1, reading
// only those rows and writing only their entries. Every entry is the one
// screened_cross_products() makes, whatever the blocks of rows; blocks
// that start at multiples of screen_chunk_rows(r) pack the rows in the
// same chunks as one pass does.
void begin_screened_products(arma::uword n, const arma::vec& center,
                             const arma::mat& queries, ScreenedProducts& out);
void screened_cross_rows(const arma::mat& train, const arma::vec& center,
                         arma::uword first, arma::uword end,
                         ScreenedProducts& out,
                         CrossKernel kernel = CrossKernel::best);
arma::uword screen_chunk_rows(arma::uword r);

// A bound on how far a screened squared distance (A + B - 2 s, from a
// ScreenedProducts entry) lies from the squared distance the routines
// compute in double precision (distances_from_cross's, before its square
// root), for a training row of centred and plain sums of squares A and S
// against a query of B and Q over r coordinates:
// centred * (A + B) + plain * (S + Q) + constant. Infinite where no bound
// holds.
struct ScreenAllowance {
  double centred = 0.0, plain = 0.0, constant = 0.0;
};
ScreenAllowance screen_allowance(arma::uword r);

// Each training row's share of its bounds, A -/+ (centred * A + plain * S),
// into `screened` (lower_base, upper_base); `train_sumsq` holds each row's S.
void screen_row_bounds(const ScreenAllowance& allowance,
                       const arma::vec& train_sumsq, ScreenedProducts& screened);

// The training rows, ascending, that can be among the k nearest to query
// `query` of `screened` (its plain sum of squares `query_sumsq`; the row
// bounds made): every row whose lower bound does not lie beyond the k-th
// smallest upper bound (with a margin that keeps square roots apart), and
// every row whose bounds are not finite.
void screen_candidates(const ScreenedProducts& screened, arma::uword query,
                       const ScreenAllowance& allowance, double query_sumsq,
                       arma::uword k, std::vector<arma::uword>& candidates);

// The exact cross-products of one query (r entries) with the screen's
// candidate rows, held one per row of `rows` (count x r) or each as r
// contiguous values at rows[i]: each entry the full search's
// (row_cross_products') bit for bit, a chain of fused multiply-adds from
// zero in coordinate order, as its AVX2 tile sums, which it uses wherever
// the screen runs. Needs distance_screen_available().
void screened_exact_cross(const arma::mat& rows, const arma::vec& query,
                          arma::vec& cross);
void screened_exact_cross(const std::vector<const double*>& rows,
                          const arma::vec& query, arma::vec& cross);

// Rows of a distance space that repeat an earlier row exactly. Such rows are
// at the same distance from every query, but the distances come from matrix
// products whose rounding depends on a row's position and on how many
// queries share the product, so computed distances of equal rows can differ
// in the last bit, and then which of them is nearest would depend on the
// other queries of the call.
struct RepeatedRows {
  arma::uvec rows;   // rows equal to a lower-numbered row, ascending
  arma::uvec first;  // for each of them, the lowest-numbered row it equals
};

// Finds the repeated rows of `d_train` by value (0 equals -0; a row holding a
// NaN equals no row). Sorts the row numbers once by their sums of squares,
// comparing rows' values only where two sums tie. `row_sumsq` holds the row
// sums of squares of d_train (as arma::sum(arma::square(d_train), 1) gives
// them, which the distances need anyway), each row summed in one fixed
// order, so equal rows have equal sums; a row holds a NaN exactly where its
// sum is NaN (squares are never negative, so no other sum is), so the rows
// need no scan of their own for NaNs.
RepeatedRows repeated_rows(const arma::mat& d_train, const arma::vec& row_sumsq);

// Gives every repeated row the distance of the first row it equals; costs
// one copy per repeated row. `distances` has one entry per row of the
// matrix `repeated` was found in.
void share_repeated_distances(const RepeatedRows& repeated,
                              arma::vec& distances);

// ---- Robust location and scale ----------------------------------------

// Positions of `values` in ascending order, ties kept in position order.
// Throws std::logic_error on a NaN, which has no place in the order.
arma::uvec stable_order(const arma::vec& values);

double weighted_median(const arma::vec& values, const arma::vec& weights);
double robust_scale(const arma::vec& values, const arma::vec& weights);
arma::vec spatial_median(const arma::mat& x, const arma::vec& weights);

// ---- Robust weight functions ------------------------------------------

double fair_weight(double z, double c);
double hampel_weight(double r, double t1, double t2, double t3);
arma::vec chi_cutoffs(const arma::vec& probs, double df);

// Robustness weights of the rows from their standardized residuals; the
// Hampel methods take their three cut-offs from `hampel_cutoffs`
// (FitSettings::residual_cutoffs).
arma::vec residual_weights(const arma::mat& residuals, const arma::vec& weights,
                           RobustMethod robust_method, double fair_constant,
                           const arma::vec& hampel_cutoffs);

// ---- Local training sets -----------------------------------------------

// One query's weighted local training set.
struct LocalSet {
  arma::uvec row_index;       // training rows with positive weight, ascending
  arma::vec weights;          // their similarity weights
  arma::mat x_centered;       // h x p
  arma::mat y_centered;       // h x q
  arma::rowvec y_center;      // 1 x q
  arma::vec query_centered;   // p
  arma::vec robust_weights;   // h, or empty without a robust method
  arma::uword max_comp = 0;   // min(h - 1, settings max_comp, p)
  double min_distance = 0.0;  // nearest distance over all training rows
};

// Fills every field of `local` for one query; a record reused from an
// earlier query keeps only the storage of its matrices.
void prepare_local_set(LocalSet& local, const arma::mat& x_train,
                       const arma::mat& y_train, const arma::vec& distances,
                       const arma::vec& query_row, const FitSettings& settings,
                       arma::uvec& neighbor_index, arma::vec& similarity);

// The same, with `x_train_t` the transpose of x_train (p x n) to gather the
// local rows from, or an empty matrix to gather from x_train itself. A
// training row is contiguous in the transpose, so a few selected rows of a
// large training set cost a few cache lines each instead of one per entry.
void prepare_local_set(LocalSet& local, const arma::mat& x_train,
                       const arma::mat& x_train_t, const arma::mat& y_train,
                       const arma::vec& distances, const arma::vec& query_row,
                       const FitSettings& settings, arma::uvec& neighbor_index,
                       arma::vec& similarity);

// The selection half of prepare_local_set: the similarity weights of every
// row (`similarity`, with `neighbor_index` as similarity_weights leaves it),
// then `local.row_index`, `local.weights` and `local.min_distance`.
void select_local_rows(LocalSet& local, const arma::vec& distances,
                       arma::uword n, const FitSettings& settings,
                       arma::uvec& neighbor_index, arma::vec& similarity);

// The rest of a local set once its rows are chosen: `local.row_index`
// (ascending), `local.weights` and `local.min_distance` set by the caller;
// fills the other fields as prepare_local_set does.
void complete_local_set(LocalSet& local, const arma::mat& x_train,
                        const arma::mat& x_train_t, const arma::mat& y_train,
                        const arma::vec& query_row,
                        const FitSettings& settings);

// The same, gathering the local rows' predictors from `row_table`, which
// holds rows of x_train one per column (p x u): local row k, training row
// local.row_index(k), is column table_columns(k); an empty `row_table`
// gathers from x_train itself. Gives the same numbers bit for bit as
// gathering from x_train or its transpose.
void complete_local_set(LocalSet& local, const arma::mat& x_train,
                        const arma::mat& row_table,
                        const arma::uvec& table_columns,
                        const arma::mat& y_train, const arma::vec& query_row,
                        const FitSettings& settings);

// Rows `rows` of x_train, in that order, into `gathered` (rows x p; its
// storage is reused), column by column, the next column's entries
// prefetched.
void gather_rows(const arma::mat& x_train, const std::vector<arma::uword>& rows,
                 arma::mat& gathered);

// Rows `rows` of x_train (ascending, distinct), copied one per column into
// `table` (p x rows; its storage is reused), a block of rows at a time so
// that each read of a column of x_train serves the block's nearby rows.
void copy_rows_to_table(const arma::mat& x_train,
                        const std::vector<arma::uword>& rows,
                        arma::mat& table);

}  // namespace korvane

#endif
