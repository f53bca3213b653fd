// Diagnostics of the local routine: regression coefficients, variable
// importance and selection counts, and per-query reliability statistics.
#ifndef KORVANE_DIAGNOSTICS_H
#define KORVANE_DIAGNOSTICS_H

#include <RcppArmadillo.h>

#include "pls/pls.h"

namespace korvane {

// Coefficients B = W (P'W)^-1 Q' (p x q) for centred predictors.
arma::mat pls_coefficients(const QueryModel& model);

// Writes row `query` of `vip` and `selected` and adds to the two
// accumulators (selected_comp: p x max_comp, comp_count: max_comp).
void component_importance(const QueryModel& model, arma::uword p,
                          arma::uword query, arma::mat& vip,
                          arma::mat& selected, arma::mat& selected_comp,
                          arma::vec& comp_count);

// Fills reliability(query, 3 ... 10) as far as their conditions allow.
void reliability_row(const QueryModel& model, double conf_level,
                     arma::uword query, arma::mat& reliability);

// Smallest value whose cumulative weight reaches prob of the total.
double weighted_quantile(const arma::vec& values, const arma::vec& weights,
                         double prob);

}  // namespace korvane

#endif
