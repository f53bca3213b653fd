#include "weighting/weighting.h"

#include <algorithm>
#include <utility>
#include <vector>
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

namespace {

// A row's distance beside its number: the ordered searches compare these
// entries instead of reading the distance through the row number, a
// random read per comparison, with the same comparisons and so the same
// order. (similarity_weights keeps its indirect selection: writing the
// selected order back over all n rows cost more than it saved, 4% at
// 100,000 rows.)
using Keyed = std::pair<double, arma::uword>;

// Nearer first; equal distances lowest row number first. A function
// object, not a function: the sorts and std::nth_element then inline the
// comparison, where through a function pointer every comparison was a
// call.
struct Nearer {
  bool operator()(const Keyed& a, const Keyed& b) const {
    return a.first < b.first || (a.first == b.first && a.second < b.second);
  }
};

// The thread's buffer of keyed rows, kept between queries, sized for
// `count` entries.
std::vector<Keyed>& keyed_buffer(arma::uword count) {
  thread_local std::vector<Keyed> keyed;
  keyed.resize(count);
  return keyed;
}

// Fewest entries for the bucket sort below; fewer go to std::sort.
constexpr arma::uword bucket_sort_min = 32;
// Entries of one bucket beyond which it is sorted by std::sort instead of
// insertion.
constexpr arma::uword insertion_sort_max = 16;

void insertion_sort(Keyed* first, Keyed* last) {
  for (Keyed* it = first + 1; it < last; ++it) {
    const Keyed entry = *it;
    Keyed* hole = it;
    while (hole > first && Nearer()(entry, *(hole - 1))) {
      *hole = *(hole - 1);
      --hole;
    }
    *hole = entry;
  }
}

// The first k entries of `keyed` in Nearer order, as row numbers in
// `order`. std::sort's comparisons of scattered distances mispredict about
// every other branch (a twentieth of the interval routine's time at 200
// rows a query); spread over one bucket per entry by distance, the entries
// need only a few comparisons each. The bucket of a distance never
// decreases as the distance grows, and each bucket is sorted by the same
// comparison, so the order is std::sort's exactly.
void sort_nearest(std::vector<Keyed>& keyed, arma::uword k,
                  std::vector<arma::uword>& order) {
  order.resize(k);
  double lo = 0.0, hi = 0.0;
  if (k > 0) lo = hi = keyed[0].first;
  for (arma::uword t = 1; t < k; ++t) {
    lo = std::min(lo, keyed[t].first);
    hi = std::max(hi, keyed[t].first);
  }
  const double range = hi - lo;
  if (k < bucket_sort_min || !(range > 0.0) || !std::isfinite(range)) {
    std::sort(keyed.begin(), keyed.begin() + k, Nearer());
    for (arma::uword t = 0; t < k; ++t) order[t] = keyed[t].second;
    return;
  }
  thread_local std::vector<arma::uword> start, bucket;
  thread_local std::vector<Keyed> sorted;
  start.assign(k + 1, 0);
  bucket.resize(k);
  sorted.resize(k);
  const double scale = static_cast<double>(k - 1) / range;
  for (arma::uword t = 0; t < k; ++t) {
    const double position = (keyed[t].first - lo) * scale;
    const arma::uword b =
        std::min<arma::uword>(k - 1, static_cast<arma::uword>(position));
    bucket[t] = b;
    ++start[b + 1];
  }
  for (arma::uword b = 0; b < k; ++b) start[b + 1] += start[b];
  for (arma::uword t = 0; t < k; ++t) sorted[start[bucket[t]]++] = keyed[t];
  // start[b] now ends bucket b.
  arma::uword first = 0;
  for (arma::uword b = 0; b < k; ++b) {
    const arma::uword last = start[b];
    if (last - first > insertion_sort_max)
      std::sort(sorted.begin() + first, sorted.begin() + last, Nearer());
    else if (last - first > 1)
      insertion_sort(sorted.data() + first, sorted.data() + last);
    first = last;
  }
  for (arma::uword t = 0; t < k; ++t) order[t] = sorted[t].second;
}

// The first min(k, keyed.size()) entries of `keyed`, nearest first, as row
// numbers in `order`.
void nearest_prefix(std::vector<Keyed>& keyed, arma::uword k,
                    std::vector<arma::uword>& order) {
  k = std::min<arma::uword>(k, keyed.size());
  if (k < keyed.size())
    std::nth_element(keyed.begin(), keyed.begin() + k, keyed.end(), Nearer());
  sort_nearest(keyed, k, order);
}

}  // namespace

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

  const double* dist = distances.memptr();
  const KernelScale kernel =
      kernel_scale(dist, neighbor_index.memptr(), k, kernel_width, robust);
  if (!kernel.usable) {
    for (arma::uword j = 0; j < k; ++j) weights[neighbor_index[j]] = 1.0;
    return k;
  }
  arma::uword count = 0;
  for (arma::uword j = 0; j < k; ++j) {
    const arma::uword row = neighbor_index[j];
    const double w = std::exp(-(dist[row] - kernel.d_min) / kernel.bandwidth);
    if (w >= weight_floor) {
      weights[row] = w;
      ++count;
    }
  }
  return count;
}

