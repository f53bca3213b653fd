#include "binding/binding.h"
#include "diagnostics/diagnostics.h"
#include "pls/pls.h"
#include "routines/routines.h"
#include "routines/validate.h"
#include "weighting/weighting.h"

#include <algorithm>
#include <limits>

namespace korvane {

Rcpp::List korvane_local_cpp(const arma::mat& x_train, const arma::mat& y_train,
                             const arma::mat& x_query, const arma::mat& d_train,
                             const arma::mat& d_query, int n_comp,
                             double kernel_width, int n_neighbors,
                             double sparsity, int robust_method,
                             double fair_constant, const arma::vec& hampel_probs,
                             int max_iter, bool mean_center, double tol,
                             double conf_level) {
  const arma::uword n = x_train.n_rows, p = x_train.n_cols;
  const arma::uword q = y_train.n_cols, m = x_query.n_rows;

  const FitSettings settings = make_fit_settings(
      static_cast<arma::uword>(std::max(1, n_comp)), n, q, kernel_width,
      n_neighbors, sparsity, robust_method, fair_constant, hampel_probs,
      max_iter, mean_center, tol);
  const double nan = std::numeric_limits<double>::quiet_NaN();

  arma::mat pred(m, q, arma::fill::zeros);
  arma::cube coef(m, p, q, arma::fill::zeros);
  arma::mat vip(m, p);
  vip.fill(nan);
  arma::mat selected(m, p, arma::fill::zeros);
  arma::mat reliability(m, 11);
  reliability.fill(nan);
  arma::vec omega_sum(n, arma::fill::zeros);
  arma::vec omega_robust_sum(n, arma::fill::zeros);
  arma::mat selected_comp(p, settings.max_comp, arma::fill::zeros);
  arma::vec comp_count(settings.max_comp, arma::fill::zeros);

  if (m > 0) require_local_set_inputs(x_train, d_train, settings);

  QueryBuffers buffers = make_query_buffers(x_train, d_train, settings);
  LocalSet local;
  // One model record for the whole call: each fit overwrites it in place,
  // so its h x A and p x A matrices are not allocated anew for every query.
  QueryModel model;

  for (arma::uword i = 0; i < m; ++i) {
    local_set_for_query(buffers, local, x_train, y_train, x_query, d_train,
                        d_query, i, settings);

    const double weight_sum = arma::accu(local.weights);
    reliability(i, 0) = weight_sum * weight_sum /
                        arma::accu(arma::square(local.weights));
    reliability(i, 1) = local.min_distance;
    const arma::uword c0 = std::min(local.max_comp, settings.max_comp);
    reliability(i, 2) = static_cast<double>(c0);

    if (c0 == 0) {
      pred.row(i) = local.y_center;
      omega_sum.elem(local.row_index) += local.weights;
      omega_robust_sum.elem(local.row_index) += local.weights;
      continue;
    }

    fit_query_model(local, c0, settings, true, model);
    pred.row(i) = model.prediction;
    omega_sum.elem(local.row_index) += local.weights;
    omega_robust_sum.elem(local.row_index) += model.fit_weights;
    if (model.fit.n_fitted == 0) continue;

    const arma::mat b = pls_coefficients(model);
    for (arma::uword r = 0; r < q; ++r)
      for (arma::uword j = 0; j < p; ++j) coef(i, j, r) = b(j, r);
    component_importance(model, p, i, vip, selected, selected_comp, comp_count);
    reliability_row(model, conf_level, i, reliability);
  }

  // Element by element into a list that is already protected, each through
  // the allocation-safe helpers: a refused allocation must unwind and free
  // the native results above.
  Rcpp::List list(r_named_list({"pred", "coef", "vip", "selected",
                                "reliability", "omega_sum", "omega_robust_sum",
                                "selected_comp", "comp_count"}));
  SET_VECTOR_ELT(list, 0, r_matrix(pred));
  SET_VECTOR_ELT(list, 1, r_array(coef));
  SET_VECTOR_ELT(list, 2, r_matrix(vip));
  SET_VECTOR_ELT(list, 3, r_matrix(selected));
  SET_VECTOR_ELT(list, 4, r_matrix(reliability));
  SET_VECTOR_ELT(list, 5, r_matrix(omega_sum));
  SET_VECTOR_ELT(list, 6, r_matrix(omega_robust_sum));
  SET_VECTOR_ELT(list, 7, r_matrix(selected_comp));
  SET_VECTOR_ELT(list, 8, r_matrix(comp_count));
  return list;
}

}  // namespace korvane
