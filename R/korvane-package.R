#' korvane: just-in-time similarity-weighted local PLS regression
#'
#' The package's native routines are registered for \code{.Call} and reached
#' through the namespace objects \code{_korvane_korvane_predict_cpp} and its
#' siblings.
#'
#' @keywords internal
#' @aliases korvane-package
#' @useDynLib korvane, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
