/*
 * Copies native matrices and cubes into R arrays and builds the named lists that hold them. The
 * builders shield a new vector until its attributes are attached. Results come back unprotected,
 * so a caller must protect or store them before R allocates again.
 */
#include "binding/binding.h"

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

namespace korvane {

namespace {

struct Allocation {
  SEXPTYPE type;
  R_xlen_t length;
};

SEXP allocate_body(void* data) {
  const Allocation* request = static_cast<const Allocation*>(data);
  return Rf_allocVector(request->type, request->length);
}

SEXP allocation_refused(SEXP, void*) { return R_NilValue; }

SEXP r_dim(std::initializer_list<arma::uword> extents) {
  // R holds these extents as 32-bit integers, so larger ones are rejected before the cast below.
  for (const arma::uword extent : extents)
    if (extent > static_cast<arma::uword>(INT_MAX))
      throw std::length_error("an R array extent cannot exceed 2147483647");
  Rcpp::Shield<SEXP> dim(allocate_r_vector(INTSXP, extents.size()));
  int* out = INTEGER(dim);
  for (const arma::uword extent : extents) *out++ = static_cast<int>(extent);
  return dim;
}

}  // namespace

SEXP allocate_r_vector(SEXPTYPE type, R_xlen_t length) {
  Allocation request{type, length};
  SEXP vector = R_tryCatchError(allocate_body, &request, allocation_refused,
                                nullptr);
  // Throwing only after R_tryCatchError has returned keeps the C++ exception out of R's C frames.
  if (vector == R_NilValue && length > 0) throw std::bad_alloc();
  return vector;
}

SEXP r_matrix(const arma::mat& matrix) {
  Rcpp::Shield<SEXP> out(allocate_r_vector(REALSXP, matrix.n_elem));
  // Armadillo and R both store columns first, so a 2 x 3 matrix copies straight across as six
  // doubles.
  std::copy(matrix.begin(), matrix.end(), REAL(out));
  Rf_setAttrib(out, R_DimSymbol, r_dim({matrix.n_rows, matrix.n_cols}));
  return out;
}

SEXP r_array(const arma::cube& cube) {
  Rcpp::Shield<SEXP> out(allocate_r_vector(REALSXP, cube.n_elem));
  std::copy(cube.begin(), cube.end(), REAL(out));
  Rf_setAttrib(out, R_DimSymbol,
               r_dim({cube.n_rows, cube.n_cols, cube.n_slices}));
  return out;
}

SEXP r_named_list(std::initializer_list<const char*> names) {
  Rcpp::Shield<SEXP> list(allocate_r_vector(VECSXP, names.size()));
  Rcpp::Shield<SEXP> list_names(allocate_r_vector(STRSXP, names.size()));
  R_xlen_t k = 0;
  // Rf_mkChar may trigger a garbage collection, hence both shields above.
  for (const char* name : names) SET_STRING_ELT(list_names, k++, Rf_mkChar(name));
  Rf_setAttrib(list, R_NamesSymbol, list_names);
  return list;
}

}  // namespace korvane
