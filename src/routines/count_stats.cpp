#include "diagnostics/diagnostics.h"
#include "routines/query_loop.h"
#include "routines/validate.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace korvane {

namespace {

// Coefficients B_a = W_a (P_a' W_a)^-1 Q_a' (p x q) of the first `a`
// components of a fit kept with its diagnostics. Each count gets its own
// inverse: with thresholded directions P'W need not be triangular, so the
// leading block of the full inverse is not the inverse of the leading block.
arma::mat leading_coefficients(const PlsFit& fit, arma::uword a) {
  const arma::mat w = fit.x_weights.head_cols(a);
  const arma::mat r_inv =
      loading_weight_inverse(fit.x_loadings.head_cols(a).t() * w);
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
                       const CountStatsArgs& args, const FitSettings& settings,
                       arma::uword i, CountStats& out) {
  const RoutineData& data = args.data;
  LocalSet& local = work.local;
  QueryModel& model = work.model;
  const arma::uword q = data.y_train.n_cols, n_counts = out.pred.n_slices;
  const arma::uword first = static_cast<arma::uword>(args.comp_min);
  local_set_for_query(tables, work.buffers, local, data.x_train, data.y_train,
                      data.x_query, data.d_train, data.d_query, i, settings);
  // Keeping the diagnostics (the x weights) leaves the predictions as the
  // general routine gives them.
  fit_for_counts(local, settings, true, model);
  for (arma::uword s = 0; s < n_counts; ++s) {
    const arma::uword count = first + s;
    const arma::uword used = fit_for_count(local, count, settings, true, model);
    for (arma::uword j = 0; j < q; ++j)
      out.pred(i, j, s) = count_prediction(local, model, settings, count, j);
    write_count_stats(local, model, used, i, s, out.resid_size, out.coef_norm,
                      out.query_resid);
  }
}

}  // namespace

CountStats korvane_count_stats_threaded(const CountStatsArgs& args,
                                        const QueryThreads& run,
                                        int pls_method) {
  const PlsMethod method = pls_method_from_code(pls_method);
  if (args.comp_min < 1 || args.comp_max < args.comp_min)
    throw std::invalid_argument(
        "comp_min and comp_max must satisfy 1 <= comp_min <= comp_max");
  const RoutineData& data = args.data;
  const arma::uword first = static_cast<arma::uword>(args.comp_min);
  const arma::uword last = static_cast<arma::uword>(args.comp_max);
  const arma::uword n_counts = last - first + 1;
  const arma::uword n = data.x_train.n_rows, p = data.x_train.n_cols;
  const arma::uword q = data.y_train.n_cols, m = data.x_query.n_rows;

  // NaN marks what was not predicted, as in the general routine.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  CountStats out;
  out.pred.set_size(m, q, n_counts);
  out.pred.fill(nan);
  out.resid_size.set_size(m, q, n_counts);
  out.resid_size.fill(nan);
  out.coef_norm.set_size(m, q, n_counts);
  out.coef_norm.fill(nan);
  out.query_resid.set_size(m, n_counts);
  out.query_resid.fill(nan);

  if (m > 0 && n > 0) {
    // The same settings as the general routine asked for counts up to
    // comp_max, so that the local sets and fits are the same.
    const FitSettings settings =
        make_fit_settings(last, n, p, q, args.options, method);
    run_checked_queries(data, settings, run,
                        [&](const TrainingTables& tables, QueryWorkspace& work,
                            arma::uword i) {
                          count_stats_query(tables, work, args, settings, i,
                                            out);
                        });
  }
  return out;
}

}  // namespace korvane
