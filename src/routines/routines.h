// The entry computations behind the registered routines, and what belongs
// to them alone (the basic routine's batched PLS).
#ifndef KORVANE_ROUTINES_H
#define KORVANE_ROUTINES_H

#include "binding/threads.h"

#include "pls/pls.h"
#include "routines/settings.h"
#include "weighting/weighting.h"

namespace korvane {

// Basic routine: similarity-weighted PLS over all training rows, fitted for
// blocks of queries at once. Returns an m x q x max(1, n_comp) cube whose
// slice a holds the predictions with a + 1 components.
arma::cube korvane_predict_cpp(const arma::mat& x_train,
                               const arma::mat& y_train,
                               const arma::mat& x_query,
                               const arma::mat& d_train,
                               const arma::mat& d_query, int n_comp,
                               double kernel_width, int n_neighbors,
                               double tol);

// General routine: one similarity-weighted local PLS model per query, on
// the rows with positive weight, with optional sparse directions and robust
// reweighting. Returns an m x q x max(comp_list) cube, NaN where nothing was
// predicted; slice a holds the predictions with a + 1 components.
arma::cube korvane_general_cpp(const arma::mat& x_train,
                               const arma::mat& y_train,
                               const arma::mat& x_query,
                               const arma::mat& d_train,
                               const arma::mat& d_query,
                               const arma::Col<unsigned int>& comp_list,
                               double kernel_width, int n_neighbors,
                               double sparsity, int robust_method,
                               double fair_constant,
                               const arma::vec& hampel_probs, int max_iter,
                               bool mean_center, double tol);

// Local routine: one model per query with the largest admissible number of
// components, returned with its coefficients, variable importance, selected
// predictors, reliability statistics and accumulated weight sums as the
// named list "pred", "coef", "vip", "selected", "reliability", "omega_sum",
// "omega_robust_sum", "selected_comp", "comp_count".
Rcpp::List korvane_local_cpp(const arma::mat& x_train, const arma::mat& y_train,
                             const arma::mat& x_query, const arma::mat& d_train,
                             const arma::mat& d_query, int n_comp,
                             double kernel_width, int n_neighbors,
                             double sparsity, int robust_method,
                             double fair_constant, const arma::vec& hampel_probs,
                             int max_iter, bool mean_center, double tol,
                             double conf_level);

// Per-count statistics routine: for every query, the local set and model
// of the general routine, and for each count a = comp_min ... comp_max the
// prediction (as the general routine gives it), the weighted root mean
// square of the local training rows' response residuals with a components
// (weights: the final fit weights) and the Euclidean norm of the regression
// coefficients B_a. Returns the named list "pred", "resid_size",
// "coef_norm" of m x q x (comp_max - comp_min + 1) cubes; slice s holds
// count comp_min + s; and "query_resid", m x (comp_max - comp_min + 1):
// the root mean square of the query's centred predictors left unexplained
// by the model's first a components. Counts beyond a query's model repeat
// its last one.
Rcpp::List korvane_count_stats_cpp(
    const arma::mat& x_train, const arma::mat& y_train,
    const arma::mat& x_query, const arma::mat& d_train,
    const arma::mat& d_query, int comp_min, int comp_max, double kernel_width,
    int n_neighbors, double sparsity, int robust_method, double fair_constant,
    const arma::vec& hampel_probs, int max_iter, bool mean_center,
    double tol);

// The same four computations with their query loop on up to `threads`
// threads (see run_query_tasks) and the progress callback told of finished
// queries; BLAS is not touched here (the .Call wrappers pin it). Results do
// not depend on `threads`: every query and block is computed by the same
// code on the same operands, and the local routine's sums over queries are
// added in query order. With threads = 1 these are the routines above.
// The general, local and per-count ones also take `pls_method`, the code
// of the local fits' direction rule (0 ordinary, 1 modified PLS; see
// PlsMethod); 0 gives the routines above.
arma::cube korvane_predict_threaded(const arma::mat& x_train,
                                    const arma::mat& y_train,
                                    const arma::mat& x_query,
                                    const arma::mat& d_train,
                                    const arma::mat& d_query, int n_comp,
                                    double kernel_width, int n_neighbors,
                                    double tol, int threads,
                                    const ProgressCallback& progress);

arma::cube korvane_general_threaded(
    const arma::mat& x_train, const arma::mat& y_train,
    const arma::mat& x_query, const arma::mat& d_train,
    const arma::mat& d_query, const arma::Col<unsigned int>& comp_list,
    double kernel_width, int n_neighbors, double sparsity, int robust_method,
    double fair_constant, const arma::vec& hampel_probs, int max_iter,
    bool mean_center, double tol, int threads,
    const ProgressCallback& progress, int pls_method = 0);

Rcpp::List korvane_local_threaded(
    const arma::mat& x_train, const arma::mat& y_train,
    const arma::mat& x_query, const arma::mat& d_train,
    const arma::mat& d_query, int n_comp, double kernel_width,
    int n_neighbors, double sparsity, int robust_method, double fair_constant,
    const arma::vec& hampel_probs, int max_iter, bool mean_center, double tol,
    double conf_level, int threads, const ProgressCallback& progress,
    int pls_method = 0);

Rcpp::List korvane_count_stats_threaded(
    const arma::mat& x_train, const arma::mat& y_train,
    const arma::mat& x_query, const arma::mat& d_train,
    const arma::mat& d_query, int comp_min, int comp_max, double kernel_width,
    int n_neighbors, double sparsity, int robust_method, double fair_constant,
    const arma::vec& hampel_probs, int max_iter, bool mean_center, double tol,
    int threads, const ProgressCallback& progress, int pls_method = 0);

// Each query's nearest training rows as the general and local routines
// choose them: the min(n_neighbors, n) rows nearest in the distance space
// (0-based, nearest first, equal distances in row order), their distances
// and their similarity weights (0 below the weight floor), each an m x k
// matrix. `robust` selects the robust spread of the kernel, as any robust
// method does in the routines.
struct NeighborTable {
  arma::umat index;
  arma::mat distance;
  arma::mat weight;
};

NeighborTable query_neighbors(const arma::mat& d_train,
                              const arma::mat& d_query, int n_neighbors,
                              double kernel_width, bool robust);

// Queries per interrupt poll in the general and local routines; their
// distance cross-products are also formed this many queries at a time.
constexpr arma::uword query_group_size = 16;

// What every query of a general or local call reads on the training side:
// built once per call and shared, read-only, by every thread of the call.
struct TrainingTables {
  arma::vec train_sumsq;      // row sums of squares of d_train
  RepeatedRows repeated;      // rows of d_train equal to an earlier row
  // Transpose of x_train (p x n) when the call's `n_queries` gather enough
  // rows to pay for it and local sets are small against n, else empty: see
  // transposed_rows_pay_off().
  arma::mat x_train_t;
};

TrainingTables make_training_tables(const arma::mat& x_train,
                                    const arma::mat& d_train,
                                    arma::uword n_queries,
                                    const FitSettings& settings);

// Work buffers of one thread's queries, allocated once per call and thread
// and reused by every query it runs.
struct QueryBuffers {
  arma::vec distances;        // n
  arma::uvec neighbor_index;  // n
  arma::vec similarity;       // n: the current query's similarity weights
  arma::vec query_row;        // p: the current query's predictor row
  // Cross-products of d_train with the current group's d_query rows
  // (n x group size) and those rows' sums of squares.
  arma::mat group_rows;       // r x group size: the group's d_query rows
  arma::mat group_cross;
  arma::rowvec group_sumsq;
  arma::uword group_start = 0;
  arma::uword group_count = 0;  // queries of the group with cross-products
};

QueryBuffers make_query_buffers(arma::uword n);

// Cross-products of d_train with d_query rows start ... end - 1 in one
// matrix product. Rows that d_query lacks, or rows of the wrong width, are
// left to the per-query path, which raises their errors.
void prepare_query_group(QueryBuffers& buffers, const arma::mat& d_train,
                         const arma::mat& d_query, arma::uword start,
                         arma::uword end);

// At the first query of every group of query_group_size queries: a poll
// for a user interrupt and the group's distance cross-products. Then the
// distances from query i to every training row (from the group's
// cross-products when it has them; equal rows of d_train share one
// distance) and that query's local training set, written over `local`. The
// routines keep one LocalSet per thread so that its h x p matrices reuse
// their storage from query to query. Groups start at multiples of
// query_group_size from the call's first query whichever thread runs them,
// so a query's distances do not depend on the threads.
void local_set_for_query(const TrainingTables& tables, QueryBuffers& buffers,
                         LocalSet& local, const arma::mat& x_train,
                         const arma::mat& y_train, const arma::mat& x_query,
                         const arma::mat& d_train, const arma::mat& d_query,
                         arma::uword query, const FitSettings& settings);

// One thread's records for the general, local and per-count routines: its
// buffers and the local set and model that every query it runs overwrites.
struct QueryWorkspace {
  QueryBuffers buffers;
  LocalSet local;
  QueryModel model;
};

// Queries first ... last - 1 of query task `task` (query_group_size queries
// per task, the last task possibly fewer).
arma::uword task_first_query(arma::uword task);
arma::uword task_end_query(arma::uword task, arma::uword m);

// Number of queries per block of the basic routine: keeps one block's
// working storage near 2^24 doubles, between 1 and 256 queries.
arma::uword predict_block_size(arma::uword n, arma::uword p, arma::uword q,
                               arma::uword r, arma::uword n_comp);

// Asks the kernel to back the whole 2 MiB pages among the `n_elem` doubles
// at `memory` with huge pages; called on fresh storage before anything
// touches it. A thread's largest buffers take megabytes and are mapped
// afresh on every call: faulting them in 4 KiB at a time cost worker
// threads a fifth of their time, and their 4 KiB pages miss the TLB on
// every pass. Only advice: where the kernel has no huge pages (or the
// platform no such advice) nothing changes.
void prefer_huge_pages(double* memory, arma::uword n_elem);

// Sizes a thread's local set for the largest one a query can have (its
// n_neighbors rows of p predictors) on storage that prefers huge pages;
// smaller local sets reuse it.
void reserve_local_set(LocalSet& local, arma::uword n, arma::uword p,
                       const FitSettings& settings);

// Uninitialised storage for one of a block's n x c (or p x c) products,
// backed by huge pages where the kernel offers them: blocks are mapped
// afresh on every call, and their pages faulted in 4 KiB at a time cost
// the worker threads much system time.
arma::mat block_matrix(arma::uword n_rows, arma::uword n_cols);

// Batched kernel PLS for one block of c queries. Column i of `w` holds query
// i's similarity weights over the n training rows and column i of
// `query_block` its predictor row; fills result(start + i, j, a) for every
// query i, response j and slice a.
void predict_block(const arma::mat& x_train, const arma::mat& x_train_t,
                   const arma::mat& y_train_t, const arma::mat& y_train,
                   const arma::vec& x_train_sumsq, const arma::mat& w,
                   const arma::uvec& comp_cap, const arma::mat& query_block,
                   arma::uword n_comp, double tol, arma::cube& result,
                   arma::uword start);

}  // namespace korvane

#endif