KernelScale kernel_scale(const double* distances, const arma::uword* rows,
                         arma::uword k, double kernel_width, bool robust) {
  KernelScale kernel;
  double total = 0.0;
  for (arma::uword j = 0; j < k; ++j) {
    const double d = distances[rows[j]];
    if (d < kernel.d_min) kernel.d_min = d;
    total += d;
  }
  if (k < 2) return kernel;

  const double mean = total / k;
  double squares = 0.0;
  for (arma::uword j = 0; j < k; ++j) {
    const double dev = distances[rows[j]] - mean;
    squares += dev * dev;
  }
  const double sd = std::sqrt(squares / (k - 1));

  double scale = 0.0;
  if (robust) {
    std::vector<double> scratch(k);
    for (arma::uword j = 0; j < k; ++j) scratch[j] = distances[rows[j]];
    const double centre = median(scratch);
    for (arma::uword j = 0; j < k; ++j)
      scratch[j] = std::fabs(distances[rows[j]] - centre);
    scale = mad_to_normal_sd * median(scratch);
  }
  // A degenerate robust scale (more than half the distances tied at the
  // median) falls back to the standard deviation.
  if (!robust || !(scale > 0.0)) scale = sd;
  kernel.usable = scale > 0.0 && scale <= std::numeric_limits<double>::max();
  kernel.bandwidth = kernel_width * scale;
  return kernel;
}

double effective_neighbors(const arma::vec& weights) {
  const double weight_sum = arma::accu(weights);
  return weight_sum * weight_sum / arma::accu(arma::square(weights));
}

void nearest_first(const arma::vec& distances, arma::uword k,
                   std::vector<arma::uword>& order) {
  const arma::uword n = distances.n_elem;
  std::vector<Keyed>& keyed = keyed_buffer(n);
  const double* dist = distances.memptr();
  for (arma::uword t = 0; t < n; ++t) keyed[t] = Keyed(dist[t], t);
  nearest_prefix(keyed, k, order);
}

void nearest_first_among(const arma::vec& distances, const arma::uword* rows,
                         arma::uword count, arma::uword k,
                         std::vector<arma::uword>& order) {
  std::vector<Keyed>& keyed = keyed_buffer(count);
  const double* dist = distances.memptr();
  for (arma::uword t = 0; t < count; ++t) keyed[t] = Keyed(dist[rows[t]], rows[t]);
  nearest_prefix(keyed, k, order);
}

void prefix_weights(const arma::vec& distances,
                    const std::vector<arma::uword>& order, arma::uword k,
                    double kernel_width, bool robust, arma::uvec& row_index,
                    arma::vec& weights) {
  const double* dist = distances.memptr();
  const KernelScale kernel =
      kernel_scale(dist, order.data(), k, kernel_width, robust);
  // Rows in ascending row order, as the selection over all rows lists them.
  std::vector<arma::uword> rows(order.begin(), order.begin() + k);
  std::sort(rows.begin(), rows.end());
  row_index.set_size(k);
  weights.set_size(k);
  arma::uword count = 0;
  for (arma::uword row : rows) {
    const double w = kernel.usable
                         ? std::exp(-(dist[row] - kernel.d_min) / kernel.bandwidth)
                         : 1.0;
    if (w >= weight_floor) {
      row_index[count] = row;
      weights[count] = w;
      ++count;
    }
  }
  row_index.resize(count);
  weights.resize(count);
}

}  // namespace korvane
