// Diagnostics of the local routine: regression coefficients, variable
// importance and selection counts, and per-query reliability statistics.
#ifndef KORVANE_DIAGNOSTICS_H
#define KORVANE_DIAGNOSTICS_H

#include "pls/pls.h"

namespace korvane {

// The inverse of P'W (loadings' times x weights, a x a), or its
// pseudo-inverse when P'W is singular (possible with thresholded
// directions): no error, and no word on the console.
arma::mat loading_weight_inverse(const arma::mat& pw);

// Coefficients B = W (P'W)^-1 Q' (p x q) for centred predictors.
arma::mat pls_coefficients(const QueryModel& model);

// Writes row `query` of `vip` and `selected` and adds to the two
// accumulators (selected_comp: p x max_comp, comp_count: max_comp).
void component_importance(const QueryModel& model, arma::uword p,
                          arma::uword query, arma::mat& vip,
                          arma::mat& selected, arma::mat& selected_comp,
                          arma::vec& comp_count);

// The two control limits of a reliability row that need R's quantile
// functions, held as their factors and degrees of freedom: the query loop
// may run on worker threads, which must not call R (a quantile function can
// warn), so R's thread applies them after the loop.
struct ReliabilityLimits {
  bool has_t2 = false;    // column 4: t2_scale * F quantile (t2_df1, t2_df2)
  double t2_scale = 0.0, t2_df1 = 0.0, t2_df2 = 0.0;
  bool has_spe = false;   // column 6: spe_scale * chi-square quantile (spe_df)
  double spe_scale = 0.0, spe_df = 0.0;
};

// Hotelling T^2 of the query in the model's score space, and with
// `row_t2` (h entries, zeroed by the caller) that of every local row added
// to it.
double hotelling_t2(const QueryModel& model, arma::vec* row_t2 = nullptr);

// Fills reliability(query, 3 ... 10) as far as their conditions allow,
// except the limits left in `limits`. Uses no R.
void reliability_row(const QueryModel& model, double conf_level,
                     arma::uword query, arma::mat& reliability,
                     ReliabilityLimits& limits);

// Writes the limits of reliability_row into row `query`; on R's thread.
void apply_reliability_limits(const ReliabilityLimits& limits,
                              double conf_level, arma::uword query,
                              arma::mat& reliability);

// Smallest value whose cumulative weight reaches prob of the total.
double weighted_quantile(const arma::vec& values, const arma::vec& weights,
                         double prob);

}  // namespace korvane

#endif
