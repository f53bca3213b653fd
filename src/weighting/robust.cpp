#include "weighting/weighting.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace korvane {

namespace {

// The weighted median's cumulative weight counts as reaching half the total
// within this fraction of the total, so that rounding in the running sum
// does not decide which of two middle values is taken.
constexpr double median_half_tolerance = 1e-9;

// The spatial median's Weiszfeld iteration: at most this many steps, and
// relative floors, both tiny against the data's own scale, for a row's
// distance to the centre (a fraction of the largest distance) and for the
// step that counts as settled (a fraction of the centre's length, or 1).
constexpr int spatial_median_max_iterations = 1000;
constexpr double spatial_median_distance_floor = 1e-12;
constexpr double spatial_median_settled_step = 1e-12;

}  // namespace

arma::uvec stable_order(const arma::vec& values) {
  // The stable sort keeps tied values in position order, so results do not
  // depend on how a sort happens to break ties. A NaN is rejected with the
  // same text the library's own sorts use.
  if (values.has_nan()) throw std::logic_error("sort_index(): detected NaN");
  return arma::stable_sort_index(values, "ascend");
}

double weighted_median(const arma::vec& values, const arma::vec& weights) {
  const arma::uvec order = stable_order(values);
  const arma::uword n = values.n_elem;

  const double total = arma::accu(weights);
  const double half = 0.5 * total;
  const double tol = median_half_tolerance * total;

  double running = 0.0;
  for (arma::uword j = 0; j < n; ++j) {
    running += weights(order(j));
    if (running >= half - tol) {
      // Exactly half the weight on either side: average the two middle
      // values, as the ordinary median does for an even count.
      if (std::fabs(running - half) <= tol && j + 1 < n)
        return (values(order(j)) + values(order(j + 1))) * 0.5;
      return values(order(j));
    }
  }
  // Only reachable with weights outside the contract (negative or NaN).
  return values(order(n - 1));
}

double robust_scale(const arma::vec& values, const arma::vec& weights) {
  const double m = weighted_median(values, weights);
  if (m > 0.0) return m;
  // More than half the weight sits at zero: measure the spread of the
  // non-zero part instead, and fall back to 1 so callers can always divide.
  const arma::uvec positive = arma::find(values > 0.0);
  if (positive.n_elem == 0) return 1.0;
  return weighted_median(values.elem(positive), weights.elem(positive));
}

arma::vec spatial_median(const arma::mat& x, const arma::vec& weights) {
  if (x.n_cols == 1) {
    arma::vec centre(1);
    centre(0) = weighted_median(x.col(0), weights);
    return centre;
  }

  const double total = arma::accu(weights);
  arma::vec centre = (x.t() * weights) / total;
  const arma::uword h = x.n_rows;
  arma::vec dist(h);

  for (int iter = 0; iter < spatial_median_max_iterations; ++iter) {
    const arma::mat diff = x.each_row() - centre.t();
    for (arma::uword k = 0; k < h; ++k) dist(k) = arma::norm(diff.row(k), 2);

    const double largest = dist.max();
    if (!(largest > 0.0)) return centre;
    // A row sitting on the current centre would get an infinite pull.
    const double smallest_allowed = spatial_median_distance_floor * largest;
    for (arma::uword k = 0; k < h; ++k)
      if (dist(k) < smallest_allowed) dist(k) = smallest_allowed;

    const arma::vec pull = weights / dist;
    const arma::vec next = (x.t() * pull) / arma::accu(pull);
    const double step = arma::norm(next - centre, 2);
    centre = next;
    if (step <=
        spatial_median_settled_step * std::max(1.0, arma::norm(centre, 2)))
      return centre;
  }
  return centre;
}

double fair_weight(double z, double c) {
  const double a = std::fabs(z / c) + 1.0;
  return 1.0 / (a * a);
}

double hampel_weight(double r, double t1, double t2, double t3) {
  if (r <= t1) return 1.0;
  if (r <= t2) return t1 / r;
  if (r <= t3) return ((t3 - r) * t1) / ((t3 - t2) * r);
  return 0.0;  // beyond the last cut-off, and NaN
}

arma::vec chi_cutoffs(const arma::vec& probs, double df) {
  arma::vec cutoffs(3);
  for (arma::uword j = 0; j < 3; ++j)
    cutoffs(j) = std::sqrt(R::qchisq(probs(j), df, 1, 0));
  return cutoffs;
}

arma::vec residual_weights(const arma::mat& residuals, const arma::vec& weights,
                           RobustMethod robust_method, double fair_constant,
                           const arma::vec& hampel_cutoffs) {
  arma::mat standardized = residuals;
  for (arma::uword j = 0; j < standardized.n_cols; ++j) {
    arma::vec column = standardized.col(j);
    column -= weighted_median(column, weights);
    double spread = robust_scale(arma::abs(column), weights);
    // Hampel proper measures residuals in normal standard deviations; the
    // raw-MAD variant keeps the median absolute deviation as it is.
    if (robust_method == RobustMethod::hampel)
      spread = mad_to_normal_sd * spread;
    standardized.col(j) = column / spread;
  }
  const arma::vec lengths = arma::sqrt(arma::sum(arma::square(standardized), 1));

  const arma::uword h = lengths.n_elem;
  arma::vec result(h);
  if (robust_method == RobustMethod::fair) {
    const double sigma = robust_scale(lengths, weights);
    for (arma::uword k = 0; k < h; ++k)
      result(k) = fair_weight(lengths(k) / sigma, fair_constant);
  } else {
    const arma::vec& cut = hampel_cutoffs;
    for (arma::uword k = 0; k < h; ++k)
      result(k) = hampel_weight(std::fabs(lengths(k)), cut(0), cut(1), cut(2));
  }
  return result;
}

}  // namespace korvane
