// The registration table: each routine's registered name, entry and number
// of arguments (the entry's converter, in entries.cpp, reads exactly that
// many). A threaded twin takes its routine's arguments, then `threads` and
// `progress`, and the local-model twins then `pls_method`.
#include "binding/binding.h"

namespace {

const R_CallMethodDef call_methods[] = {
    korvane::call_entry<korvane::predict_entry, 9>(
        "_korvane_korvane_predict_cpp"),
    korvane::call_entry<korvane::general_entry, 15>(
        "_korvane_korvane_general_cpp"),
    korvane::call_entry<korvane::local_entry, 16>(
        "_korvane_korvane_local_cpp"),
    korvane::call_entry<korvane::count_stats_entry, 16>(
        "_korvane_korvane_count_stats_cpp"),
    korvane::call_entry<korvane::predict_twin_entry, 11>(
        "_korvane_korvane_predict_threaded_cpp"),
    korvane::call_entry<korvane::general_twin_entry, 18>(
        "_korvane_korvane_general_threaded_cpp"),
    korvane::call_entry<korvane::local_twin_entry, 19>(
        "_korvane_korvane_local_threaded_cpp"),
    korvane::call_entry<korvane::count_stats_twin_entry, 19>(
        "_korvane_korvane_count_stats_threaded_cpp"),
    korvane::call_entry<korvane::grid_entry, 17>(
        "_korvane_korvane_grid_cpp"),
    korvane::call_entry<korvane::grid_twin_entry, 19>(
        "_korvane_korvane_grid_threaded_cpp"),
    korvane::call_entry<korvane::intervals_entry, 16>(
        "_korvane_korvane_intervals_cpp"),
    korvane::call_entry<korvane::intervals_twin_entry, 19>(
        "_korvane_korvane_intervals_threaded_cpp"),
    korvane::call_entry<korvane::neighbors_entry, 5>(
        "_korvane_korvane_neighbors_cpp"),
    korvane::call_entry<korvane::cross_product_entry, 1>(
        "_korvane_cross_product_cpp"),
    korvane::call_entry<korvane::centred_product_entry, 4>(
        "_korvane_centred_product_cpp"),
    korvane::call_entry<korvane::nn_agreement_entry, 2>(
        "_korvane_nn_agreement_cpp"),
    korvane::call_entry<korvane::blas_threads_entry, 1>(
        "_korvane_blas_threads_cpp"),
    {NULL, NULL, 0}};

}  // namespace

extern "C" void R_init_korvane(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
