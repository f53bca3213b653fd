// Test harness: compiles the package's own sources into a throw-away module
// and exports thin wrappers around the internal functions that the .Call
// routines only reach indirectly. Built by the tests with the package's
// src/ directory on the include path.

// Only the interrupt polls of the shared ground are compiled in (the model
// driver polls R between fits), with the binding's hooks behind them; the
// worker team is not.
// [[Rcpp::depends(RcppArmadillo)]]
#include "common/arma.h"

#include "binding/hooks.cpp"
#include "common/interrupts.cpp"
#include "routines/fit_options.cpp"
#include "weighting/similarity.cpp"
#include "weighting/robust.cpp"
#include "weighting/local_set.cpp"
#include "common/products.cpp"
#include "pls/kernel.cpp"
#include "pls/model.cpp"

namespace {

// Converts R lists into the library's settings and local sets, runs one internal step on them and
// hands the result back as plain R values. A query can be followed in two stages:
// harness_prepare_local_set returns the centred local rows, and harness_fit_query_model accepts a
// list with those same names. Both read their settings through make_settings, which looks each
// entry up by name, so a list lacking one raises an R error.
korvane::FitSettings make_settings(Rcpp::List s) {
  korvane::FitSettings settings;
  settings.max_comp = Rcpp::as<unsigned int>(s["max_comp"]);
  settings.n_neighbors = Rcpp::as<int>(s["n_neighbors"]);
  settings.kernel_width = Rcpp::as<double>(s["kernel_width"]);
  settings.sparsity = Rcpp::as<double>(s["sparsity"]);
  settings.robust_code = Rcpp::as<int>(s["robust_method"]);
  // The method is derived from the code just stored, so the two fields cannot disagree.
  settings.robust_method =
      korvane::robust_method_from_code(settings.robust_code);
  settings.fair_constant = Rcpp::as<double>(s["fair_constant"]);
  settings.hampel_probs = Rcpp::as<arma::vec>(s["hampel_probs"]);
  settings.max_iter = Rcpp::as<int>(s["max_iter"]);
  settings.mean_center = Rcpp::as<bool>(s["mean_center"]);
  settings.resid_df = Rcpp::as<double>(s["resid_df"]);
  settings.tol = Rcpp::as<double>(s["tol"]);
  // Comes after the assignments above because it is handed the whole record: the cut-offs must be
  // set from the caller's values, not from defaults.
  korvane::set_hampel_cutoffs(settings, settings.max_comp);
  return settings;
}

// The component count goes out as a double because R has no unsigned integer type; whole numbers
// are exact there up to 2^53.
Rcpp::List fit_to_list(const korvane::PlsFit& fit) {
  return Rcpp::List::create(
      Rcpp::Named("scores") = fit.scores,
      Rcpp::Named("y_loadings") = fit.y_loadings,
      Rcpp::Named("score_ss") = fit.score_ss,
      Rcpp::Named("pred_path") = fit.pred_path,
      Rcpp::Named("n_fitted") = static_cast<double>(fit.n_fitted),
      Rcpp::Named("x_weights") = fit.x_weights,
      Rcpp::Named("x_loadings") = fit.x_loadings,
      Rcpp::Named("query_scores") = fit.query_scores,
      Rcpp::Named("x_resid_ss") = fit.x_resid_ss,
      Rcpp::Named("query_resid_ss") = fit.query_resid_ss);
}

// Rebuilds only the fields listed here. row_index stays empty, and max_comp and min_distance keep
// their initial 0 even if the list carries them, so code fed from this record must not depend on
// those three.
korvane::LocalSet local_from_list(Rcpp::List l) {
  korvane::LocalSet local;
  local.weights = Rcpp::as<arma::vec>(l["weights"]);
  local.x_centered = Rcpp::as<arma::mat>(l["x_centered"]);
  local.y_centered = Rcpp::as<arma::mat>(l["y_centered"]);
  local.y_center = Rcpp::as<arma::rowvec>(l["y_center"]);
  local.query_centered = Rcpp::as<arma::vec>(l["query_centered"]);
  local.robust_weights = Rcpp::as<arma::vec>(l["robust_weights"]);
  return local;
}

}  // namespace

// [[Rcpp::export]]
double harness_weighted_median(const arma::vec& x, const arma::vec& w) {
  return korvane::weighted_median(x, w);
}

// [[Rcpp::export]]
double harness_robust_scale(const arma::vec& d, const arma::vec& w) {
  return korvane::robust_scale(d, w);
}

// [[Rcpp::export]]
arma::vec harness_spatial_median(const arma::mat& x, const arma::vec& w) {
  return korvane::spatial_median(x, w);
}

