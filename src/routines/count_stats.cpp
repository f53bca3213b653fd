#include "binding/binding.h"
#include "pls/pls.h"
#include "routines/routines.h"
#include "routines/settings.h"
#include "routines/validate.h"
#include "weighting/weighting.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace korvane {

namespace {

// Coefficients B_a = W_a (P_a' W_a)^-1 Q_a' (p x q) of the first `a`
// components of a fit kept with its diagnostics. Each count gets its own
// inverse: with thresholded directions P'W need not be triangular, so the
// leading block of the full inverse is not the inverse of the leading block.
arma::mat leading_coefficients(const PlsFit& fit, arma::uword a) {
  const arma::mat w = fit.x_weights.head_cols(a);
  const arma::mat r = fit.x_loadings.head_cols(a).t() * w;
  arma::mat r_inv;
  // As in pls_coefficients(): a singular P'W is handed to the pseudo-inverse.
  if (!arma::inv(r_inv, r)) r_inv = arma::pinv(r);
  return w * (r_inv * fit.y_loadings.head_cols(a).t());
}

// Weighted root mean square of each column of `residuals` (h x q), with the
// row weights `weights`: one number per response.
arma::rowvec weighted_rms(const arma::mat& residuals, const arma::vec& weights) {
  const double total = arma::accu(weights);
  arma::rowvec result(residuals.n_cols);
  for (arma::uword j = 0; j < residuals.n_cols; ++j)
    result(j) = std::sqrt(
        arma::dot(weights, arma::square(residuals.col(j))) / total);
  return result;
}

// Root mean square of the query's centred predictors less their part along
// the model's first `used` components: how much of the query the local
// model's space leaves unexplained with that many components.
double query_residual_rms(const LocalSet& local, const PlsFit& fit,
                          arma::uword used) {
  const arma::vec& query = local.query_centered;
  if (query.n_elem == 0) return 0.0;
  const arma::vec residual =
      used == 0 ? query
                : arma::vec(query - fit.x_loadings.head_cols(used) *
                                        fit.query_scores.head(used));
  return arma::norm(residual, 2) / std::sqrt(static_cast<double>(query.n_elem));
}

// Writes count slot `slot` of query `query`: the local training residual
// size and the coefficient norm per response of the model's first `used`
// components (0: the local response centre alone, with no coefficients),
// and the query's own predictor residual with those components.
void write_count_stats(const LocalSet& local, const QueryModel& model,
                       arma::uword used, arma::uword query, arma::uword slot,
                       arma::cube& resid_size, arma::cube& coef_norm,
                       arma::mat& query_resid) {
  const arma::uword q = local.y_centered.n_cols;
  query_resid(query, slot) = query_residual_rms(local, model.fit, used);
  if (used == 0) {
    const arma::rowvec size = weighted_rms(local.y_centered, local.weights);
    for (arma::uword j = 0; j < q; ++j) {
      resid_size(query, j, slot) = size(j);
      coef_norm(query, j, slot) = 0.0;
    }
    return;
  }
  const PlsFit& fit = model.fit;
  const arma::mat residuals =
      local.y_centered -
      fit.scores.head_cols(used) * fit.y_loadings.head_cols(used).t();
  const arma::rowvec size = weighted_rms(residuals, model.fit_weights);
  const arma::mat b = leading_coefficients(fit, used);
  for (arma::uword j = 0; j < q; ++j) {
    resid_size(query, j, slot) = size(j);
    coef_norm(query, j, slot) = arma::norm(b.col(j), 2);
  }
}

// Every count slot of query `i`: the query's local set and model and, for
// each count, its prediction, residual size and coefficient norm.
void count_stats_query(const TrainingTables& tables, QueryWorkspace& work,
                       const arma::mat& x_train, const arma::mat& y_train,
                       const arma::mat& x_query, const arma::mat& d_train,
                       const arma::mat& d_query, arma::uword first,
                       const FitSettings& settings, arma::uword i,
                       arma::cube& pred, arma::cube& resid_size,
                       arma::cube& coef_norm, arma::mat& query_resid) {
  LocalSet& local = work.local;
  QueryModel& model = work.model;
  const arma::uword q = y_train.n_cols, n_counts = pred.n_slices;
  local_set_for_query(tables, work.buffers, local, x_train, y_train, x_query,
                      d_train, d_query, i, settings);
  const arma::uword cap = local.max_comp;

  if (settings.robust_method != RobustMethod::none) {
    // As in the general routine: robust weights depend on the model, so
    // every count gets a model of its own, fitted at most at the cap.
    for (arma::uword s = 0; s < n_counts; ++s) {
      const arma::uword fitted = std::min(cap, first + s);
      if (fitted > 0) fit_query_model(local, fitted, settings, true, model);
      const arma::rowvec& prediction =
          fitted > 0 ? model.prediction : local.y_center;
      for (arma::uword j = 0; j < q; ++j) pred(i, j, s) = prediction(j);
      const arma::uword used =
          fitted > 0 ? std::min(fitted, model.fit.n_fitted) : 0;
      write_count_stats(local, model, used, i, s, resid_size, coef_norm,
                        query_resid);
    }
    return;
  }

  // One fit at the cap serves every count, as in the general routine;
  // keeping the diagnostics (the x weights) leaves the prediction path as
  // it is.
  if (cap > 0) fit_query_model(local, cap, settings, true, model);
  for (arma::uword s = 0; s < n_counts; ++s) {
    const arma::uword count = first + s;
    if (cap > 0) {
      const arma::mat& path = model.fit.pred_path;
      for (arma::uword j = 0; j < q; ++j)
        pred(i, j, s) = local.y_center(j) + path(j, std::min(count, cap) - 1);
    } else {
      for (arma::uword j = 0; j < q; ++j) pred(i, j, s) = local.y_center(j);
    }
    // Counts beyond what the fit extracted repeat its last model.
    const arma::uword used = cap > 0 ? std::min(count, model.fit.n_fitted) : 0;
    write_count_stats(local, model, used, i, s, resid_size, coef_norm,
                        query_resid);
  }
}

}  // namespace

