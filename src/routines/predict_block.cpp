#include "routines/routines.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane {

namespace {

constexpr double sqrt_epsilon = 1.4901161193847656e-08;  // 2^-26

bool is_finite_magnitude(double x) {
  return std::fabs(x) <= std::numeric_limits<double>::max();
}

}  // namespace

// The training data are never centred or deflated: each query's weighted
// means, centred cross-covariance and sums of squares come from block-wide
// products, and only the p x q cross-covariance is deflated per component.
// New directions are made orthogonal to earlier ones through the stored
// directions and loadings instead.
void predict_block(const arma::mat& x_train, const arma::mat& x_train_t,
                   const arma::mat& y_train_t, const arma::mat& y_train,
                   const arma::vec& x_train_sumsq, const arma::mat& w,
                   const arma::uvec& comp_cap, const arma::mat& query_block,
                   arma::uword n_comp, double tol, arma::cube& result,
                   arma::uword start) {
  const arma::uword n = w.n_rows, c = w.n_cols;
  const arma::uword p = x_train_t.n_rows, q = y_train_t.n_rows;

  const arma::rowvec weight_sum = arma::sum(w, 0);
  arma::mat x_mean = x_train_t * w;
  x_mean.each_row() /= weight_sum;
  arma::mat y_mean = y_train_t * w;
  y_mean.each_row() /= weight_sum;
  const arma::mat query_centered = query_block - x_mean;

  // Weighted centred cross-covariances, one response column at a time.
  arma::cube cross(p, q, c, arma::fill::zeros);
  arma::vec ss_y(c, arma::fill::zeros);
  arma::mat f(n, c, arma::fill::zeros);
  for (arma::uword j = 0; j < q; ++j) {
    for (arma::uword i = 0; i < c; ++i) {
      const arma::vec y_dev = y_train.col(j) - y_mean(j, i);
      f.col(i) = y_dev % w.col(i);
      ss_y[i] += arma::dot(y_dev, f.col(i));
    }
    const arma::mat g = x_train_t * f;
    const arma::rowvec f_sum = arma::sum(f, 0);
    for (arma::uword i = 0; i < c; ++i)
      cross.slice(i).col(j) = g.col(i) - x_mean.col(i) * f_sum[i];
  }

  arma::vec ss_x = (x_train_sumsq.t() * w).t() -
                   weight_sum.t() % arma::sum(arma::square(x_mean), 0).t();
  for (arma::uword i = 0; i < c; ++i)
    if (!(ss_x[i] > 0.0)) ss_x[i] = 0.0;

  arma::mat y_hat = y_mean;
  // No query gets more components than its cap (at most p and n - 1), so
  // the stored directions and loadings are sized by the caps, not by the
  // requested count, which may be as large as the int range.
  const arma::uword max_cap = c > 0 ? comp_cap.max() : 0;
  arma::cube directions(p, std::min(max_cap, n_comp), c, arma::fill::zeros);
  arma::cube loadings(p, std::min(max_cap, n_comp), c, arma::fill::zeros);

  arma::vec norm0(c);
  std::vector<bool> active(c, false);
  for (arma::uword i = 0; i < c; ++i) {
    norm0[i] = arma::norm(cross.slice(i), "fro");
    // Predictors without weighted variance (a query whose weighted rows are
    // all the same spectrum) have no direction to give: their cross-
    // covariance is only the rounding left by the products above, and
    // extracting a component from it would amplify that noise without
    // bound.
    active[i] = comp_cap[i] != 0 && ss_x[i] > 0.0 &&
                is_finite_magnitude(norm0[i]) &&
                norm0[i] > std::sqrt(ss_x[i] * ss_y[i]) * sqrt_epsilon;
  }

  arma::mat d(p, c);
  arma::vec tt(c);
  arma::vec eigval;
  arma::mat eigvec;
  for (arma::uword a = 0; a < n_comp; ++a) {
    // A block can take seconds: a worker told to stop leaves it between
    // two components (the call is abandoned, so nothing half-written is
    // kept).
    stop_if_told();
    if (std::none_of(active.begin(), active.end(), [](bool b) { return b; })) {
      // Every query has stopped: the remaining slices repeat the last
      // predictions. Responses outermost, so that an empty response set
      // costs nothing however many slices were asked for.
      for (arma::uword i = 0; i < c; ++i)
        for (arma::uword j = 0; j < q; ++j)
          for (arma::uword s = a; s < n_comp; ++s)
            result(start + i, j, s) = y_hat(j, i);
      return;
    }
    d.zeros();
    arma::uword count = 0;
    for (arma::uword i = 0; i < c; ++i) {
      if (!active[i]) continue;
      const arma::mat& s_i = cross.slice(i);
      const double s_norm = arma::norm(s_i, "fro");
      if (a >= comp_cap[i] || !(s_norm > norm0[i] * tol)) {
        active[i] = false;
        continue;
      }
      arma::vec dir;
      if (q == 1) {
        dir = s_i.col(0) / s_norm;
      } else {
        if (!arma::eig_sym(eigval, eigvec, s_i.t() * s_i, "dc")) {
          active[i] = false;
          continue;
        }
        const arma::vec sv = s_i * eigvec.col(q - 1);
        dir = sv / arma::norm(sv, 2);
      }
      if (a > 0) {
        const arma::mat& r_i = directions.slice(i);
        const arma::mat& p_i = loadings.slice(i);
        dir -= r_i.cols(0, a - 1) * (p_i.cols(0, a - 1).t() * dir);
      }
      d.col(i) = dir;
      ++count;
    }

    if (count > 0) {
      arma::mat t = x_train * d;
      f.zeros();
      for (arma::uword i = 0; i < c; ++i) {
        if (!active[i]) continue;
        t.col(i) -= arma::dot(x_mean.col(i), d.col(i));
        f.col(i) = t.col(i) % w.col(i);
        tt[i] = arma::dot(t.col(i), f.col(i));
        if (!(tt[i] > ss_x[i] * tol && is_finite_magnitude(tt[i]))) {
          active[i] = false;
          f.col(i).zeros();
        }
      }
      const arma::mat g = x_train_t * f;

      for (arma::uword i = 0; i < c; ++i) {
        if (!active[i]) continue;
        const arma::vec dir = d.col(i);
        const arma::vec x_loading =
            (g.col(i) - x_mean.col(i) * arma::accu(f.col(i))) / tt[i];
        const arma::vec y_loading = cross.slice(i).t() * dir / tt[i];
        const double query_score = arma::dot(query_centered.col(i), dir);
        y_hat.col(i) += y_loading * query_score;
        cross.slice(i) -= x_loading * (tt[i] * y_loading).t();
        directions.slice(i).col(a) = dir;
        loadings.slice(i).col(a) = x_loading;
      }
    }

    for (arma::uword i = 0; i < c; ++i)
      for (arma::uword j = 0; j < q; ++j) result(start + i, j, a) = y_hat(j, i);
  }
}

}  // namespace korvane
