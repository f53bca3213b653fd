/*
 * Turns .Call invocations from R into calls of the native routines and carries their results back
 * as R objects. A typical wrapper converts its SEXP arguments, calls one routine and returns a
 * value it has kept protected; exceptions end at END_RCPP, which raises them in R once the
 * wrapper's locals are destroyed. The threaded wrappers also read a thread count and a progress
 * function, then hold BLAS at one thread while the routine runs. R passes arguments by position
 * and each is a SEXP, so the compiler cannot notice two that are swapped between here and the R
 * caller.
 */
#include "binding/threads.h"

#include "binding/binding.h"
#include "routines/routines.h"
#include "routines/validate.h"

#include <stdexcept>

// Matrices of R type double are viewed in place (const references into R's
// storage); anything else is coerced to a protected copy first. Results are
// copied into R objects by the allocation-safe helpers of results.cpp.

SEXP _korvane_korvane_predict_cpp(SEXP x_trainSEXP, SEXP y_trainSEXP,
                                  SEXP x_querySEXP, SEXP d_trainSEXP,
                                  SEXP d_querySEXP, SEXP n_compSEXP,
                                  SEXP kernel_widthSEXP, SEXP n_neighborsSEXP,
                                  SEXP tolSEXP) {
  // The result holder comes before the other locals so that it is destroyed last: what it holds
  // stays protected from R's garbage collector while the argument holders are torn down. END_RCPP
  // raises the R error only after the try block has been left, so a failed call still releases
  // them.
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  // Matrix arguments are converted on these lines, and one without two dimensions is refused here,
  // so a single response has to arrive as a one-column matrix, not a plain vector. The holders
  // must outlive the routine call, since the matrices it reads point into the storage they
  // protect.
  Rcpp::traits::input_parameter<const arma::mat&>::type x_train(x_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type y_train(y_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type x_query(x_querySEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type d_train(d_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type d_query(d_querySEXP);
  // Scalars convert later than matrices: the holder keeps only the SEXP, and Rcpp reads it when
  // the argument is built for the routine call. A value of length 2 therefore fails there, and a
  // double given for an int is truncated, so 2.9 arrives as 2.
  Rcpp::traits::input_parameter<int>::type n_comp(n_compSEXP);
  Rcpp::traits::input_parameter<double>::type kernel_width(kernel_widthSEXP);
  Rcpp::traits::input_parameter<int>::type n_neighbors(n_neighborsSEXP);
  Rcpp::traits::input_parameter<double>::type tol(tolSEXP);
  const arma::cube result = korvane::korvane_predict_cpp(
      x_train, y_train, x_query, d_train, d_query, n_comp, kernel_width,
      n_neighbors, tol);
  // The native cube is still alive during the copy, so peak memory is about twice the result. An R
  // allocation failure that jumped straight out of this frame would also skip the cube's
  // destructor, hence the helper instead of a bare R allocation.
  rcpp_result_gen = korvane::r_array(result);
  return rcpp_result_gen;
  END_RCPP
}

SEXP _korvane_korvane_general_cpp(SEXP x_trainSEXP, SEXP y_trainSEXP,
                                  SEXP x_querySEXP, SEXP d_trainSEXP,
                                  SEXP d_querySEXP, SEXP comp_listSEXP,
                                  SEXP kernel_widthSEXP, SEXP n_neighborsSEXP,
                                  SEXP sparsitySEXP, SEXP robust_methodSEXP,
                                  SEXP fair_constantSEXP,
                                  SEXP hampel_probsSEXP, SEXP max_iterSEXP,
                                  SEXP mean_centerSEXP, SEXP tolSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<const arma::mat&>::type x_train(x_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type y_train(y_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type x_query(x_querySEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type d_train(d_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type d_query(d_querySEXP);
  // Has to run on the R value itself, before the conversion below: unsigned int cannot hold a
  // negative number, a fraction or NA, so once converted such an element could no longer be told
  // from an ordinary count.
  korvane::require_component_counts(comp_listSEXP);
  Rcpp::traits::input_parameter<const arma::Col<unsigned int>&>::type
      comp_list(comp_listSEXP);
  Rcpp::traits::input_parameter<double>::type kernel_width(kernel_widthSEXP);
  Rcpp::traits::input_parameter<int>::type n_neighbors(n_neighborsSEXP);
  Rcpp::traits::input_parameter<double>::type sparsity(sparsitySEXP);
  Rcpp::traits::input_parameter<int>::type robust_method(robust_methodSEXP);
  Rcpp::traits::input_parameter<double>::type fair_constant(fair_constantSEXP);
  Rcpp::traits::input_parameter<const arma::vec&>::type hampel_probs(
      hampel_probsSEXP);
  Rcpp::traits::input_parameter<int>::type max_iter(max_iterSEXP);
  Rcpp::traits::input_parameter<bool>::type mean_center(mean_centerSEXP);
  Rcpp::traits::input_parameter<double>::type tol(tolSEXP);
  const arma::cube result = korvane::korvane_general_cpp(
      x_train, y_train, x_query, d_train, d_query, comp_list, kernel_width,
      n_neighbors, sparsity, robust_method, fair_constant, hampel_probs,
      max_iter, mean_center, tol);
  rcpp_result_gen = korvane::r_array(result);
  return rcpp_result_gen;
  END_RCPP
}

SEXP _korvane_korvane_local_cpp(SEXP x_trainSEXP, SEXP y_trainSEXP,
                                SEXP x_querySEXP, SEXP d_trainSEXP,
                                SEXP d_querySEXP, SEXP n_compSEXP,
                                SEXP kernel_widthSEXP, SEXP n_neighborsSEXP,
                                SEXP sparsitySEXP, SEXP robust_methodSEXP,
                                SEXP fair_constantSEXP, SEXP hampel_probsSEXP,
                                SEXP max_iterSEXP, SEXP mean_centerSEXP,
                                SEXP tolSEXP, SEXP conf_levelSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<const arma::mat&>::type x_train(x_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type y_train(y_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type x_query(x_querySEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type d_train(d_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type d_query(d_querySEXP);
  Rcpp::traits::input_parameter<int>::type n_comp(n_compSEXP);
  Rcpp::traits::input_parameter<double>::type kernel_width(kernel_widthSEXP);
  Rcpp::traits::input_parameter<int>::type n_neighbors(n_neighborsSEXP);
  Rcpp::traits::input_parameter<double>::type sparsity(sparsitySEXP);
  Rcpp::traits::input_parameter<int>::type robust_method(robust_methodSEXP);
  Rcpp::traits::input_parameter<double>::type fair_constant(fair_constantSEXP);
  Rcpp::traits::input_parameter<const arma::vec&>::type hampel_probs(
      hampel_probsSEXP);
  Rcpp::traits::input_parameter<int>::type max_iter(max_iterSEXP);
  Rcpp::traits::input_parameter<bool>::type mean_center(mean_centerSEXP);
  Rcpp::traits::input_parameter<double>::type tol(tolSEXP);
  Rcpp::traits::input_parameter<double>::type conf_level(conf_levelSEXP);
  // The return value goes straight into the protecting holder with no r_array step, because this
  // routine hands back something Rcpp can already assign to an RObject.
  rcpp_result_gen = korvane::korvane_local_cpp(
      x_train, y_train, x_query, d_train, d_query, n_comp, kernel_width,
      n_neighbors, sparsity, robust_method, fair_constant, hampel_probs,
      max_iter, mean_center, tol, conf_level);
  return rcpp_result_gen;
  END_RCPP
}

SEXP _korvane_korvane_count_stats_cpp(
    SEXP x_trainSEXP, SEXP y_trainSEXP, SEXP x_querySEXP, SEXP d_trainSEXP,
    SEXP d_querySEXP, SEXP comp_minSEXP, SEXP comp_maxSEXP,
    SEXP kernel_widthSEXP, SEXP n_neighborsSEXP, SEXP sparsitySEXP,
    SEXP robust_methodSEXP, SEXP fair_constantSEXP, SEXP hampel_probsSEXP,
    SEXP max_iterSEXP, SEXP mean_centerSEXP, SEXP tolSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<const arma::mat&>::type x_train(x_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type y_train(y_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type x_query(x_querySEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type d_train(d_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type d_query(d_querySEXP);
  // The range arrives as two adjacent signed ints, so exchanging them still compiles. The wrapper
  // does not compare them; a reversed range, or an NA bound (a negative int in C++), reaches the
  // routine as it is.
  Rcpp::traits::input_parameter<int>::type comp_min(comp_minSEXP);
  Rcpp::traits::input_parameter<int>::type comp_max(comp_maxSEXP);
  Rcpp::traits::input_parameter<double>::type kernel_width(kernel_widthSEXP);
  Rcpp::traits::input_parameter<int>::type n_neighbors(n_neighborsSEXP);
  Rcpp::traits::input_parameter<double>::type sparsity(sparsitySEXP);
  Rcpp::traits::input_parameter<int>::type robust_method(robust_methodSEXP);
  Rcpp::traits::input_parameter<double>::type fair_constant(fair_constantSEXP);
  Rcpp::traits::input_parameter<const arma::vec&>::type hampel_probs(
      hampel_probsSEXP);
  Rcpp::traits::input_parameter<int>::type max_iter(max_iterSEXP);
  Rcpp::traits::input_parameter<bool>::type mean_center(mean_centerSEXP);
  Rcpp::traits::input_parameter<double>::type tol(tolSEXP);
  rcpp_result_gen = korvane::korvane_count_stats_cpp(
      x_train, y_train, x_query, d_train, d_query, comp_min, comp_max,
      kernel_width, n_neighbors, sparsity, robust_method, fair_constant,
      hampel_probs, max_iter, mean_center, tol);
  return rcpp_result_gen;
  END_RCPP
}

// The threaded entry points convert the arguments they share with the
// routines above exactly as those do, then `threads` and `progress`.

namespace {

// Accepts NULL or any R function, without looking at its parameters: a function that cannot take
// one number passes here and fails only when it is called. The struct stores the bare SEXP without
// protecting it, which is enough because .Call arguments stay reachable until the call returns, so
// the callback must not be kept beyond that.
korvane::ProgressCallback progress_callback(SEXP progress) {
  if (!Rf_isNull(progress) && !Rf_isFunction(progress))
    throw std::invalid_argument("progress must be a function or NULL");
  korvane::ProgressCallback callback;
  callback.function = progress;
  return callback;
}

}  // namespace

// Adds a thread count, a progress function and the BLAS pin to the single-threaded wrapper, but
// has no pls_method, unlike the other threaded wrappers. The matrices are converted here on R's
// thread, so that threads can read them later through plain pointers without calling R.
SEXP _korvane_korvane_predict_threaded_cpp(
    SEXP x_trainSEXP, SEXP y_trainSEXP, SEXP x_querySEXP, SEXP d_trainSEXP,
    SEXP d_querySEXP, SEXP n_compSEXP, SEXP kernel_widthSEXP,
    SEXP n_neighborsSEXP, SEXP tolSEXP, SEXP threadsSEXP, SEXP progressSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<const arma::mat&>::type x_train(x_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type y_train(y_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type x_query(x_querySEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type d_train(d_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type d_query(d_querySEXP);
  Rcpp::traits::input_parameter<int>::type n_comp(n_compSEXP);
  Rcpp::traits::input_parameter<double>::type kernel_width(kernel_widthSEXP);
  Rcpp::traits::input_parameter<int>::type n_neighbors(n_neighborsSEXP);
  Rcpp::traits::input_parameter<double>::type tol(tolSEXP);
  // Unlike the scalar holders above, the thread count and the callback are resolved at once and
  // ahead of the pin: progress = TRUE, for example, throws on the next line before any BLAS
  // setting has been touched.
  const int threads = korvane::thread_count(threadsSEXP);
  const korvane::ProgressCallback progress = progress_callback(progressSEXP);
  // Needs a name: an unnamed temporary would be destroyed at the end of its own statement and the
  // routine would run unpinned. With OpenBLAS at 8 threads the constructor sets 1, and the
  // destructor, finding 1 where 8 was recorded, sets 8 again. When no BLAS thread setter is found
  // the recorded count is 0 and neither does anything. The pin is taken even when threads is 1.
  const korvane::BlasThreadsPinned pinned(1);
  const arma::cube result = korvane::korvane_predict_threaded(
      x_train, y_train, x_query, d_train, d_query, n_comp, kernel_width,
      n_neighbors, tol, threads, progress);
  rcpp_result_gen = korvane::r_array(result);
  return rcpp_result_gen;
  END_RCPP
}

SEXP _korvane_korvane_general_threaded_cpp(
    SEXP x_trainSEXP, SEXP y_trainSEXP, SEXP x_querySEXP, SEXP d_trainSEXP,
    SEXP d_querySEXP, SEXP comp_listSEXP, SEXP kernel_widthSEXP,
    SEXP n_neighborsSEXP, SEXP sparsitySEXP, SEXP robust_methodSEXP,
    SEXP fair_constantSEXP, SEXP hampel_probsSEXP, SEXP max_iterSEXP,
    SEXP mean_centerSEXP, SEXP tolSEXP, SEXP threadsSEXP, SEXP progressSEXP,
    SEXP pls_methodSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<const arma::mat&>::type x_train(x_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type y_train(y_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type x_query(x_querySEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type d_train(d_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type d_query(d_querySEXP);
  // Comes before the pin and the routine call as well as before the unsigned conversion, so a
  // refused list ends the call before any query has run.
  korvane::require_component_counts(comp_listSEXP);
  Rcpp::traits::input_parameter<const arma::Col<unsigned int>&>::type
      comp_list(comp_listSEXP);
  Rcpp::traits::input_parameter<double>::type kernel_width(kernel_widthSEXP);
  Rcpp::traits::input_parameter<int>::type n_neighbors(n_neighborsSEXP);
  Rcpp::traits::input_parameter<double>::type sparsity(sparsitySEXP);
  Rcpp::traits::input_parameter<int>::type robust_method(robust_methodSEXP);
  Rcpp::traits::input_parameter<double>::type fair_constant(fair_constantSEXP);
  Rcpp::traits::input_parameter<const arma::vec&>::type hampel_probs(
      hampel_probsSEXP);
  Rcpp::traits::input_parameter<int>::type max_iter(max_iterSEXP);
  Rcpp::traits::input_parameter<bool>::type mean_center(mean_centerSEXP);
  Rcpp::traits::input_parameter<double>::type tol(tolSEXP);
  const int threads = korvane::thread_count(threadsSEXP);
  const korvane::ProgressCallback progress = progress_callback(progressSEXP);
  // Declared in SEXP order, but read only at the routine call, when the pin is already held. A
  // value that fails to convert there unwinds through the pin's destructor, so the earlier BLAS
  // count is back before R sees the error.
  Rcpp::traits::input_parameter<int>::type pls_method(pls_methodSEXP);
  const korvane::BlasThreadsPinned pinned(1);
  const arma::cube result = korvane::korvane_general_threaded(
      x_train, y_train, x_query, d_train, d_query, comp_list, kernel_width,
      n_neighbors, sparsity, robust_method, fair_constant, hampel_probs,
      max_iter, mean_center, tol, threads, progress, pls_method);
  rcpp_result_gen = korvane::r_array(result);
  return rcpp_result_gen;
  END_RCPP
}

// The argument list is that of the single-threaded wrapper with threads, progress and pls_method
// appended after conf_level. A new argument has to take the same place in the SEXP list and in the
// R caller, and its matching place in the routine call.
SEXP _korvane_korvane_local_threaded_cpp(
    SEXP x_trainSEXP, SEXP y_trainSEXP, SEXP x_querySEXP, SEXP d_trainSEXP,
    SEXP d_querySEXP, SEXP n_compSEXP, SEXP kernel_widthSEXP,
    SEXP n_neighborsSEXP, SEXP sparsitySEXP, SEXP robust_methodSEXP,
    SEXP fair_constantSEXP, SEXP hampel_probsSEXP, SEXP max_iterSEXP,
    SEXP mean_centerSEXP, SEXP tolSEXP, SEXP conf_levelSEXP,
    SEXP threadsSEXP, SEXP progressSEXP, SEXP pls_methodSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<const arma::mat&>::type x_train(x_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type y_train(y_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type x_query(x_querySEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type d_train(d_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type d_query(d_querySEXP);
  Rcpp::traits::input_parameter<int>::type n_comp(n_compSEXP);
  Rcpp::traits::input_parameter<double>::type kernel_width(kernel_widthSEXP);
  Rcpp::traits::input_parameter<int>::type n_neighbors(n_neighborsSEXP);
  Rcpp::traits::input_parameter<double>::type sparsity(sparsitySEXP);
  Rcpp::traits::input_parameter<int>::type robust_method(robust_methodSEXP);
  Rcpp::traits::input_parameter<double>::type fair_constant(fair_constantSEXP);
  Rcpp::traits::input_parameter<const arma::vec&>::type hampel_probs(
      hampel_probsSEXP);
  Rcpp::traits::input_parameter<int>::type max_iter(max_iterSEXP);
  Rcpp::traits::input_parameter<bool>::type mean_center(mean_centerSEXP);
  Rcpp::traits::input_parameter<double>::type tol(tolSEXP);
  Rcpp::traits::input_parameter<double>::type conf_level(conf_levelSEXP);
  const int threads = korvane::thread_count(threadsSEXP);
  const korvane::ProgressCallback progress = progress_callback(progressSEXP);
  Rcpp::traits::input_parameter<int>::type pls_method(pls_methodSEXP);
  const korvane::BlasThreadsPinned pinned(1);
  // An interrupt raised during this call unwinds through the pin just as an error does, so BLAS
  // has its earlier count again before R regains control.
  rcpp_result_gen = korvane::korvane_local_threaded(
      x_train, y_train, x_query, d_train, d_query, n_comp, kernel_width,
      n_neighbors, sparsity, robust_method, fair_constant, hampel_probs,
      max_iter, mean_center, tol, conf_level, threads, progress, pls_method);
  return rcpp_result_gen;
  END_RCPP
}

SEXP _korvane_korvane_count_stats_threaded_cpp(
    SEXP x_trainSEXP, SEXP y_trainSEXP, SEXP x_querySEXP, SEXP d_trainSEXP,
    SEXP d_querySEXP, SEXP comp_minSEXP, SEXP comp_maxSEXP,
    SEXP kernel_widthSEXP, SEXP n_neighborsSEXP, SEXP sparsitySEXP,
    SEXP robust_methodSEXP, SEXP fair_constantSEXP, SEXP hampel_probsSEXP,
    SEXP max_iterSEXP, SEXP mean_centerSEXP, SEXP tolSEXP, SEXP threadsSEXP,
    SEXP progressSEXP, SEXP pls_methodSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<const arma::mat&>::type x_train(x_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type y_train(y_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type x_query(x_querySEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type d_train(d_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type d_query(d_querySEXP);
  Rcpp::traits::input_parameter<int>::type comp_min(comp_minSEXP);
  Rcpp::traits::input_parameter<int>::type comp_max(comp_maxSEXP);
  Rcpp::traits::input_parameter<double>::type kernel_width(kernel_widthSEXP);
  Rcpp::traits::input_parameter<int>::type n_neighbors(n_neighborsSEXP);
  Rcpp::traits::input_parameter<double>::type sparsity(sparsitySEXP);
  Rcpp::traits::input_parameter<int>::type robust_method(robust_methodSEXP);
  Rcpp::traits::input_parameter<double>::type fair_constant(fair_constantSEXP);
  Rcpp::traits::input_parameter<const arma::vec&>::type hampel_probs(
      hampel_probsSEXP);
  Rcpp::traits::input_parameter<int>::type max_iter(max_iterSEXP);
  Rcpp::traits::input_parameter<bool>::type mean_center(mean_centerSEXP);
  Rcpp::traits::input_parameter<double>::type tol(tolSEXP);
  const int threads = korvane::thread_count(threadsSEXP);
  const korvane::ProgressCallback progress = progress_callback(progressSEXP);
  Rcpp::traits::input_parameter<int>::type pls_method(pls_methodSEXP);
  // Declared after the argument holders and the result holder, so it is released ahead of them,
  // once the return value has been formed.
  const korvane::BlasThreadsPinned pinned(1);
  rcpp_result_gen = korvane::korvane_count_stats_threaded(
      x_train, y_train, x_query, d_train, d_query, comp_min, comp_max,
      kernel_width, n_neighbors, sparsity, robust_method, fair_constant,
      hampel_probs, max_iter, mean_center, tol, threads, progress,
      pls_method);
  return rcpp_result_gen;
  END_RCPP
}

// Works from the two d matrices alone and returns the neighbours as three matrices. Here
// n_neighbors comes before kernel_width, the reverse of the other wrappers, and since int and
// double convert silently, a swapped pair would not be reported as a type error.
SEXP _korvane_korvane_neighbors_cpp(SEXP d_trainSEXP, SEXP d_querySEXP,
                                    SEXP n_neighborsSEXP,
                                    SEXP kernel_widthSEXP, SEXP robustSEXP) {
  BEGIN_RCPP
  Rcpp::traits::input_parameter<const arma::mat&>::type d_train(d_trainSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type d_query(d_querySEXP);
  Rcpp::traits::input_parameter<int>::type n_neighbors(n_neighborsSEXP);
  Rcpp::traits::input_parameter<double>::type kernel_width(kernel_widthSEXP);
  Rcpp::traits::input_parameter<bool>::type robust(robustSEXP);
  // The distances come from the same matrix products as the routines',
  // which pin the BLAS to one thread: a threaded product may round
  // differently.
  const korvane::BlasThreadsPinned pinned(1);
  const korvane::NeighborTable table = korvane::query_neighbors(
      d_train, d_query, n_neighbors, kernel_width, robust);
  // Names and slots are tied only by position. The list is protected as soon as it exists, and
  // each matrix is stored in it before the next is allocated, so a garbage collection during a
  // later r_matrix call cannot take an earlier one. Adding 1 gives R's row numbering: a stored 0
  // goes out as 1.
  Rcpp::List list(korvane::r_named_list({"index", "distance", "weight"}));
  // Row numbers travel as doubles (exact up to 2^53), through the same
  // allocation-safe helper as every other result.
  SET_VECTOR_ELT(list, 0,
                 korvane::r_matrix(arma::conv_to<arma::mat>::from(table.index) + 1.0));
  SET_VECTOR_ELT(list, 1, korvane::r_matrix(table.distance));
  SET_VECTOR_ELT(list, 2, korvane::r_matrix(table.weight));
  // The list protects itself, so there is no separate result holder. It is destroyed before the
  // pin, whose destructor only talks to BLAS and allocates nothing in R, so the returned SEXP is
  // not collected meanwhile.
  return list;
  END_RCPP
}

// NULL asks for the BLAS thread count; a number sets it and returns the count before, which lets
// the caller restore it. Unlike the pin, a count set here outlasts the call. A result of 0 means
// that no library with a known setter was found: setting then changes nothing, and 0 is not
// accepted back as a count.
SEXP _korvane_blas_threads_cpp(SEXP countSEXP) {
  BEGIN_RCPP
  if (Rf_isNull(countSEXP)) return Rf_ScalarInteger(korvane::blas_threads());
  // Truncation comes before the test: 0.5 becomes 0 and is refused, 1.9 becomes 1 and is accepted.
  // NA_INTEGER is the smallest int, so the second condition would catch it too.
  const int count = Rcpp::as<int>(countSEXP);
  if (count == NA_INTEGER || count < 1)
    throw std::invalid_argument("count must be a positive number of threads");
  return Rf_ScalarInteger(korvane::set_blas_threads(count));
  END_RCPP
}