Rcpp::List korvane_count_stats_threaded(
    const arma::mat& x_train, const arma::mat& y_train,
    const arma::mat& x_query, const arma::mat& d_train,
    const arma::mat& d_query, int comp_min, int comp_max, double kernel_width,
    int n_neighbors, double sparsity, int robust_method, double fair_constant,
    const arma::vec& hampel_probs, int max_iter, bool mean_center, double tol,
    int threads, const ProgressCallback& progress, int pls_method) {
  const PlsMethod method = pls_method_from_code(pls_method);
  if (comp_min < 1 || comp_max < comp_min)
    throw std::invalid_argument(
        "comp_min and comp_max must satisfy 1 <= comp_min <= comp_max");
  const arma::uword first = static_cast<arma::uword>(comp_min);
  const arma::uword last = static_cast<arma::uword>(comp_max);
  const arma::uword n_counts = last - first + 1;
  const arma::uword n = x_train.n_rows, p = x_train.n_cols;
  const arma::uword q = y_train.n_cols, m = x_query.n_rows;

  // NaN marks what was not predicted, as in the general routine.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  arma::cube pred(m, q, n_counts, arma::fill::value(nan));
  arma::cube resid_size(m, q, n_counts, arma::fill::value(nan));
  arma::cube coef_norm(m, q, n_counts, arma::fill::value(nan));
  arma::mat query_resid(m, n_counts, arma::fill::value(nan));

  if (m > 0 && n > 0) {
    // The same settings as the general routine asked for counts up to
    // comp_max, so that the local sets and fits are the same.
    const FitSettings settings = make_fit_settings(
        last, n, p, q, kernel_width, n_neighbors, sparsity, robust_method,
        fair_constant, hampel_probs, max_iter, mean_center, tol, method);
    require_local_set_inputs(x_train, d_train, settings);

    const TrainingTables tables =
        make_training_tables(x_train, d_train, x_query.n_rows, settings);
    const WorkerFactory make_worker = [&]() -> TaskBody {
      auto work = std::make_shared<QueryWorkspace>();
      work->buffers = make_query_buffers(n);
      reserve_local_set(work->local, n, p, settings);
      return [&, work](arma::uword task) {
        for (arma::uword i = task_first_query(task);
             i < task_end_query(task, m); ++i) {
          stop_if_told();
          count_stats_query(tables, *work, x_train, y_train, x_query, d_train,
                            d_query, first, settings, i, pred, resid_size,
                            coef_norm, query_resid);
        }
      };
    };
    run_query_tasks(m, query_group_size, threads, make_worker, progress);
  }

  Rcpp::List list(
      r_named_list({"pred", "resid_size", "coef_norm", "query_resid"}));
  SET_VECTOR_ELT(list, 0, r_array(pred));
  SET_VECTOR_ELT(list, 1, r_array(resid_size));
  SET_VECTOR_ELT(list, 2, r_array(coef_norm));
  SET_VECTOR_ELT(list, 3, r_matrix(query_resid));
  return list;
}

Rcpp::List korvane_count_stats_cpp(
    const arma::mat& x_train, const arma::mat& y_train,
    const arma::mat& x_query, const arma::mat& d_train,
    const arma::mat& d_query, int comp_min, int comp_max, double kernel_width,
    int n_neighbors, double sparsity, int robust_method, double fair_constant,
    const arma::vec& hampel_probs, int max_iter, bool mean_center,
    double tol) {
  return korvane_count_stats_threaded(
      x_train, y_train, x_query, d_train, d_query, comp_min, comp_max,
      kernel_width, n_neighbors, sparsity, robust_method, fair_constant,
      hampel_probs, max_iter, mean_center, tol, 1, ProgressCallback());
}

}  // namespace korvane
