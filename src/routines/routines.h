// The entry computations behind the registered routines, and what belongs
// to them alone (the basic routine's batched PLS).
#ifndef KORVANE_ROUTINES_H
#define KORVANE_ROUTINES_H

#include "common/runtime.h"

#include "pls/pls.h"
#include "routines/fit_options.h"
#include "weighting/weighting.h"

#include <memory>

namespace korvane {

// ---- The routines' arguments ------------------------------------------------
//
// Each routine's arguments, in the order of its registered routine, as one
// record of const references and values. The binding converts a call's R
// arguments into the record once (src/binding/entries.cpp); the plain
// routine and its threaded twin read the same record.

// The five matrices every routine starts with.
struct RoutineData {
  const arma::mat& x_train;  // n x p
  const arma::mat& y_train;  // n x q
  const arma::mat& x_query;  // m x p
  const arma::mat& d_train;  // n x r: training rows in the distance space
  const arma::mat& d_query;  // m x r
};

// The nine options of the local-model routines (LocalFitOptions, with
// make_fit_settings in routines/fit_options.h) follow each one's counts.

struct PredictArgs {
  RoutineData data;
  int n_comp;
  double kernel_width;
  int n_neighbors;
  double tol;
};

struct GeneralArgs {
  RoutineData data;
  const arma::Col<unsigned int>& comp_list;
  LocalFitOptions options;
};

struct LocalArgs {
  RoutineData data;
  int n_comp;
  LocalFitOptions options;
  double conf_level;
};

struct CountStatsArgs {
  RoutineData data;
  int comp_min;
  int comp_max;
  LocalFitOptions options;
};

// The tuning grid's routine: the data, the largest count, each grid point's
// neighbour count, kernel width, sparsity, robust method code and PLS
// method code (one entry per point), then the options every point shares.
struct GridArgs {
  RoutineData data;
  int comp_max;
  const arma::vec& n_neighbors;
  const arma::vec& kernel_width;
  const arma::vec& sparsity;
  const arma::vec& robust_method;
  const arma::vec& pls_method;
  double fair_constant;
  const arma::vec& hampel_probs;
  int max_iter;
  bool mean_center;
  double tol;
  // The rows of x_train (and y_train) that train, as R's row numbers, one
  // per row of d_train; empty: every row, d_train's rows being x_train's.
  // Tuning passes the whole library with a fold's rows rather than a copy
  // of them.
  const arma::vec& train_rows;
};

// The interval routine: the local routine's arguments with the number of
// nearest rows whose residuals measure a query's difficulty in place of
// conf_level.
struct IntervalArgs {
  RoutineData data;
  int n_comp;
  LocalFitOptions options;
  int difficulty_neighbors;
};

// ---- The entry computations -------------------------------------------------

// Basic routine: similarity-weighted PLS over all training rows, fitted for
// blocks of queries at once. Returns an m x q x max(1, n_comp) cube whose
// slice a holds the predictions with a + 1 components.
arma::cube korvane_predict_cpp(const PredictArgs& args);

// General routine: one similarity-weighted local PLS model per query, on
// the rows with positive weight, with optional sparse directions and robust
// reweighting. Returns an m x q x max(comp_list) cube, NaN where nothing was
// predicted; slice a holds the predictions with a + 1 components.
arma::cube korvane_general_cpp(const GeneralArgs& args);

// Local routine: one model per query with the largest admissible number of
// components, returned with its coefficients, variable importance, selected
// predictors, reliability statistics and accumulated weight sums; the
// binding gives them to R as the named list "pred", "coef", "vip",
// "selected", "reliability", "omega_sum", "omega_robust_sum",
// "selected_comp", "comp_count".
struct LocalResults {
  arma::mat pred;          // m x q
  arma::cube coef;         // m x p x q
  arma::mat vip;           // m x p
  arma::mat selected;      // m x p
  arma::mat reliability;   // m x 11
  arma::vec omega_sum;     // n
  arma::vec omega_robust_sum;  // n
  arma::mat selected_comp;  // p x max_comp
  arma::vec comp_count;     // max_comp
};

LocalResults korvane_local_cpp(const LocalArgs& args);

// Per-count statistics routine: for every query, the local set and model
// of the general routine, and for each count a = comp_min ... comp_max the
// prediction (as the general routine gives it), the weighted root mean
// square of the local training rows' response residuals with a components
// (weights: the final fit weights) and the Euclidean norm of the regression
// coefficients B_a: m x q x (comp_max - comp_min + 1) cubes whose slice s
// holds count comp_min + s; and the root mean square of the query's centred
// predictors left unexplained by the model's first a components,
// m x (comp_max - comp_min + 1). Counts beyond a query's model repeat its
// last one. The binding hands them to R as the named list "pred",
// "resid_size", "coef_norm", "query_resid".
struct CountStats {
  arma::cube pred;
  arma::cube resid_size;
  arma::cube coef_norm;
  arma::mat query_resid;
};

CountStats korvane_count_stats_cpp(const CountStatsArgs& args);

// The same four computations with their query loop on up to `run.threads`
// threads (see run_query_tasks) and `run.progress` told of finished
// queries; BLAS is not touched here (the binding pins it). Results do not
// depend on the threads: every query and block is computed by the same code
// on the same operands, and the local routine's sums over queries are added
// in query order. The plain routines above are these on one thread
// (QueryThreads()). The general, local and per-count ones also take
// `pls_method`, the code of the local fits' direction rule (0 ordinary,
// 1 modified PLS; see PlsMethod); 0 gives the plain routines' fits.
arma::cube korvane_predict_threaded(const PredictArgs& args,
                                    const QueryThreads& run);

arma::cube korvane_general_threaded(const GeneralArgs& args,
                                    const QueryThreads& run,
                                    int pls_method = 0);

LocalResults korvane_local_threaded(const LocalArgs& args,
                                    const QueryThreads& run,
                                    int pls_method = 0);

CountStats korvane_count_stats_threaded(const CountStatsArgs& args,
                                        const QueryThreads& run,
                                        int pls_method = 0);

// Interval routine: for every query the prediction with n_comp components
// (m x q), its Hotelling T^2 in the local model and the effective number of
// neighbours of its local set (m each), as the local routine gives them bit
// for bit, and the 1-based row numbers of its min(difficulty_neighbors, n)
// nearest training rows in the distance space, nearest first, equal
// distances in row order (m x that many). The binding hands them to R as
// the named list "pred", "T2", "effective_neighbors", "neighbors".
struct IntervalInputs {
  arma::mat pred;
  arma::vec t2;
  arma::vec effective_neighbors;
  arma::mat neighbors;
};

IntervalInputs korvane_intervals_cpp(const IntervalArgs& args);
IntervalInputs korvane_intervals_threaded(const IntervalArgs& args,
                                          const QueryThreads& run,
                                          int pls_method = 0);

// Tuning grid routine: every grid point's predictions for counts
// 1 ... comp_max, as the general routine gives them for the point's
// settings (to rounding), from one neighbour search per query: an
// m x q x (comp_max x points) cube whose slice g * comp_max + a - 1 holds
// point g's predictions with a components (g from 0).
arma::cube korvane_grid_cpp(const GridArgs& args);
arma::cube korvane_grid_threaded(const GridArgs& args, const QueryThreads& run);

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

// The start of every local-model routine's query loop: its data and
// settings checked (require_local_set_inputs), then the training tables for
// its queries.
TrainingTables checked_training_tables(const RoutineData& data,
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

// The distance part of local_set_for_query: buffers.distances for query
// `query` of the call's m queries.
void distances_for_query(const TrainingTables& tables, QueryBuffers& buffers,
                         const arma::mat& d_train, const arma::mat& d_query,
                         arma::uword query, arma::uword m);

// One thread's records for the general, local and per-count routines: its
// buffers and the local set and model that every query it runs overwrites.
struct QueryWorkspace {
  QueryBuffers buffers;
  LocalSet local;
  QueryModel model;
};

// Sizes a thread's workspace for queries over n training rows of p
// predictors (see make_query_buffers and reserve_local_set).
void prepare_query_workspace(QueryWorkspace& work, arma::uword n,
                             arma::uword p, const FitSettings& settings);

// Queries first ... last - 1 of query task `task` (query_group_size queries
// per task, the last task possibly fewer).
arma::uword task_first_query(arma::uword task);
arma::uword task_end_query(arma::uword task, arma::uword m);

// The query loop of the general, local and per-count routines: tasks of
// query_group_size queries on the threads of `run`. Every thread makes one
// Workspace for the whole call (its member `query`, a QueryWorkspace,
// prepared for n rows and p predictors, then `setup(workspace)` for what
// the routine keeps beside it), and for each task it takes runs
// `query(workspace, i)` for the task's queries in order, each after a stop
// check, then `task_done(workspace, task)`. `setup` receives the shared
// pointer, so that a routine may keep the thread's workspace past the loop.
template <typename Workspace, typename Setup, typename Query,
          typename TaskDone>
void run_local_queries(arma::uword m, arma::uword n, arma::uword p,
                       const FitSettings& settings, const QueryThreads& run,
                       Setup setup, Query query, TaskDone task_done) {
  const WorkerFactory make_worker = [&]() -> TaskBody {
    // One workspace per thread for the whole call: each query overwrites
    // its local set and model in place, so their matrices are not
    // allocated anew for every query.
    auto work = std::make_shared<Workspace>();
    prepare_query_workspace(work->query, n, p, settings);
    setup(work);
    return [&, work](arma::uword task) {
      for (arma::uword i = task_first_query(task); i < task_end_query(task, m);
           ++i) {
        stop_if_told();
        query(*work, i);
      }
      task_done(*work, task);
    };
  };
  run_query_tasks(m, query_group_size, run, make_worker);
}

// The workspace of the routines that keep nothing per thread beside it.
struct PlainWorkspace {
  QueryWorkspace query;
};

// The same loop for those routines: `query(query_workspace, i)`.
template <typename Query>
void run_local_queries(arma::uword m, arma::uword n, arma::uword p,
                       const FitSettings& settings, const QueryThreads& run,
                       Query query) {
  run_local_queries<PlainWorkspace>(
      m, n, p, settings, run, [](const std::shared_ptr<PlainWorkspace>&) {},
      [&](PlainWorkspace& work, arma::uword i) { query(work.query, i); },
      [](PlainWorkspace&, arma::uword) {});
}

// The whole query loop of a routine with the plain workspace, from its
// checks and training tables (checked_training_tables) on:
// `query(tables, query_workspace, i)` for every query of `data`.
template <typename Query>
void run_checked_queries(const RoutineData& data, const FitSettings& settings,
                         const QueryThreads& run, Query query) {
  const TrainingTables tables = checked_training_tables(data, settings);
  run_local_queries(data.x_query.n_rows, data.x_train.n_rows,
                    data.x_train.n_cols, settings, run,
                    [&](QueryWorkspace& work, arma::uword i) {
                      query(tables, work, i);
                    });
}

// The settings of a routine that fits each query's model with `n_comp`
// components (at least one).
FitSettings single_count_settings(int n_comp, const RoutineData& data,
                                  const LocalFitOptions& options,
                                  PlsMethod method);

// ---- One query's models for several component counts ----------------------
//
// The general and per-count routines predict each query for several counts.
// With a robust method the robustness weights depend on the model, so every
// count gets a model of its own, fitted with min(cap, count) components
// (cap: the local set's max_comp); otherwise one fit at the cap serves every
// count, the centred prediction with k components being column k - 1 of its
// prediction path. For each query: fit_for_counts() once, then for every
// count fit_for_count() before reading count_prediction().

// The one fit at the cap that serves every count (no robust method and a
// cap above 0); nothing otherwise.
void fit_for_counts(const LocalSet& local, const FitSettings& settings,
                    bool keep_diagnostics, QueryModel& model);

// The model of `count` (a robust method and min(cap, count) above 0: a fit
// of its own; nothing otherwise). Returns how many of the model's
// components serve the count: 0 when only the local response centre does.
arma::uword fit_for_count(const LocalSet& local, arma::uword count,
                          const FitSettings& settings, bool keep_diagnostics,
                          QueryModel& model);

// The prediction of response j with `count` components, after
// fit_for_count() for that count.
double count_prediction(const LocalSet& local, const QueryModel& model,
                        const FitSettings& settings, arma::uword count,
                        arma::uword j);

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
