// The basic routine's batched PLS: blocks of queries fitted together over
// every training row.
#ifndef KORVANE_ROUTINES_PREDICT_BLOCK_H
#define KORVANE_ROUTINES_PREDICT_BLOCK_H

#include "routines/routines.h"

namespace korvane {

// Number of queries per block of the basic routine: keeps one block's
// working storage near 2^24 doubles, between 1 and 256 queries.
arma::uword predict_block_size(arma::uword n, arma::uword p, arma::uword q,
                               arma::uword r, arma::uword n_comp);

// Uninitialised storage for one of a block's n x c (or p x c) products,
// backed by huge pages where the kernel offers them: blocks are mapped
// afresh on every call, and their pages faulted in 4 KiB at a time cost
// the worker threads much system time.
arma::mat block_matrix(arma::uword n_rows, arma::uword n_cols);

// Batched kernel PLS for one block of c queries. Column i of `w` holds query
// i's similarity weights over the n training rows and column i of
// `query_block` its predictor row; fills result(start + i, j, a) for every
// query i, response j and slice a.
void predict_block(const arma::mat& x_train, const arma::mat& x_train_t,
                   const arma::mat& y_train_t, const arma::mat& y_train,
                   const arma::vec& x_train_sumsq, const arma::mat& w,
                   const arma::uvec& comp_cap, const arma::mat& query_block,
                   arma::uword n_comp, double tol, arma::cube& result,
                   arma::uword start);

}  // namespace korvane

#endif
