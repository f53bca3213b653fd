// The per-row measures of the prediction intervals' difficulty score:
// means over each row's nearest rows and the row's extrapolation off a
// global PCA. They replace R expressions that cost a prediction's
// intervals a tenth of a plain prediction's time in allocations and
// passes over queries x neighbours; each sums in the order the R
// expressions did, with R's own accumulator (long double in rowSums()),
// so the results are the same numbers.
#include "weighting/weighting.h"

#include "common/runtime.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace korvane {

namespace {

// rowSums() accumulates in long double; the sums below do too, so that
// they round as R's did.
using RowSum = long double;

void require_neighbour_count(const arma::umat& neighbours, arma::uword count) {
  if (count < 1 || count > neighbours.n_cols)
    throw std::invalid_argument(
        "count must be between 1 and the number of neighbour columns");
}

// Rows of the extrapolation pass per block: a block's centred rows and
// their fit off the components (2 x 256 x p doubles) stay in cache between
// the products and the sums.
constexpr arma::uword extrapolation_block_rows = 256;

// Rows of the mean-distance pass per task: a few hundred microseconds of
// work at ten neighbours over a few hundred columns, long against handing
// out a task, short enough that the last tasks even out the threads.
constexpr arma::uword distance_task_rows = 128;

}  // namespace

arma::cube neighbour_means(const arma::mat& values, const arma::umat& neighbours,
                           const arma::uvec& counts) {
  for (arma::uword k = 0; k < counts.n_elem; ++k) {
    require_neighbour_count(neighbours, counts(k));
    if (k > 0 && counts(k) < counts(k - 1))
      throw std::invalid_argument("counts must not decrease");
  }
  const arma::uword m = neighbours.n_rows, n_counts = counts.n_elem;
  arma::cube means(m, values.n_cols, n_counts);
  if (n_counts == 0) return means;
  const arma::uword longest = counts(n_counts - 1);
  arma::vec total(m);
  for (arma::uword c = 0; c < values.n_cols; ++c) {
    const double* column = values.colptr(c);
    total.zeros();
    arma::uword next = 0;
    // Neighbour by neighbour over all rows, so that each row's sum runs in
    // neighbour order and the shorter counts' sums are its prefixes.
    for (arma::uword j = 0; j < longest; ++j) {
      const arma::uword* rows = neighbours.colptr(j);
      double* sums = total.memptr();
      for (arma::uword i = 0; i < m; ++i) sums[i] += column[rows[i]];
      while (next < n_counts && counts(next) == j + 1) {
        means.slice(next).col(c) = total / static_cast<double>(j + 1);
        ++next;
      }
    }
  }
  return means;
}

arma::vec neighbour_mean_distance(const arma::mat& from, const arma::mat& train,
                                  const arma::umat& neighbours,
                                  arma::uword count, const QueryThreads& run) {
  require_neighbour_count(neighbours, count);
  if (from.n_cols != train.n_cols)
    throw std::invalid_argument("from and train must have the same columns");
  if (from.n_rows != neighbours.n_rows)
    throw std::invalid_argument(
        "neighbours must have one row per row of from");
  const arma::uword m = neighbours.n_rows, n = train.n_rows, r = from.n_cols;
  const double* f = from.memptr();
  const double* t = train.memptr();
  arma::vec mean(m);
  double* out = mean.memptr();
  // Each pair's squares summed over the columns in order, as R's rowSums()
  // sums them (in long double); four of a row's neighbours at a time, whose
  // four independent sums keep the additions' pipeline full where one sum
  // waited on each addition. Every row is summed alone, so its mean does
  // not depend on the threads or on the task that holds it.
  const auto mean_of_row = [&](arma::uword i) {
    double total = 0.0;
    arma::uword j = 0;
    for (; j + 4 <= count; j += 4) {
      const double* t0 = t + neighbours.at(i, j);
      const double* t1 = t + neighbours.at(i, j + 1);
      const double* t2 = t + neighbours.at(i, j + 2);
      const double* t3 = t + neighbours.at(i, j + 3);
      RowSum s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      for (arma::uword c = 0; c < r; ++c) {
        const double value = f[i + c * m];
        const double d0 = value - t0[c * n], d1 = value - t1[c * n];
        const double d2 = value - t2[c * n], d3 = value - t3[c * n];
        const double q0 = d0 * d0, q1 = d1 * d1, q2 = d2 * d2, q3 = d3 * d3;
        s0 += q0;
        s1 += q1;
        s2 += q2;
        s3 += q3;
      }
      total += std::sqrt(static_cast<double>(s0));
      total += std::sqrt(static_cast<double>(s1));
      total += std::sqrt(static_cast<double>(s2));
      total += std::sqrt(static_cast<double>(s3));
    }
    for (; j < count; ++j) {
      const arma::uword row = neighbours.at(i, j);
      RowSum squares = 0.0;
      for (arma::uword c = 0; c < r; ++c) {
        const double difference = f[i + c * m] - t[row + c * n];
        const double square = difference * difference;
        squares += square;
      }
      total += std::sqrt(static_cast<double>(squares));
    }
    out[i] = total / static_cast<double>(count);
  };
  run_query_tasks(m, distance_task_rows, run, [&]() -> TaskBody {
    return [&](arma::uword task) {
      const arma::uword first = task * distance_task_rows;
      const arma::uword last = std::min(first + distance_task_rows, m);
      for (arma::uword i = first; i < last; ++i) mean_of_row(i);
    };
  });
  return mean;
}

