#include "weighting/weighting.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane {

double median(std::vector<double>& values) {
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + mid, values.end());
  if (values.size() % 2 == 1) return values[mid];
  // After the selection every value before `mid` is no greater than it, so
  // the lower middle value is the largest of them.
  const double lower = *std::max_element(values.begin(), values.begin() + mid);
  return (values[mid] + lower) * 0.5;
}

arma::uword similarity_weights(const arma::vec& distances, arma::uword n,
                               arma::uword k, double kernel_width,
                               arma::vec& weights, arma::uvec& neighbor_index,
                               bool robust) {
  weights.zeros();
  for (arma::uword t = 0; t < n; ++t) neighbor_index[t] = t;

  if (k < n) {
    // Rows at exactly the same distance are taken lowest row number first:
    // the selection procedure alone would choose among them by where they
    // happen to sit in the buffer, and which tied rows enter the local model
    // must not depend on that. Without ties the order is the distance order.
    const double* dist = distances.memptr();
    std::nth_element(neighbor_index.begin(), neighbor_index.begin() + k,
                     neighbor_index.end(),
                     [dist](arma::uword a, arma::uword b) {
                       return dist[a] < dist[b] || (dist[a] == dist[b] && a < b);
                     });
  }
  if (k == 0) return 0;

  double d_min = std::numeric_limits<double>::infinity();
  double total = 0.0;
  for (arma::uword j = 0; j < k; ++j) {
    const double d = distances[neighbor_index[j]];
    if (d < d_min) d_min = d;
    total += d;
  }

  bool usable_scale = false;
  double scale = 0.0;
  if (k > 1) {
    const double mean = total / k;
    double squares = 0.0;
    for (arma::uword j = 0; j < k; ++j) {
      const double dev = distances[neighbor_index[j]] - mean;
      squares += dev * dev;
    }
    const double sd = std::sqrt(squares / (k - 1));

    if (robust) {
      std::vector<double> scratch(k);
      for (arma::uword j = 0; j < k; ++j)
        scratch[j] = distances[neighbor_index[j]];
      const double centre = median(scratch);
      for (arma::uword j = 0; j < k; ++j)
        scratch[j] = std::fabs(distances[neighbor_index[j]] - centre);
      scale = mad_to_normal_sd * median(scratch);
    }
    // A degenerate robust scale (more than half the distances tied at the
    // median) falls back to the standard deviation.
    if (!robust || !(scale > 0.0)) scale = sd;
    usable_scale = scale > 0.0 &&
                   scale <= std::numeric_limits<double>::max();
  }

  if (!usable_scale) {
    for (arma::uword j = 0; j < k; ++j) weights[neighbor_index[j]] = 1.0;
    return k;
  }

  const double bandwidth = kernel_width * scale;
  arma::uword count = 0;
  for (arma::uword j = 0; j < k; ++j) {
    const arma::uword row = neighbor_index[j];
    const double w = std::exp(-(distances[row] - d_min) / bandwidth);
    if (w >= weight_floor) {
      weights[row] = w;
      ++count;
    }
  }
  return count;
}

}  // namespace korvane
