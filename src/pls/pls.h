// Weighted PLS on one query's local training set: the fit kernel and the
// per-query model driver with its robust reweighting loop.
#ifndef KORVANE_PLS_H
#define KORVANE_PLS_H

#include "common/settings.h"
#include "weighting/weighting.h"

namespace korvane {

// Square root of the double-precision machine epsilon (2^-26): a first
// cross-product must stand out from rounding noise of that relative size
// against the data's sums of squares to give a component. Used by the
// per-query kernel and by the basic routine's block kernel alike.
constexpr double first_component_tolerance = 1.4901161193847656e-08;

// The unit direction of the dominant covariance between two deflated blocks
// whose cross-product is `cross` (p x q, Frobenius norm `cross_norm`): the
// cross-product itself for one response, otherwise its product with the
// dominant eigenvector of the small q x q matrix C'C, which gives the same
// direction as that of the p x p matrix CC' at a fraction of the cost.
// `eigval` and `eigvec` are scratch. Returns false when the
// eigen-decomposition fails. The per-query kernel and the basic routine's
// block kernel both take their directions from here.
bool dominant_direction(const arma::mat& cross, double cross_norm,
                        arma::vec& direction, arma::vec& eigval,
                        arma::mat& eigvec);

// Result of one weighted PLS fit; a = n_fitted components, A requested.
struct PlsFit {
  arma::mat scores;          // h x a
  arma::mat y_loadings;      // q x a
  arma::vec score_ss;        // a: weighted score sums of squares
  arma::mat pred_path;       // q x A: centred query prediction per count
  arma::uword n_fitted = 0;
  arma::mat x_weights;       // p x a (diagnostics only)
  arma::mat x_loadings;      // p x a
  arma::vec query_scores;    // a
  arma::vec x_resid_ss;      // h (diagnostics only)
  double query_resid_ss = 0.0;
  arma::mat band;            // scratch of x_resid_ss, kept for reuse
};

// A fitted per-query model: the final fit plus its weights and prediction.
struct QueryModel {
  PlsFit fit;
  arma::vec fit_weights;     // h: sample weights of the final fit
  arma::rowvec prediction;   // 1 x q
};

// `method` chooses the weight vectors: covariances (ordinary PLS, the
// default) or correlations (modified PLS) of the deflated blocks; scores,
// loadings, deflation and prediction are the same for both.
PlsFit fit_weighted_pls(const arma::mat& x, const arma::mat& y,
                        const arma::vec& weights, arma::uword n_components,
                        double sparsity, const arma::vec& query_centered,
                        double tol, bool keep_diagnostics,
                        PlsMethod method = PlsMethod::ordinary);

// The same fit written into an existing record, whose storage is reused:
// routines fitting query after query keep one record per call.
void fit_weighted_pls(const arma::mat& x, const arma::mat& y,
                      const arma::vec& weights, arma::uword n_components,
                      double sparsity, const arma::vec& query_centered,
                      double tol, bool keep_diagnostics, PlsFit& fit,
                      PlsMethod method = PlsMethod::ordinary);

// Two fits on the same local set, made in step: each pass over x serves
// both fits' products, and every number of each fit is the one its own
// fit_weighted_pls() gives (no diagnostics). They may differ in sparsity
// and method.
void fit_weighted_pls_pair(const arma::mat& x, const arma::mat& y,
                           const arma::vec& weights, arma::uword n_components,
                           const arma::vec& query_centered, double tol,
                           const double (&sparsity)[2],
                           const PlsMethod (&method)[2], PlsFit& first,
                           PlsFit& second);

QueryModel fit_query_model(const LocalSet& local, arma::uword n_components,
                           const FitSettings& settings, bool keep_diagnostics);

// The same model written into an existing record (see above).
void fit_query_model(const LocalSet& local, arma::uword n_components,
                     const FitSettings& settings, bool keep_diagnostics,
                     QueryModel& model);

// The models of two settings without robust reweighting on the same local
// set, as fit_query_model() makes each without diagnostics, their fits
// paired (fit_weighted_pls_pair()). The settings must share tol.
void fit_query_model_pair(const LocalSet& local, arma::uword n_components,
                          const FitSettings& first_settings,
                          const FitSettings& second_settings,
                          QueryModel& first, QueryModel& second);

}  // namespace korvane

#endif
