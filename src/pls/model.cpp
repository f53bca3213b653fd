#include "pls/pls.h"

#include "common/runtime.h"

#include <cmath>

namespace korvane {

namespace {

// The reweighting loop's first fit is compared with this stand-in for the
// size of a previous fit: far above any fit norm of scaled data, so the
// first relative change never ends the loop by itself.
constexpr double initial_fit_norm = 100000.0;
// The loop stops once the fit norm changes by no more than this fraction.
constexpr double settled_fit_change = 0.01;
// Fits between interrupt polls inside one query's reweighting loop.
constexpr int fits_per_interrupt_poll = 1024;

// Robustness weights of the local rows from their position in score space:
// rows far from the robust centre of the scores are outlying in the model's
// own view of the predictors.
arma::vec score_weights(const PlsFit& fit, const arma::vec& weights,
                        const FitSettings& settings) {
  const arma::uword h = fit.scores.n_rows;
  const arma::uword a = fit.n_fitted;
  arma::vec result(h);

  if (settings.robust_method == RobustMethod::fair) {
    const arma::mat scaled =
        fit.scores.each_row() / arma::sqrt(fit.score_ss).t();
    const arma::vec centre = spatial_median(scaled, weights);
    const arma::mat offset = scaled.each_row() - centre.t();
    arma::vec dist(h);
    for (arma::uword i = 0; i < h; ++i) dist(i) = arma::norm(offset.row(i), 2);
    const double scale = robust_scale(dist, weights);
    for (arma::uword i = 0; i < h; ++i)
      result(i) = fair_weight(dist(i) / scale, settings.fair_constant);
    return result;
  }

  arma::mat standardized = fit.scores;
  for (arma::uword k = 0; k < a; ++k) {
    arma::vec column = standardized.col(k);
    column -= weighted_median(column, weights);
    standardized.col(k) =
        column / (mad_to_normal_sd * robust_scale(arma::abs(column), weights));
  }
  arma::vec dist(h);
  for (arma::uword i = 0; i < h; ++i) dist(i) = arma::norm(standardized.row(i), 2);
  const arma::vec cut = settings.score_cutoffs.col(a - 1);
  for (arma::uword i = 0; i < h; ++i)
    result(i) = hampel_weight(std::fabs(dist(i)), cut(0), cut(1), cut(2));
  return result;
}

// Size of the fitted part of the responses; the reweighting loop stops once
// it settles.
double fit_norm(const PlsFit& fit) {
  double total = 0.0;
  for (arma::uword k = 0; k < fit.n_fitted; ++k) {
    const double loading_norm = arma::norm(fit.y_loadings.col(k), 2);
    total += fit.score_ss(k) * (loading_norm * loading_norm);
  }
  return std::sqrt(total);
}

// A model without reweighting from its fit: the local set's weights, and
// the prediction with `last` + 1 components.
void finish_plain_model(const LocalSet& local, arma::uword last,
                        QueryModel& model) {
  model.fit_weights = local.weights;
  model.prediction = local.y_center + model.fit.pred_path.col(last).t();
}

}  // namespace

QueryModel fit_query_model(const LocalSet& local, arma::uword n_components,
                           const FitSettings& settings, bool keep_diagnostics) {
  QueryModel model;
  fit_query_model(local, n_components, settings, keep_diagnostics, model);
  return model;
}

void fit_query_model(const LocalSet& local, arma::uword n_components,
                     const FitSettings& settings, bool keep_diagnostics,
                     QueryModel& model) {
  const arma::mat& x = local.x_centered;
  const arma::mat& y = local.y_centered;
  const arma::vec& weights = local.weights;
  const arma::uword last = n_components - 1;

  if (settings.robust_method == RobustMethod::none) {
    fit_weighted_pls(x, y, weights, n_components, settings.sparsity,
                     local.query_centered, settings.tol, keep_diagnostics,
                     model.fit, settings.pls_method);
    finish_plain_model(local, last, model);
    return;
  }

  // Without an iteration no fit is made, and a reused record must then look
  // as empty as a fresh one.
  if (settings.max_iter < 1) model = QueryModel();
  arma::vec robust = local.robust_weights;
  int iteration = 1;
  double previous_norm = initial_fit_norm;
  while (settings.max_iter >= iteration) {
    // The reweighting can cycle between a few states without ever settling,
    // so a large max_iter keeps one query busy for as many fits. Polling
    // every fits_per_interrupt_poll-th fit lets R interrupt it while
    // ordinary max_iter values never reach a poll.
    if (iteration % fits_per_interrupt_poll == 0) poll_interrupt();
    model.fit_weights = weights % robust;
    fit_weighted_pls(x, y, model.fit_weights, n_components, settings.sparsity,
                     local.query_centered, settings.tol, keep_diagnostics,
                     model.fit, settings.pls_method);
    if (model.fit.n_fitted == 0) break;

    const double norm = fit_norm(model.fit);
    const double change = norm > 0.0 ? std::fabs(norm - previous_norm) / norm : 0.0;
    previous_norm = norm;

    const arma::mat residuals = y - model.fit.scores * model.fit.y_loadings.t();
    const arma::vec from_scores = score_weights(model.fit, weights, settings);
    const arma::vec from_residuals = residual_weights(
        residuals, weights, settings.robust_method, settings.fair_constant,
        settings.residual_cutoffs);
    robust = from_residuals % from_scores;
    // Keep every row in play: a row judged outlying now may not be after
    // the next fit.
    for (arma::uword i = 0; i < robust.n_elem; ++i)
      if (robust(i) < min_robust_weight) robust(i) = min_robust_weight;

    ++iteration;
    if (!(change > settled_fit_change)) break;
  }

  const arma::mat residuals =
      model.fit.n_fitted > 0 ? arma::mat(y - model.fit.scores * model.fit.y_loadings.t())
                             : y;
  // The responses were centred on a robust (or similarity-weighted) centre;
  // what the model leaves unexplained gets a robust location of its own.
  const arma::uword q = y.n_cols;
  model.prediction.set_size(q);
  for (arma::uword j = 0; j < q; ++j) {
    const double location =
        settings.mean_center
            ? arma::dot(model.fit_weights, residuals.col(j)) /
                  arma::accu(model.fit_weights)
            : weighted_median(residuals.col(j), weights);
    model.prediction(j) =
        location + local.y_center(j) + model.fit.pred_path(j, last);
  }
}

void fit_query_model_pair(const LocalSet& local, arma::uword n_components,
                          const FitSettings& first_settings,
                          const FitSettings& second_settings,
                          QueryModel& first, QueryModel& second) {
  const arma::uword last = n_components - 1;
  const double sparsity[2] = {first_settings.sparsity, second_settings.sparsity};
  const PlsMethod method[2] = {first_settings.pls_method,
                               second_settings.pls_method};
  fit_weighted_pls_pair(local.x_centered, local.y_centered, local.weights,
                        n_components, local.query_centered, first_settings.tol,
                        sparsity, method, first.fit, second.fit);
  finish_plain_model(local, last, first);
  finish_plain_model(local, last, second);
}

}  // namespace korvane
