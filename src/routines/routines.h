// The entry computations behind the registered routines: their argument
// records, their results and what each computes.
#ifndef KORVANE_ROUTINES_H
#define KORVANE_ROUTINES_H

#include "common/runtime.h"

#include "pls/pls.h"
#include "routines/fit_options.h"
#include "weighting/weighting.h"

namespace korvane {

// ---- The routines' arguments ------------------------------------------------
//
// Each routine's arguments, in the order of its registered routine, as one
// record of const references and values. The binding converts a call's R
// arguments into the record once (src/binding/entries.cpp); a routine and
// the adapter that keeps its original registered form read the same record.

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

// Per-count statistics routine (korvane_count_stats_threaded below): for
// every query, the local set and model of the general routine, and for each
// count a = comp_min ... comp_max the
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

// Every computation runs its query loop on up to `run.threads` threads (see
// run_query_tasks), with `run.progress` told of finished queries; BLAS is
// not touched here (the binding pins it). Results do not depend on the
// threads: every query and block is computed by the same code on the same
// operands, and the local routine's sums over queries are added in query
// order. The first three computations above, on one thread with ordinary
// PLS, are their `_cpp` forms (QueryThreads()). The local-model ones also
// take `pls_method`, the code of the local fits' direction rule
// (0 ordinary, 1 modified PLS; see PlsMethod).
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

IntervalInputs korvane_intervals_threaded(const IntervalArgs& args,
                                          const QueryThreads& run,
                                          int pls_method = 0);

// Tuning grid routine: every grid point's predictions for counts
// 1 ... comp_max, as the general routine gives them for the point's
// settings (to rounding), from one neighbour search per query: an
// m x q x (comp_max x points) cube whose slice g * comp_max + a - 1 holds
// point g's predictions with a components (g from 0).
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

}  // namespace korvane

#endif
