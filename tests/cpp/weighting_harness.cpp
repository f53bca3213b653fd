// Test-only entry points into the weighting helpers, the distance
// cross-products, the search for repeated distance rows and the basic
// routine's block-size rule, compiled with Rcpp::sourceCpp against the
// package sources.
// [[Rcpp::depends(RcppArmadillo)]]
#include "common/arma.h"

#include "binding/hooks.cpp"
#include "common/interrupts.cpp"
#include "common/team.cpp"
#include "common/products.cpp"
#include "pls/kernel.cpp"

#include "weighting/cross_products.cpp"
#include "weighting/distance_screen.cpp"
#include "weighting/distances.cpp"
#include "weighting/similarity.cpp"
#include "weighting/robust.cpp"
#include "weighting/local_set.cpp"
#include "routines/query_loop.cpp"
#include "routines/predict.cpp"
#include "routines/predict_block.cpp"
#include "routines/fit_options.cpp"
#include "routines/validate.cpp"

namespace {

korvane::CrossKernel cross_kernel(const std::string& name) {
  if (name == "best") return korvane::CrossKernel::best;
  if (name == "avx2") return korvane::CrossKernel::avx2;
  if (name == "portable") return korvane::CrossKernel::portable;
  Rcpp::stop("unknown kernel: " + name);
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List harness_similarity_weights(const arma::vec& distances, int k,
                                      double kernel_width, bool robust) {
  const arma::uword n = distances.n_elem;
  arma::vec weights(n);
  weights.fill(-1.0);  // must be fully overwritten
  arma::uvec neighbor_index(n);
  const arma::uword count = korvane::similarity_weights(
      distances, n, k, kernel_width, weights, neighbor_index, robust);
  return Rcpp::List::create(Rcpp::Named("weights") = Rcpp::NumericVector(weights.begin(), weights.end()),
                            Rcpp::Named("count") = static_cast<double>(count),
                            Rcpp::Named("index") = Rcpp::NumericVector(neighbor_index.begin(), neighbor_index.end()));
}

// [[Rcpp::export]]
arma::mat harness_cross_products(const arma::mat& train,
                                 const arma::mat& queries,
                                 std::string kernel) {
  arma::mat cross;
  korvane::row_cross_products(train, queries, cross, cross_kernel(kernel));
  return cross;
}

// [[Rcpp::export]]
arma::mat harness_column_cross_product(const arma::mat& x, std::string kernel) {
  return korvane::column_cross_product(x, cross_kernel(kernel));
}

// The screen's single-precision products of the queries (rows of
// `queries`) with the rows of `train`, and the rows' centred sums of
// squares, by the "best" tiles or the "avx2" tiles alone, with the library
// passed in blocks of `block_rows` rows (0: one pass). NULL where the
// processor has no screen.
// [[Rcpp::export]]
SEXP harness_screen_products(const arma::mat& train, const arma::mat& queries,
                             std::string kernel, int block_rows) {
  if (!korvane::distance_screen_available()) return R_NilValue;
  const arma::vec center = korvane::screen_center(train);
  korvane::ScreenedProducts screened;
  korvane::begin_screened_products(train.n_rows, center, queries.t(),
                                   screened);
  const arma::uword n = train.n_rows;
  const arma::uword step = block_rows > 0 ? block_rows : std::max<arma::uword>(n, 1);
  for (arma::uword first = 0; first < n; first += step)
    korvane::screened_cross_rows(train, center, first,
                                 std::min(n, first + step), screened,
                                 cross_kernel(kernel));
  return Rcpp::List::create(
      Rcpp::Named("cross") = arma::conv_to<arma::mat>::from(screened.cross),
      Rcpp::Named("train_centred_sq") = screened.train_centred_sq);
}

// Row sums of the squares of x, or of x - fitted when `fitted` has x's
// shape (the local fits' kernel, AVX2 where the processor has it).
// [[Rcpp::export]]
arma::vec harness_row_squares(const arma::mat& x, const arma::mat& fitted) {
  arma::vec sums(x.n_rows, arma::fill::zeros);
  const bool residual = fitted.n_rows == x.n_rows && fitted.n_cols == x.n_cols;
  korvane::add_row_squares(x.memptr(), residual ? fitted.memptr() : nullptr,
                           x.n_rows, x.n_cols, sums.memptr());
  return sums;
}

// Rows `rows` (counted from 1) of x copied row by row, as the group tables
// hold them: one column of the result per row.
// [[Rcpp::export]]
arma::mat harness_copy_rows_transposed(const arma::mat& x,
                                       const std::vector<double>& rows) {
  std::vector<arma::uword> index(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k)
    index[k] = static_cast<arma::uword>(rows[k]) - 1;
  arma::mat out(x.n_cols, index.size());
  korvane::copy_rows_transposed(x.memptr(), x.n_rows, x.n_cols, index.data(),
                                index.size(), out.memptr());
  return out;
}

// Whether this build's portable kernel fuses its products into its sums.
// [[Rcpp::export]]
bool harness_portable_fuses() {
#ifdef FP_FAST_FMA
  return true;
#else
  return false;
#endif
}

// [[Rcpp::export]]
double harness_median(std::vector<double> values) {
  return korvane::median(values);
}

// [[Rcpp::export]]
double harness_block_size(double n, double p, double q, double r, double n_comp) {
  return korvane::predict_block_size(n, p, q, r, n_comp);
}

// [[Rcpp::export]]
double harness_query_group_size() { return korvane::query_group_size; }

// Row numbers counted from 1, as R counts them.
// [[Rcpp::export]]
Rcpp::List harness_repeated_rows(const arma::mat& d) {
  const korvane::RepeatedRows repeated =
      korvane::repeated_rows(d, arma::sum(arma::square(d), 1));
  const arma::vec rows = arma::conv_to<arma::vec>::from(repeated.rows) + 1.0;
  const arma::vec first = arma::conv_to<arma::vec>::from(repeated.first) + 1.0;
  return Rcpp::List::create(
      Rcpp::Named("rows") = Rcpp::NumericVector(rows.begin(), rows.end()),
      Rcpp::Named("first") = Rcpp::NumericVector(first.begin(), first.end()));
}

// The nearest-row screen of the queries (rows of `queries`) against `train`
// for k nearest rows: each query's candidates, and its k nearest rows by
// the full search's double-precision distances with every row tied with
// the k-th, all counted from 1. NULL where the processor has no screen.
// [[Rcpp::export]]
SEXP harness_screen(const arma::mat& train, const arma::mat& queries, int k) {
  if (!korvane::distance_screen_available()) return R_NilValue;
  const arma::uword r = train.n_cols, m = queries.n_rows;
  const arma::mat columns = queries.t();
  const arma::vec sumsq = arma::sum(arma::square(train), 1);
  const arma::rowvec query_sumsq = arma::sum(arma::square(columns), 0);
  korvane::ScreenedProducts screened;
  korvane::screened_cross_products(train, korvane::screen_center(train),
                                   columns, screened);
  const korvane::ScreenAllowance allowance = korvane::screen_allowance(r);
  korvane::screen_row_bounds(allowance, sumsq, screened);
  arma::mat cross;
  korvane::row_cross_products(train, columns, cross);
  Rcpp::List candidates(m), nearest(m);
  std::vector<arma::uword> kept;
  arma::vec distances(train.n_rows);
  for (arma::uword j = 0; j < m; ++j) {
    korvane::screen_candidates(screened, j, allowance, query_sumsq[j], k,
                               kept);
    candidates[j] = Rcpp::NumericVector(kept.begin(), kept.end()) + 1.0;
    korvane::distances_from_cross(sumsq, cross.colptr(j), query_sumsq[j],
                                  distances);
    const arma::vec sorted = arma::sort(distances);
    const double kth = sorted(k - 1);
    const arma::uvec within = arma::find(distances <= kth);
    nearest[j] = Rcpp::NumericVector(within.begin(), within.end()) + 1.0;
  }
  return Rcpp::List::create(Rcpp::Named("candidates") = candidates,
                            Rcpp::Named("nearest") = nearest);
}
