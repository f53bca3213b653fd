// Query-local weighting: similarity weights over the nearest training rows
// and the small order statistics they rely on.
#ifndef KORVANE_WEIGHTING_H
#define KORVANE_WEIGHTING_H

#include <RcppArmadillo.h>
#include <vector>

namespace korvane {

// Smallest kernel value that is still stored as a weight (double epsilon).
constexpr double weight_floor = 2.220446049250313e-16;

// Turns the distances from one query to the n training rows into similarity
// weights. Only the k nearest rows (1 <= k <= n) can receive weight; a
// selected row gets exp(-(d - d_min) / (kernel_width * s)), with s the
// standard deviation of the k selected distances or, when `robust` is set,
// 1.4826 times their median absolute deviation. `weights` and
// `neighbor_index` are caller-owned buffers of n entries that are
// overwritten; `weights` may alias a column of a larger matrix. Returns the
// number of rows that received a nonzero weight.
arma::uword similarity_weights(const arma::vec& distances, arma::uword n,
                               arma::uword k, double kernel_width,
                               arma::vec& weights, arma::uvec& neighbor_index,
                               bool robust);

// Median of a non-empty scratch list; reorders the list.
double median(std::vector<double>& values);

}  // namespace korvane

#endif
