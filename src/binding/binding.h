// The .Call boundary: one wrapper per registered routine. Each converts its
// R arguments left to right with Rcpp's input-parameter rules, calls the
// entry computation and converts the result back; BEGIN_RCPP / END_RCPP turn
// every exception into an R condition and an interrupt into R's own.
#ifndef KORVANE_BINDING_H
#define KORVANE_BINDING_H

#include <Rinternals.h>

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
}

#endif