Extrapolation library_extrapolation(const arma::mat& x, const arma::vec& center,
                                    const arma::mat& rotation,
                                    const arma::vec& sdev, double ncomp) {
  const arma::uword m = x.n_rows, p = x.n_cols, a = rotation.n_cols;
  if (center.n_elem != p || rotation.n_rows != p)
    throw std::invalid_argument("center and rotation must match the columns of x");
  if (sdev.n_elem != a)
    throw std::invalid_argument("sdev must have one entry per rotation column");
  Extrapolation out;
  out.gh.set_size(m);
  out.spe.set_size(m);
  out.standardized.set_size(m, a);
  arma::mat centred;
  for (arma::uword first = 0; first < m; first += extrapolation_block_rows) {
    const arma::uword count = std::min(extrapolation_block_rows, m - first);
    centred.set_size(count, p);
    for (arma::uword j = 0; j < p; ++j) {
      const double* column = x.colptr(j) + first;
      double* target = centred.colptr(j);
      const double shift = center(j);
      for (arma::uword i = 0; i < count; ++i) target[i] = column[i] - shift;
    }
    // The same two BLAS products as R's %*% and tcrossprod() on these
    // rows: each entry of a product depends on its own row alone.
    const arma::mat scores = centred * rotation;
    const arma::mat fitted = scores * rotation.t();
    const double* c = centred.memptr();
    const double* f = fitted.memptr();
    const double* s = scores.memptr();
    for (arma::uword i = 0; i < count; ++i) {
      RowSum gh = 0.0;
      for (arma::uword k = 0; k < a; ++k) {
        const double standardized = s[i + k * count] / sdev[k];
        out.standardized.at(first + i, k) = standardized;
        const double square = standardized * standardized;
        gh += square;
      }
      out.gh[first + i] = static_cast<double>(gh) / ncomp;
    }
    // Four rows at a time, each row's sum in a register of its own: R's row
    // sums add the columns in order, as these do, and the four rows' sums
    // overlap their additions.
    arma::uword i = 0;
    for (; i + 4 <= count; i += 4) {
      RowSum spe0 = 0.0, spe1 = 0.0, spe2 = 0.0, spe3 = 0.0;
      for (arma::uword j = 0; j < p; ++j) {
        const double* cj = c + i + j * count;
        const double* fj = f + i + j * count;
        const double r0 = cj[0] - fj[0], r1 = cj[1] - fj[1];
        const double r2 = cj[2] - fj[2], r3 = cj[3] - fj[3];
        const double s0 = r0 * r0, s1 = r1 * r1, s2 = r2 * r2, s3 = r3 * r3;
        spe0 += s0;
        spe1 += s1;
        spe2 += s2;
        spe3 += s3;
      }
      out.spe[first + i] = static_cast<double>(spe0);
      out.spe[first + i + 1] = static_cast<double>(spe1);
      out.spe[first + i + 2] = static_cast<double>(spe2);
      out.spe[first + i + 3] = static_cast<double>(spe3);
    }
    for (; i < count; ++i) {
      RowSum spe = 0.0;
      for (arma::uword j = 0; j < p; ++j) {
        const double residual = c[i + j * count] - f[i + j * count];
        const double square = residual * residual;
        spe += square;
      }
      out.spe[first + i] = static_cast<double>(spe);
    }
  }
  return out;
}

}  // namespace korvane
