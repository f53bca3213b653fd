#include "weighting/weighting.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace korvane {

void distances_from_cross(const arma::vec& train_sumsq, const double* cross,
                          double query_sumsq, arma::vec& distances) {
  const arma::uword n = train_sumsq.n_elem;
  distances.set_size(n);  // no-op for the caller's buffer of n entries
  const double* sumsq = train_sumsq.memptr();
  double* out = distances.memptr();
  for (arma::uword t = 0; t < n; ++t)
    out[t] = distance_from_cross(sumsq[t], query_sumsq, cross[t]);
}

void query_distances(const arma::mat& d_train, const arma::vec& train_sumsq,
                     const arma::mat& d_query, arma::uword query,
                     arma::vec& distances) {
  const arma::mat v = d_query.row(query).t();
  arma::mat cross;
  row_cross_products(d_train, v, cross);
  distances_from_cross(train_sumsq, cross.memptr(), arma::accu(arma::square(v)),
                       distances);
}

RepeatedRows repeated_rows(const arma::mat& d_train, const arma::vec& row_sumsq) {
  const arma::uword n = d_train.n_rows, r = d_train.n_cols;
  // A NaN is unordered against everything, which would break the strict
  // ordering the sort relies on; rows holding one (their sum of squares is
  // NaN) equal nothing and stay out.
  std::vector<std::pair<double, arma::uword>> keyed;
  keyed.reserve(n);
  for (arma::uword t = 0; t < n; ++t)
    if (!std::isnan(row_sumsq[t])) keyed.emplace_back(row_sumsq[t], t);

  // By sum of squares, then by value, then by row number: equal rows have
  // equal sums and end up adjacent, the lowest-numbered first. The sums are
  // read from one array, so the rows' values are compared only where two
  // sums tie.
  const auto less = [&d_train, r](const std::pair<double, arma::uword>& a,
                                  const std::pair<double, arma::uword>& b) {
    if (a.first < b.first) return true;
    if (b.first < a.first) return false;
    for (arma::uword j = 0; j < r; ++j) {
      const double u = d_train.at(a.second, j), v = d_train.at(b.second, j);
      if (u < v) return true;
      if (v < u) return false;
    }
    return a.second < b.second;
  };
  std::sort(keyed.begin(), keyed.end(), less);
  std::vector<arma::uword> order(keyed.size());
  for (std::size_t s = 0; s < keyed.size(); ++s) order[s] = keyed[s].second;

  const auto equal = [&d_train, r](arma::uword a, arma::uword b) {
    for (arma::uword j = 0; j < r; ++j)
      if (d_train.at(a, j) != d_train.at(b, j)) return false;
    return true;
  };
  // Each row's first equal row, itself where it repeats none; collected
  // afterwards in row order so that the per-query copies run forward
  // through the distance vector.
  std::vector<arma::uword> first_equal(n);
  for (arma::uword t = 0; t < n; ++t) first_equal[t] = t;
  arma::uword count = 0;
  for (std::size_t s = 1; s < order.size(); ++s) {
    if (equal(order[s - 1], order[s])) {
      first_equal[order[s]] = first_equal[order[s - 1]];
      ++count;
    }
  }

  RepeatedRows repeated;
  repeated.rows.set_size(count);
  repeated.first.set_size(count);
  arma::uword s = 0;
  for (arma::uword t = 0; t < n; ++t) {
    if (first_equal[t] == t) continue;
    repeated.rows(s) = t;
    repeated.first(s) = first_equal[t];
    ++s;
  }
  return repeated;
}

void share_repeated_distances(const RepeatedRows& repeated,
                              arma::vec& distances) {
  for (arma::uword s = 0; s < repeated.rows.n_elem; ++s)
    distances(repeated.rows(s)) = distances(repeated.first(s));
}

}  // namespace korvane
