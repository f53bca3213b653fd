// The registration table: each routine's registered name, entry and
// argument table. A table names the routine's arguments in the order it
// takes them; it gives the registered arity, the entry's converter
// (entries.cpp) takes every argument by its name there, and the
// argument-names helper lists it for R, where a test checks each table,
// name by name, against the R contract (R/native.R). The tables are built
// from the same parts as the R contract's lists.
#include "binding/binding.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

using korvane::argument_names;
using korvane::call_entry;
using korvane::joined;

// The five matrices every routine starts with (RoutineData).
constexpr auto routine_data =
    argument_names("x_train", "y_train", "x_query", "d_train", "d_query");

// The nine options of the local-model routines that follow their counts
// (LocalFitOptions).
constexpr auto local_fit =
    argument_names("kernel_width", "n_neighbors", "sparsity",
                   "robust_method", "fair_constant", "hampel_probs",
                   "max_iter", "mean_center", "tol");

// What each computation's routine takes after its record, and then, for
// the local-model fits, their options.
constexpr auto threaded = argument_names("threads", "progress");
constexpr auto local_model_options = argument_names("pls_method");

// Each computation's record, which its adapter (if any) takes alone.
constexpr auto predict_args = joined(
    routine_data,
    argument_names("n_comp", "kernel_width", "n_neighbors", "tol"));
constexpr auto general_args =
    joined(routine_data, argument_names("comp_list"), local_fit);
constexpr auto local_args = joined(routine_data, argument_names("n_comp"),
                                   local_fit, argument_names("conf_level"));
constexpr auto count_stats_args = joined(
    routine_data, argument_names("comp_min", "comp_max"), local_fit);
constexpr auto interval_args =
    joined(routine_data, argument_names("n_comp"), local_fit,
           argument_names("difficulty_neighbors"));
constexpr auto grid_args = joined(
    routine_data,
    argument_names("comp_max", "n_neighbors", "kernel_width", "sparsity",
                   "robust_method", "pls_method", "fair_constant",
                   "hampel_probs", "max_iter", "mean_center", "tol",
                   "train_rows"));

// The computations' routines.
constexpr auto predict_routine = joined(predict_args, threaded);
constexpr auto general_routine =
    joined(general_args, threaded, local_model_options);
constexpr auto local_routine =
    joined(local_args, threaded, local_model_options);
constexpr auto count_stats_routine =
    joined(count_stats_args, threaded, local_model_options);
constexpr auto grid_routine = joined(grid_args, threaded);
constexpr auto intervals_routine =
    joined(interval_args, threaded, local_model_options);

// The helpers beside them.
constexpr auto neighbors_helper = argument_names(
    "d_train", "d_query", "n_neighbors", "kernel_width", "robust");
constexpr auto cross_product_helper = argument_names("x");
constexpr auto centred_product_helper =
    argument_names("x", "rows", "center", "rotation");
constexpr auto nn_agreement_helper = argument_names("scores", "y");
constexpr auto neighbour_means_helper =
    argument_names("values", "neighbours", "counts");
constexpr auto neighbour_distance_helper =
    argument_names("from", "train", "neighbours", "count", "threads");
constexpr auto extrapolation_helper =
    argument_names("x", "center", "rotation", "sdev", "ncomp");
constexpr auto nonfinite_counts_helper = argument_names("x");
constexpr auto blas_threads_helper = argument_names("count");
constexpr auto argument_names_helper = argument_names("routine");

const korvane::Registration registrations[] = {
    // One routine per computation: its arguments, then threads and
    // progress, then (local-model fits) pls_method.
    call_entry<korvane::predict_entry>(
        "_korvane_korvane_predict_threaded_cpp", predict_routine),
    call_entry<korvane::general_entry>(
        "_korvane_korvane_general_threaded_cpp", general_routine),
    call_entry<korvane::local_entry>(
        "_korvane_korvane_local_threaded_cpp", local_routine),
    call_entry<korvane::count_stats_entry>(
        "_korvane_korvane_count_stats_threaded_cpp", count_stats_routine),
    call_entry<korvane::grid_entry>(
        "_korvane_korvane_grid_threaded_cpp", grid_routine),
    call_entry<korvane::intervals_entry>(
        "_korvane_korvane_intervals_threaded_cpp", intervals_routine),
    // The first three under their original names and arities: their
    // arguments alone, on one thread with ordinary PLS.
    call_entry<korvane::predict_adapter_entry>(
        "_korvane_korvane_predict_cpp", predict_args),
    call_entry<korvane::general_adapter_entry>(
        "_korvane_korvane_general_cpp", general_args),
    call_entry<korvane::local_adapter_entry>(
        "_korvane_korvane_local_cpp", local_args),
    // Helpers beside the routines.
    call_entry<korvane::neighbors_entry>(
        "_korvane_korvane_neighbors_cpp", neighbors_helper),
    call_entry<korvane::cross_product_entry>(
        "_korvane_cross_product_cpp", cross_product_helper),
    call_entry<korvane::centred_product_entry>(
        "_korvane_centred_product_cpp", centred_product_helper),
    call_entry<korvane::nn_agreement_entry>(
        "_korvane_nn_agreement_cpp", nn_agreement_helper),
    call_entry<korvane::neighbour_means_entry>(
        "_korvane_neighbour_means_cpp", neighbour_means_helper),
    call_entry<korvane::neighbour_distance_entry>(
        "_korvane_neighbour_distance_cpp", neighbour_distance_helper),
    call_entry<korvane::extrapolation_entry>(
        "_korvane_extrapolation_cpp", extrapolation_helper),
    call_entry<korvane::nonfinite_counts_entry>(
        "_korvane_nonfinite_counts_cpp", nonfinite_counts_helper),
    call_entry<korvane::blas_threads_entry>(
        "_korvane_blas_threads_cpp", blas_threads_helper),
    call_entry<korvane::argument_names_entry>(
        "_korvane_argument_names_cpp", argument_names_helper)};

constexpr std::size_t routine_count =
    sizeof(registrations) / sizeof(registrations[0]);

}  // namespace

namespace korvane {

// The argument names of the registered routine named `routine` (a string),
// as a character vector in the order it takes them.
SEXP argument_names_entry(Arguments& in) {
  const SEXP routine = in.raw("routine");
  in.finish();
  if (!Rf_isString(routine) || Rf_xlength(routine) != 1 ||
      STRING_ELT(routine, 0) == NA_STRING)
    throw std::invalid_argument("routine must be a routine's registered name");
  const char* name = CHAR(STRING_ELT(routine, 0));
  for (const Registration& registration : registrations) {
    if (std::strcmp(registration.method.name, name) != 0) continue;
    const ArgumentTable& table = registration.arguments;
    Rcpp::Shield<SEXP> names(allocate_r_vector(STRSXP, table.count));
    for (std::size_t i = 0; i < table.count; ++i)
      SET_STRING_ELT(names, i, Rf_mkChar(table.names[i]));
    return names;
  }
  throw std::invalid_argument(std::string("no routine is registered as \"") +
                              name + "\"");
}

}  // namespace korvane

extern "C" void R_init_korvane(DllInfo* dll) {
  // The last record, all null, ends the table.
  static R_CallMethodDef call_methods[routine_count + 1] = {};
  for (std::size_t i = 0; i < routine_count; ++i)
    call_methods[i] = registrations[i].method;
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
