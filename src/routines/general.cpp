#include "pls/pls.h"
#include "routines/routines.h"
#include "routines/settings.h"
#include "routines/validate.h"
#include "weighting/weighting.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace korvane {

namespace {

// Row `i` of the general routine's result: the query's local set and model
// and its predictions for every requested count.
void general_query(const TrainingTables& tables, QueryWorkspace& work,
                   const arma::mat& x_train, const arma::mat& y_train,
                   const arma::mat& x_query, const arma::mat& d_train,
                   const arma::mat& d_query,
                   const arma::Col<unsigned int>& comp_list,
                   const FitSettings& settings, arma::uword i,
                   arma::cube& result) {
  LocalSet& local = work.local;
  QueryModel& model = work.model;
  const arma::uword q = y_train.n_cols, n_slices = result.n_slices;
  local_set_for_query(tables, work.buffers, local, x_train, y_train, x_query,
                      d_train, d_query, i, settings);
  const arma::uword cap = local.max_comp;

  if (settings.robust_method != RobustMethod::none) {
    // Robust weights depend on the model, so every requested count gets a
    // model of its own; counts above the cap are fitted at the cap.
    for (arma::uword e = 0; e < comp_list.n_elem; ++e) {
      const arma::uword count = comp_list(e);
      const arma::uword fitted = std::min<arma::uword>(cap, count);
      if (fitted > 0) fit_query_model(local, fitted, settings, false, model);
      const arma::rowvec& prediction =
          fitted > 0 ? model.prediction : local.y_center;
      for (arma::uword j = 0; j < q; ++j)
        result(i, j, count - 1) = prediction(j);
    }
    return;
  }

  // One fit serves every count: the centred prediction with k components
  // is column k - 1 of the fit's prediction path. The path is written
  // straight into the result, responses outermost: the slice count comes
  // from comp_list and may be huge, so nothing else may scale with it and
  // an empty response set must cost nothing.
  if (cap > 0) {
    fit_query_model(local, cap, settings, false, model);
    const arma::mat& path = model.fit.pred_path;
    for (arma::uword j = 0; j < q; ++j)
      for (arma::uword s = 0; s < n_slices; ++s)
        result(i, j, s) = local.y_center(j) + path(j, std::min(s, cap - 1));
  } else {
    for (arma::uword j = 0; j < q; ++j)
      for (arma::uword s = 0; s < n_slices; ++s)
        result(i, j, s) = local.y_center(j);
  }
}

}  // namespace

arma::cube korvane_general_threaded(
    const arma::mat& x_train, const arma::mat& y_train,
    const arma::mat& x_query, const arma::mat& d_train,
    const arma::mat& d_query, const arma::Col<unsigned int>& comp_list,
    double kernel_width, int n_neighbors, double sparsity, int robust_method,
    double fair_constant, const arma::vec& hampel_probs, int max_iter,
    bool mean_center, double tol, int threads,
    const ProgressCallback& progress, int pls_method) {
  const PlsMethod method = pls_method_from_code(pls_method);
  const arma::uword n_slices = comp_list.max();
  const arma::uword n = x_train.n_rows, p = x_train.n_cols;
  const arma::uword q = y_train.n_cols, m = x_query.n_rows;

  // NaN marks what was not predicted; R shows it as NaN, not NA.
  arma::cube result(m, q, n_slices,
                    arma::fill::value(std::numeric_limits<double>::quiet_NaN()));
  if (m == 0 || n == 0) return result;

  const FitSettings settings = make_fit_settings(
      n_slices, n, p, q, kernel_width, n_neighbors, sparsity, robust_method,
      fair_constant, hampel_probs, max_iter, mean_center, tol, method);
  require_local_set_inputs(x_train, d_train, settings);

  const TrainingTables tables =
      make_training_tables(x_train, d_train, x_query.n_rows, settings);
  const WorkerFactory make_worker = [&]() -> TaskBody {
    // One workspace per thread for the whole call, overwritten by every
    // query that thread runs.
    auto work = std::make_shared<QueryWorkspace>();
    work->buffers = make_query_buffers(n);
    reserve_local_set(work->local, n, p, settings);
    return [&, work](arma::uword task) {
      for (arma::uword i = task_first_query(task); i < task_end_query(task, m);
           ++i) {
        stop_if_told();
        general_query(tables, *work, x_train, y_train, x_query, d_train,
                      d_query, comp_list, settings, i, result);
      }
    };
  };
  run_query_tasks(m, query_group_size, threads, make_worker, progress);
  return result;
}

arma::cube korvane_general_cpp(const arma::mat& x_train, const arma::mat& y_train,
                               const arma::mat& x_query, const arma::mat& d_train,
                               const arma::mat& d_query,
                               const arma::Col<unsigned int>& comp_list,
                               double kernel_width, int n_neighbors,
                               double sparsity, int robust_method,
                               double fair_constant, const arma::vec& hampel_probs,
                               int max_iter, bool mean_center, double tol) {
  return korvane_general_threaded(x_train, y_train, x_query, d_train, d_query,
                                  comp_list, kernel_width, n_neighbors,
                                  sparsity, robust_method, fair_constant,
                                  hampel_probs, max_iter, mean_center, tol, 1,
                                  ProgressCallback());
}

}  // namespace korvane
