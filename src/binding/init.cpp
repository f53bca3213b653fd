// The binding header brings in Rcpp, which must come before R's own headers.
#include "binding/binding.h"

#include <R_ext/Rdynload.h>

static const R_CallMethodDef call_methods[] = {
    {"_korvane_korvane_predict_cpp",
     (DL_FUNC)&_korvane_korvane_predict_cpp, 9},
    {"_korvane_korvane_general_cpp",
     (DL_FUNC)&_korvane_korvane_general_cpp, 15},
    {"_korvane_korvane_local_cpp",
     (DL_FUNC)&_korvane_korvane_local_cpp, 16},
    {"_korvane_korvane_count_stats_cpp",
     (DL_FUNC)&_korvane_korvane_count_stats_cpp, 16},
    {"_korvane_korvane_predict_threaded_cpp",
     (DL_FUNC)&_korvane_korvane_predict_threaded_cpp, 11},
    {"_korvane_korvane_general_threaded_cpp",
     (DL_FUNC)&_korvane_korvane_general_threaded_cpp, 18},
    {"_korvane_korvane_local_threaded_cpp",
     (DL_FUNC)&_korvane_korvane_local_threaded_cpp, 19},
    {"_korvane_korvane_count_stats_threaded_cpp",
     (DL_FUNC)&_korvane_korvane_count_stats_threaded_cpp, 19},
    {"_korvane_korvane_neighbors_cpp",
     (DL_FUNC)&_korvane_korvane_neighbors_cpp, 5},
    {"_korvane_blas_threads_cpp", (DL_FUNC)&_korvane_blas_threads_cpp, 1},
    {NULL, NULL, 0}};

extern "C" void R_init_korvane(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
