/*
 * Rates how far one query lies from the local rows its model was fitted on, both in score space
 * (T^2) and in residual space (SPE). reliability_row gets the T^2 values from hotelling_t2 and the
 * residual sums from the fit, then ranks the query among the rows by fit weight. A limit that
 * needs an F or chi-square quantile is only parked in `limits`; apply_reliability_limits must
 * follow with the same query and conf_level. The fit must have kept its diagnostics, since
 * x_resid_ss is empty otherwise.
 */
#include "diagnostics/diagnostics.h"

#include "weighting/weighting.h"

namespace korvane {

// Walks the values in ascending order, summing weights. Values 3, 1, 2 with weights 1, 1, 2 and
// prob 0.5 give a threshold just under 2; the sums run 1, 3, so the result is 2.
double weighted_quantile(const arma::vec& values, const arma::vec& weights,
                         double prob) {
  const arma::uvec order = stable_order(values);
  // The factor keeps a threshold that rounding puts a hair above an exact
  // cumulative sum from skipping to the next value.
  const double threshold = arma::accu(weights) * prob * 0.999999999999;
  double cumulative = 0.0;
  for (arma::uword k = 0; k < order.n_elem; ++k) {
    cumulative += weights[order[k]];
    if (cumulative >= threshold) return values[order[k]];
  }
  return values[order[order.n_elem - 1]];
}

double hotelling_t2(const QueryModel& model, arma::vec* row_t2) {
  const PlsFit& fit = model.fit;
  const arma::vec& omega = model.fit_weights;
  const double total = arma::accu(omega);
  // Effective number of rows: four equal weights give 4, but weights 1, 1, 0, 0 give 2.
  const double n_eff = total * total / arma::dot(omega, omega);
  // Component by component with unbiased weighted variances of the
  // training scores.
  double t2_query = 0.0;
  // The thread's deviations buffer, and each score column read in place:
  // every query's T^2 otherwise allocated two vectors per component.
  thread_local arma::vec dev;
  for (arma::uword s = 0; s < fit.n_fitted; ++s) {
    const arma::vec scores(const_cast<double*>(fit.scores.colptr(s)),
                           fit.scores.n_rows, false, true);
    const double mean = arma::dot(omega, scores) / total;
    dev = scores - mean;
    double variance = arma::dot(omega, arma::square(dev)) / total;
    if (n_eff > 1.0) variance = variance * n_eff / (n_eff - 1.0);
    // A component whose scores do not vary adds nothing, which avoids dividing by zero.
    if (variance > 0.0) {
      const double q_dev = fit.query_scores(s) - mean;
      t2_query += q_dev * q_dev / variance;
      if (row_t2 != nullptr) *row_t2 += arma::square(dev) / variance;
    }
  }
  return t2_query;
}

void reliability_row(const QueryModel& model, double conf_level,
                     arma::uword query, arma::mat& reliability,
                     ReliabilityLimits& limits) {
  limits = ReliabilityLimits();
  const PlsFit& fit = model.fit;
  const arma::vec& omega = model.fit_weights;
  const arma::uword c = fit.n_fitted;
  const arma::uword h = omega.n_elem;

  const double total = arma::accu(omega);
  const double n_eff = total * total / arma::dot(omega, omega);

  arma::vec t2(h, arma::fill::zeros);
  const double t2_query = hotelling_t2(model, &t2);
  reliability(query, 3) = t2_query;
  reliability(query, 5) = fit.query_resid_ss;

  const double cd = static_cast<double>(c);
  // Keeps the second degrees of freedom above 1. With c = 2 and n_eff = 10 the scale is 2 * 99 /
  // 80 = 2.475, on 2 and 8 degrees of freedom.
  if (n_eff > cd + 1.0) {
    limits.has_t2 = true;
    limits.t2_scale = cd * (n_eff * n_eff - 1.0) / (n_eff * (n_eff - cd));
    limits.t2_df1 = cd;
    limits.t2_df2 = n_eff - cd;
  }

  // SPE limit from a scaled chi-square matched to the weighted moments.
  const arma::vec& spe = fit.x_resid_ss;
  const double spe_mean = arma::dot(omega, spe) / total;
  const double spe_var = arma::dot(omega, arma::square(spe - spe_mean)) / total;
  if (spe_mean > 0.0) {
    if (spe_var > 0.0) {
      limits.has_spe = true;
      // Scale times df gives back the mean, and 2 * scale^2 * df the variance: mean 2 and variance
      // 4 give scale 1 and df 2.
      limits.spe_scale = spe_var / (2.0 * spe_mean);
      limits.spe_df = 2.0 * spe_mean * spe_mean / spe_var;
    } else if (spe_var <= 0.0) {
      // Without spread the limit is the common value itself, and has_spe stays false so that
      // nothing overwrites it later.
      reliability(query, 6) = spe_mean;
    }
  }

  reliability(query, 7) = weighted_quantile(t2, omega, conf_level);
  reliability(query, 8) = weighted_quantile(spe, omega, conf_level);

  // Weighted shares of rows no farther out than the query; ties count as below.
  double t2_below = 0.0, spe_below = 0.0;
  for (arma::uword k = 0; k < h; ++k) {
    if (t2[k] <= t2_query) t2_below += omega[k];
    if (spe[k] <= fit.query_resid_ss) spe_below += omega[k];
  }
  reliability(query, 9) = t2_below / total;
  reliability(query, 10) = spe_below / total;
}

void apply_reliability_limits(const ReliabilityLimits& limits,
                              double conf_level, arma::uword query,
                              arma::mat& reliability) {
  // A limit whose flag is unset leaves its cell as it was.
  if (limits.has_t2)
    reliability(query, 4) =
        limits.t2_scale *
        R::qf(conf_level, limits.t2_df1, limits.t2_df2, 1, 0);
  if (limits.has_spe)
    reliability(query, 6) =
        limits.spe_scale * R::qchisq(conf_level, limits.spe_df, 1, 0);
}

}  // namespace korvane
