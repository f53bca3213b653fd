#' Number of training rows
#'
#' `nobs()` of a model is the number of training rows it predicts from
#' (after the rows that the formula interface's `na.action` dropped), as
#' for other fitted models in R; of a tuning result, the number of rows it
#' cross-validated, which its model was made from.
#'
#' @param object A `"korvane"` model or a `"korvane_tune"` result.
#' @param ... Nothing: any argument is an error.
#' @return A single integer.
#' @examples
#' d <- simulate_spectra(n = 80, p = 30, seed = 4)
#' fit <- korvane(d$x, d$y, ncomp = 3, n_neighbors = 30)
#' nobs(fit)
#' @export
nobs.korvane <- function(object, ...) {
  check_dots(dot_names(...), names(formals(nobs.korvane)))
  nrow(object$x)
}

#' @rdname nobs.korvane
#' @export
nobs.korvane_tune <- function(object, ...) {
  check_dots(dot_names(...), names(formals(nobs.korvane_tune)))
  nrow(object$model$x)
}
