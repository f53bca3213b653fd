/*
 * Gives a query's predictions at several component counts with as few fits as the settings allow.
 * Without a robust method, one fit at local.max_comp in fit_for_counts serves every count through
 * its prediction path; with one, fit_for_count refits at each count. All steps share one
 * QueryModel, so count_prediction must follow the fit for its own count, before the next
 * overwrites it.
 */
#include "routines/query_loop.h"

#include <algorithm>

namespace korvane {

namespace {

bool fits_per_count(const FitSettings& settings) {
  return settings.robust_method != RobustMethod::none;
}

}  // namespace

void fit_for_counts(const LocalSet& local, const FitSettings& settings,
                    bool keep_diagnostics, QueryModel& model) {
  if (!fits_per_count(settings) && local.max_comp > 0)
    fit_query_model(local, local.max_comp, settings, keep_diagnostics, model);
}

arma::uword fit_for_count(const LocalSet& local, arma::uword count,
                          const FitSettings& settings, bool keep_diagnostics,
                          QueryModel& model) {
  const arma::uword fitted = std::min(local.max_comp, count);
  if (fitted == 0) return 0;
  if (fits_per_count(settings))
    fit_query_model(local, fitted, settings, keep_diagnostics, model);
  // Counts beyond what the fit extracted repeat its last model (a fit at
  // the cap extracts at most the cap).
  return std::min(fitted, model.fit.n_fitted);
}

double count_prediction(const LocalSet& local, const QueryModel& model,
                        const FitSettings& settings, arma::uword count,
                        arma::uword j) {
  const arma::uword fitted = std::min(local.max_comp, count);
  if (fitted == 0) return local.y_center(j);
  if (fits_per_count(settings)) return model.prediction(j);
  // Column fitted - 1 is the path after fitted components: with max_comp 5, count 8 reads column
  // 4.
  return local.y_center(j) + model.fit.pred_path(j, fitted - 1);
}

}  // namespace korvane