// [[Rcpp::export]]
double harness_fair_weight(double z, double c) { return korvane::fair_weight(z, c); }

// [[Rcpp::export]]
double harness_hampel_weight(double r, double t1, double t2, double t3) {
  return korvane::hampel_weight(r, t1, t2, t3);
}

// [[Rcpp::export]]
arma::vec harness_chi_cutoffs(const arma::vec& probs, double df) {
  return korvane::chi_cutoffs(probs, df);
}

// [[Rcpp::export]]
arma::vec harness_residual_weights(const arma::mat& e, const arma::vec& w, int method,
                             double c, const arma::vec& probs, double df) {
  // Code 1 gets an empty cut-off vector, leaving probs and df unread; other codes compute theirs.
  // Degrees of freedom are held at 1 or more: df = 0.4 is used as 1, df = 6 as 6.
  const arma::vec cutoffs =
      method == 1 ? arma::vec() : korvane::chi_cutoffs(probs, std::max(1.0, df));
  return korvane::residual_weights(
      e, w, korvane::robust_method_from_code(method), c, cutoffs);
}

// [[Rcpp::export]]
Rcpp::List harness_fit_weighted_pls(const arma::mat& x, const arma::mat& y,
                              const arma::vec& w, unsigned int n_components,
                              double sparsity, const arma::vec& x0, double tol,
                              bool keep_diagnostics) {
  return fit_to_list(korvane::fit_weighted_pls(x, y, w, n_components, sparsity,
                                               x0, tol, keep_diagnostics));
}

// [[Rcpp::export]]
// `transposed`: the local rows are gathered from the transpose of x_train,
// as the routines do when many queries share a call.
Rcpp::List harness_prepare_local_set(const arma::mat& x_train, const arma::mat& y_train,
                               const arma::vec& distances,
                               const arma::vec& query_row, Rcpp::List settings,
                               bool transposed = false, bool table = false) {
  const arma::uword n = x_train.n_rows;
  arma::uvec neighbor_index(n, arma::fill::zeros);
  arma::vec similarity(n, arma::fill::zeros);
  korvane::LocalSet local;
  const korvane::FitSettings fit_settings = make_settings(settings);
  if (table) {
    // The chosen rows among others (every third row), as a group's table
    // holds the union of its queries' rows, so that table columns and
    // training rows differ.
    korvane::select_local_rows(local, distances, n, fit_settings,
                               neighbor_index, similarity);
    std::vector<char> held(n, 0);
    for (const arma::uword row : local.row_index) held[row] = 1;
    std::vector<arma::uword> rows;
    arma::uvec slot(n, arma::fill::zeros);
    for (arma::uword t = 0; t < n; ++t)
      if (held[t] || t % 3 == 0) {
        slot[t] = rows.size();
        rows.push_back(t);
      }
    arma::mat row_table;
    korvane::copy_rows_to_table(x_train, rows, row_table);
    const arma::uvec columns = slot.elem(local.row_index);
    korvane::complete_local_set(local, x_train, row_table, columns, y_train,
                                query_row, fit_settings);
  } else {
    const arma::mat x_train_t = transposed ? arma::mat(x_train.t()) : arma::mat();
    korvane::prepare_local_set(local, x_train, x_train_t, y_train, distances,
                               query_row, fit_settings, neighbor_index,
                               similarity);
  }
  return Rcpp::List::create(
      Rcpp::Named("row_index") = local.row_index,
      Rcpp::Named("weights") = local.weights,
      Rcpp::Named("x_centered") = local.x_centered,
      Rcpp::Named("y_centered") = local.y_centered,
      Rcpp::Named("y_center") = local.y_center,
      Rcpp::Named("query_centered") = local.query_centered,
      Rcpp::Named("robust_weights") = local.robust_weights,
      Rcpp::Named("max_comp") = static_cast<double>(local.max_comp),
      Rcpp::Named("min_distance") = local.min_distance);
}

// [[Rcpp::export]]
Rcpp::List harness_fit_query_model(Rcpp::List local, unsigned int n_components,
                             Rcpp::List settings) {
  // The number of components is passed explicitly; the rebuilt local set's own max_comp is 0 here.
  const korvane::QueryModel model = korvane::fit_query_model(
      local_from_list(local), n_components, make_settings(settings), false);
  // Assigning to a name the list lacks appends an entry, so the ten fit entries come first,
  // followed by the fit weights and the prediction.
  Rcpp::List out = fit_to_list(model.fit);
  out["fit_weights"] = model.fit_weights;
  out["prediction"] = model.prediction;
  return out;
}
