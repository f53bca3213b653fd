// The registration table: each routine's registered name, entry and number
// of arguments (the entry's converter, in entries.cpp, reads exactly that
// many; a test checks each number against the R contract, R/native.R).
#include "binding/binding.h"

namespace {

const R_CallMethodDef call_methods[] = {
    // One routine per computation: its arguments, then threads and
    // progress, then (local-model fits) pls_method.
    korvane::call_entry<korvane::predict_entry, 11>(
        "_korvane_korvane_predict_threaded_cpp"),
    korvane::call_entry<korvane::general_entry, 18>(
        "_korvane_korvane_general_threaded_cpp"),
    korvane::call_entry<korvane::local_entry, 19>(
        "_korvane_korvane_local_threaded_cpp"),
    korvane::call_entry<korvane::count_stats_entry, 19>(
        "_korvane_korvane_count_stats_threaded_cpp"),
    korvane::call_entry<korvane::grid_entry, 19>(
        "_korvane_korvane_grid_threaded_cpp"),
    korvane::call_entry<korvane::intervals_entry, 19>(
        "_korvane_korvane_intervals_threaded_cpp"),
    // The first three under their original names and arities: their
    // arguments alone, on one thread with ordinary PLS.
    korvane::call_entry<korvane::predict_adapter_entry, 9>(
        "_korvane_korvane_predict_cpp"),
    korvane::call_entry<korvane::general_adapter_entry, 15>(
        "_korvane_korvane_general_cpp"),
    korvane::call_entry<korvane::local_adapter_entry, 16>(
        "_korvane_korvane_local_cpp"),
    // Helpers beside the routines.
    korvane::call_entry<korvane::neighbors_entry, 5>(
        "_korvane_korvane_neighbors_cpp"),
    korvane::call_entry<korvane::cross_product_entry, 1>(
        "_korvane_cross_product_cpp"),
    korvane::call_entry<korvane::centred_product_entry, 4>(
        "_korvane_centred_product_cpp"),
    korvane::call_entry<korvane::nn_agreement_entry, 2>(
        "_korvane_nn_agreement_cpp"),
    korvane::call_entry<korvane::neighbour_means_entry, 3>(
        "_korvane_neighbour_means_cpp"),
    korvane::call_entry<korvane::neighbour_distance_entry, 4>(
        "_korvane_neighbour_distance_cpp"),
    korvane::call_entry<korvane::extrapolation_entry, 5>(
        "_korvane_extrapolation_cpp"),
    korvane::call_entry<korvane::blas_threads_entry, 1>(
        "_korvane_blas_threads_cpp"),
    {NULL, NULL, 0}};

}  // namespace

extern "C" void R_init_korvane(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
