#include "pls/pls.h"
#include "routines/routines.h"
#include "routines/settings.h"
#include "routines/validate.h"
#include "weighting/weighting.h"

#include <algorithm>
#include <limits>

namespace korvane {

arma::cube korvane_general_cpp(const arma::mat& x_train, const arma::mat& y_train,
                               const arma::mat& x_query, const arma::mat& d_train,
                               const arma::mat& d_query,
                               const arma::Col<unsigned int>& comp_list,
                               double kernel_width, int n_neighbors,
                               double sparsity, int robust_method,
                               double fair_constant, const arma::vec& hampel_probs,
                               int max_iter, bool mean_center, double tol) {
  const arma::uword n_slices = comp_list.max();
  const arma::uword n = x_train.n_rows;
  const arma::uword q = y_train.n_cols, m = x_query.n_rows;

  // NaN marks what was not predicted; R shows it as NaN, not NA.
  arma::cube result(m, q, n_slices,
                    arma::fill::value(std::numeric_limits<double>::quiet_NaN()));
  if (m == 0 || n == 0) return result;

  const FitSettings settings = make_fit_settings(
      n_slices, n, q, kernel_width, n_neighbors, sparsity, robust_method,
      fair_constant, hampel_probs, max_iter, mean_center, tol);
  require_local_set_inputs(x_train, d_train, settings);

  QueryBuffers buffers = make_query_buffers(x_train, d_train, settings);
  LocalSet local;
  // One model record for the whole call, overwritten by every fit.
  QueryModel model;

  for (arma::uword i = 0; i < m; ++i) {
    local_set_for_query(buffers, local, x_train, y_train, x_query, d_train,
                        d_query, i, settings);
    const arma::uword cap = local.max_comp;

    if (robust_method != 0) {
      // Robust weights depend on the model, so every requested count gets a
      // model of its own; counts above the cap are fitted at the cap.
      for (arma::uword e = 0; e < comp_list.n_elem; ++e) {
        const arma::uword count = comp_list(e);
        const arma::uword fitted = std::min<arma::uword>(cap, count);
        if (fitted > 0) fit_query_model(local, fitted, settings, false, model);
        const arma::rowvec& prediction =
            fitted > 0 ? model.prediction : local.y_center;
        for (arma::uword j = 0; j < q; ++j)
          result(i, j, count - 1) = prediction(j);
      }
      continue;
    }

    // One fit serves every count: the centred prediction with k components
    // is column k - 1 of the fit's prediction path. The path is written
    // straight into the result, responses outermost: the slice count comes
    // from comp_list and may be huge, so nothing else may scale with it and
    // an empty response set must cost nothing.
    if (cap > 0) {
      fit_query_model(local, cap, settings, false, model);
      const arma::mat& path = model.fit.pred_path;
      for (arma::uword j = 0; j < q; ++j)
        for (arma::uword s = 0; s < n_slices; ++s)
          result(i, j, s) = local.y_center(j) + path(j, std::min(s, cap - 1));
    } else {
      for (arma::uword j = 0; j < q; ++j)
        for (arma::uword s = 0; s < n_slices; ++s)
          result(i, j, s) = local.y_center(j);
    }
  }
  return result;
}

}  // namespace korvane
