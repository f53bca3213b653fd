// Test-only entry points into the local routine's diagnostics, compiled with
// Rcpp::sourceCpp against the package sources.
// [[Rcpp::depends(RcppArmadillo)]]
#include "common/arma.h"

#include "weighting/robust.cpp"
#include "diagnostics/coefficients.cpp"
#include "diagnostics/reliability.cpp"

namespace {

// Feeds hand-built component matrices from R into the coefficient, importance and
// weighted-quantile code, so those can be exercised without fitting a model first. The first two
// entry points go through model_from, which fills only the fit part of a QueryModel and counts
// every column of x_weights as a fitted component; the quantile call needs no model.
korvane::QueryModel model_from(const arma::mat& x_weights,
                               const arma::mat& x_loadings,
                               const arma::mat& y_loadings,
                               const arma::vec& score_ss) {
  korvane::QueryModel model;
  model.fit.x_weights = x_weights;
  model.fit.x_loadings = x_loadings;
  model.fit.y_loadings = y_loadings;
  model.fit.score_ss = score_ss;
  model.fit.n_fitted = x_weights.n_cols;
  return model;
}

}  // namespace

// [[Rcpp::export]]
arma::mat harness_coefficients(const arma::mat& x_weights,
                               const arma::mat& x_loadings,
                               const arma::mat& y_loadings) {
  // One entry per component: the caller supplies no score sums of squares, yet model_from stores
  // them.
  arma::vec score_ss(x_weights.n_cols, arma::fill::ones);
  return korvane::pls_coefficients(
      model_from(x_weights, x_loadings, y_loadings, score_ss));
}

// [[Rcpp::export]]
Rcpp::List harness_importance(const arma::mat& x_weights,
                              const arma::mat& y_loadings,
                              const arma::vec& score_ss, int max_comp) {
  const arma::uword p = x_weights.n_rows;
  // This entry point receives no loadings, so the weights fill that field too.
  korvane::QueryModel model = model_from(x_weights, x_weights, y_loadings, score_ss);
  // A single query, numbered 0, is scored, hence the one-row matrices. With p = 5 and max_comp =
  // 3, vip is 1 x 5 and selected_comp 5 x 3.
  arma::mat vip(1, p), selected(1, p), selected_comp(p, max_comp, arma::fill::zeros);
  arma::vec comp_count(max_comp, arma::fill::zeros);
  korvane::component_importance(model, p, 0, vip, selected, selected_comp, comp_count);
  return Rcpp::List::create(Rcpp::Named("vip") = vip, Rcpp::Named("selected") = selected,
                            Rcpp::Named("selected_comp") = selected_comp,
                            Rcpp::Named("comp_count") = comp_count);
}

// [[Rcpp::export]]
double harness_weighted_quantile(const arma::vec& values, const arma::vec& weights,
                                 double prob) {
  return korvane::weighted_quantile(values, weights, prob);
}
