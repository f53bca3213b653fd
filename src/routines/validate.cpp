#include "routines/validate.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace korvane {

void require_distance_rows(const arma::mat& x_train, const arma::mat& d_train) {
  if (d_train.n_rows != x_train.n_rows) {
    std::ostringstream msg;
    msg << "d_train must have one row per training row: x_train has "
        << x_train.n_rows << " rows but d_train has " << d_train.n_rows;
    throw std::invalid_argument(msg.str());
  }
}

void require_kernel_width(double kernel_width) {
  // Negated so that NaN, for which every comparison is false, is rejected too; +Inf passes.
  if (!(kernel_width > 0.0)) {
    std::ostringstream msg;
    msg << "kernel_width must be positive (Inf gives equal weights): got ";
    if (std::isnan(kernel_width))
      msg << "NaN";
    else
      msg << kernel_width;
    throw std::invalid_argument(msg.str());
  }
}

void require_hampel_probs(RobustMethod robust_method, int robust_code,
                          const arma::vec& hampel_probs) {
  // Other methods pass with a vector of any length, even empty.
  if (uses_hampel_cutoffs(robust_method) && hampel_probs.n_elem < 3) {
    std::ostringstream msg;
    msg << "hampel_probs must hold three probabilities when robust_method is "
        << robust_code << " (Hampel weights): got " << hampel_probs.n_elem;
    throw std::invalid_argument(msg.str());
  }
}

arma::uvec row_indices(const arma::vec& rows, arma::uword n_rows,
                       const char* name, const char* matrix) {
  arma::uvec index(rows.n_elem);
  const double n = static_cast<double>(n_rows);
  for (arma::uword i = 0; i < rows.n_elem; ++i) {
    // Tested before the cast, since converting NaN or an out-of-range double to an integer is
    // undefined. With n_rows = 5, 5 becomes index 4, while 0, 6 and 2.5 throw. Order and
    // duplicates are kept, and empty input gives an empty result.
    if (!(rows(i) >= 1.0 && rows(i) <= n && rows(i) == std::floor(rows(i)))) {
      std::ostringstream msg;
      msg << name << " must be row numbers of " << matrix;
      throw std::invalid_argument(msg.str());
    }
    index(i) = static_cast<arma::uword>(rows(i)) - 1;
  }
  return index;
}

void require_local_set_inputs(const arma::mat& x_train,
                              const arma::mat& d_train,
                              const FitSettings& settings) {
  require_distance_rows(x_train, d_train);
  require_kernel_width(settings.kernel_width);
  require_hampel_probs(settings.robust_method, settings.robust_code,
                       settings.hampel_probs);
}

namespace {

// Whether every entry is finite, eight entries per step: v - v is zero for
// a finite v and NaN for an infinite or missing one, and NaN survives every
// sum, so the eight running sums stay zero exactly when every entry is
// finite. Independent sums and no branch let the compiler keep them in
// vector registers: a pass at the memory's rate, where the counting loop
// compared one entry at a time (16 against 9 ms for 50,000 x 700).
bool all_finite(const double* value, arma::uword count) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  double s4 = 0.0, s5 = 0.0, s6 = 0.0, s7 = 0.0;
  arma::uword i = 0;
  for (; i + 8 <= count; i += 8) {
    s0 += value[i] - value[i];
    s1 += value[i + 1] - value[i + 1];
    s2 += value[i + 2] - value[i + 2];
    s3 += value[i + 3] - value[i + 3];
    s4 += value[i + 4] - value[i + 4];
    s5 += value[i + 5] - value[i + 5];
    s6 += value[i + 6] - value[i + 6];
    s7 += value[i + 7] - value[i + 7];
  }
  for (; i < count; ++i) s0 += value[i] - value[i];
  return ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)) == 0.0;
}

}  // namespace

NonfiniteCounts count_nonfinite(const arma::mat& x) {
  NonfiniteCounts counts;
  const double* value = x.memptr();
  const arma::uword count = x.n_elem;
  if (all_finite(value, count)) return counts;
  // Each class of value in a counter of its own.
  std::size_t missing = 0, infinite = 0;
  for (arma::uword i = 0; i < count; ++i) {
    const double v = value[i];
    if (std::isfinite(v)) continue;
    if (std::isnan(v))
      ++missing;
    else
      ++infinite;
  }
  counts.missing = static_cast<double>(missing);
  counts.infinite = static_cast<double>(infinite);
  return counts;
}

}  // namespace korvane
