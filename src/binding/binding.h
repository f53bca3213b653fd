// The .Call boundary: one wrapper per registered routine. Each converts its
// R arguments left to right with Rcpp's input-parameter rules, calls the
// entry computation and converts the result back; BEGIN_RCPP / END_RCPP turn
// every exception into an R condition and an interrupt into R's own.
#ifndef KORVANE_BINDING_H
#define KORVANE_BINDING_H

#include "binding/threads.h"

#include <initializer_list>

extern "C" {
SEXP _korvane_korvane_predict_cpp(SEXP x_train, SEXP y_train, SEXP x_query,
                                  SEXP d_train, SEXP d_query, SEXP n_comp,
                                  SEXP kernel_width, SEXP n_neighbors,
                                  SEXP tol);
SEXP _korvane_korvane_general_cpp(SEXP x_train, SEXP y_train, SEXP x_query,
                                  SEXP d_train, SEXP d_query, SEXP comp_list,
                                  SEXP kernel_width, SEXP n_neighbors,
                                  SEXP sparsity, SEXP robust_method,
                                  SEXP fair_constant, SEXP hampel_probs,
                                  SEXP max_iter, SEXP mean_center, SEXP tol);
SEXP _korvane_korvane_local_cpp(SEXP x_train, SEXP y_train, SEXP x_query,
                                SEXP d_train, SEXP d_query, SEXP n_comp,
                                SEXP kernel_width, SEXP n_neighbors,
                                SEXP sparsity, SEXP robust_method,
                                SEXP fair_constant, SEXP hampel_probs,
                                SEXP max_iter, SEXP mean_center, SEXP tol,
                                SEXP conf_level);
SEXP _korvane_korvane_count_stats_cpp(SEXP x_train, SEXP y_train,
                                      SEXP x_query, SEXP d_train,
                                      SEXP d_query, SEXP comp_min,
                                      SEXP comp_max, SEXP kernel_width,
                                      SEXP n_neighbors, SEXP sparsity,
                                      SEXP robust_method, SEXP fair_constant,
                                      SEXP hampel_probs, SEXP max_iter,
                                      SEXP mean_center, SEXP tol);

// The same four routines with two arguments appended: `threads`, the number
// of threads of the query loop (NULL or NA: one), and `progress`, an R
// function called on R's thread with the number of queries finished since
// its last call, or NULL. BLAS is held at one thread during each call.
// The general, local and per-count twins take a third, `pls_method`: 0 for
// ordinary PLS (the plain routine's fits), 1 for modified PLS.
SEXP _korvane_korvane_predict_threaded_cpp(
    SEXP x_train, SEXP y_train, SEXP x_query, SEXP d_train, SEXP d_query,
    SEXP n_comp, SEXP kernel_width, SEXP n_neighbors, SEXP tol, SEXP threads,
    SEXP progress);
SEXP _korvane_korvane_general_threaded_cpp(
    SEXP x_train, SEXP y_train, SEXP x_query, SEXP d_train, SEXP d_query,
    SEXP comp_list, SEXP kernel_width, SEXP n_neighbors, SEXP sparsity,
    SEXP robust_method, SEXP fair_constant, SEXP hampel_probs, SEXP max_iter,
    SEXP mean_center, SEXP tol, SEXP threads, SEXP progress,
    SEXP pls_method);
SEXP _korvane_korvane_local_threaded_cpp(
    SEXP x_train, SEXP y_train, SEXP x_query, SEXP d_train, SEXP d_query,
    SEXP n_comp, SEXP kernel_width, SEXP n_neighbors, SEXP sparsity,
    SEXP robust_method, SEXP fair_constant, SEXP hampel_probs, SEXP max_iter,
    SEXP mean_center, SEXP tol, SEXP conf_level, SEXP threads,
    SEXP progress, SEXP pls_method);
SEXP _korvane_korvane_count_stats_threaded_cpp(
    SEXP x_train, SEXP y_train, SEXP x_query, SEXP d_train, SEXP d_query,
    SEXP comp_min, SEXP comp_max, SEXP kernel_width, SEXP n_neighbors,
    SEXP sparsity, SEXP robust_method, SEXP fair_constant, SEXP hampel_probs,
    SEXP max_iter, SEXP mean_center, SEXP tol, SEXP threads, SEXP progress,
    SEXP pls_method);

// Each query's nearest training rows with their distances and similarity
// weights, chosen as the general and local routines choose them: the named
// list "index" (1-based row numbers, as doubles), "distance" and "weight", each
// queries x min(n_neighbors, n). `robust`: the robust spread of the kernel.
// A helper beside the routines, outside their threaded contract.
SEXP _korvane_korvane_neighbors_cpp(SEXP d_train, SEXP d_query,
                                    SEXP n_neighbors, SEXP kernel_width,
                                    SEXP robust);

// The BLAS thread count: with `count` NULL the current count, otherwise
// sets it and returns the count before. 0 says that no BLAS with a thread
// setter is loaded (and nothing was set).
SEXP _korvane_blas_threads_cpp(SEXP count);
}

// R objects for the native results. R refusing an allocation (its vector
// memory limit, or malloc failing) raises an R error, whose long jump would
// skip the destructors of the native results still alive in the caller and
// leak them; these allocate inside R_tryCatchError and throw std::bad_alloc
// instead, so the failure unwinds like any other.
namespace korvane {

SEXP allocate_r_vector(SEXPTYPE type, R_xlen_t length);

// A double matrix with dim c(rows, cols); a column vector becomes n x 1.
SEXP r_matrix(const arma::mat& matrix);

// A double array with dim c(rows, cols, slices).
SEXP r_array(const arma::cube& cube);

// A list of that many NULL elements with those names.
SEXP r_named_list(std::initializer_list<const char*> names);

}  // namespace korvane

#endif
