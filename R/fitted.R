# Fitted values and residuals, which a local model only has as
# cross-validated predictions (a calibration's or a tuning's).

#' Cross-validated fitted values and residuals
#'
#' A local model has no fitted values of the usual kind: each training row
#' would be predicted by a model that had it among its own neighbours.
#' `fitted()` and `residuals()` of a tuning result or a calibrated model
#' therefore return the **cross-validated** predictions of the training
#' rows (each made by a model that never saw the row) and the observed
#' minus those predictions, the numbers behind the RMSECV: those of the
#' chosen grid point for a tuning result, those of the calibration's folds
#' for a model calibrated by [korvane_calibrate()] (or returned by
#' [korvane_tune()], whose calibration comes from the tuning's own folds).
#' A model that is neither has none, and asking is an error.
#'
#' Rows that the formula interface dropped with `na.action = na.exclude`
#' are `NA` here, as for [stats::lm()].
#'
#' @param object A `"korvane_tune"` result or a calibrated `"korvane"`
#'   model.
#' @param ncomp The number of components: by default the chosen one (the
#'   model's `ncomp`). A model that averages over counts has only its
#'   averaged predictions, and refuses `ncomp`.
#' @param ... Nothing: any argument is an error.
#' @return A matrix training rows x responses, its columns named by the
#'   responses as in the predictions of [predict.korvane()]: a single
#'   response is one named column (where [stats::lm()] would give a vector
#'   that has lost the response's name).
#' @seealso [plot.korvane_tune()] with `which = "predicted"` draws them
#'   against the observed responses.
#' @examples
#' d <- simulate_spectra(n = 60, p = 30, seed = 3)
#' tuned <- korvane_tune(d$x, d$y, ncomp = 4, n_neighbors = c(20, 40),
#'                       kernel_width = c(1, Inf), folds = 4)
#' head(fitted(tuned))
#' sqrt(mean(residuals(tuned)^2))   # the chosen point's RMSECV
#' tuned$rmsecv[tuned$best$point, , tuned$best$ncomp]
#' @name fitted.korvane
#' @export
fitted.korvane <- function(object, ncomp = NULL, ...) {
  cross_validated(object, ncomp, residuals = FALSE, ...)
}

#' @rdname fitted.korvane
#' @export
residuals.korvane <- function(object, ncomp = NULL, ...) {
  cross_validated(object, ncomp, residuals = TRUE, ...)
}

#' @rdname fitted.korvane
#' @export
fitted.korvane_tune <- function(object, ncomp = NULL, ...) {
  cross_validated(object, ncomp, residuals = FALSE, ...)
}

#' @rdname fitted.korvane
#' @export
residuals.korvane_tune <- function(object, ncomp = NULL, ...) {
  cross_validated(object, ncomp, residuals = TRUE, ...)
}

cross_validated <- function(object, ncomp, residuals, ...) {
  check_dots(dot_names(...), "ncomp")
  cv <- cv_predictions(object, ncomp)
  value <- cv[, , 1]
  if (residuals) value <- observed_of(object) - value
  dim(value) <- dim(cv)[1:2]
  dimnames(value) <- dimnames(cv)[1:2]
  stats::naresid(object$na.action, value)
}

observed_of <- function(object)
  if (inherits(object, "korvane_tune")) object$model$y else object$y

# The cross-validated predictions of one count (rows x responses x 1, the
# count named), from a tuning result or a calibrated model.
cv_predictions <- function(object, ncomp = NULL) {
  if (inherits(object, "korvane_tune")) {
    object <- current_saved(object)
    cv <- object$predictions
    chosen <- object$best$ncomp
  } else {
    check_model(object)
    object <- current_saved(object)
    cal <- object$calibration
    if (is.null(cal))
      stop_input("`object` has no cross-validated predictions: a local ",
                 "model is fitted per query, so its fitted values are the ",
                 "cross-validated ones that korvane_calibrate() or ",
                 "korvane_tune() compute; run one of them first")
    # The calibration stores predicted minus observed, of the held-out rows
    # alone when only some were (NA for the others, as a tuning's).
    residuals <- cal$residuals
    if (!is.null(cal$rows))
      residuals <- pad_rows(residuals, cal$rows, nrow(object$y),
                            rownames(object$x))
    cv <- residuals + as.vector(object$y)
    chosen <- min(object$settings$ncomp, dim(cv)[3])
  }
  slots <- dimnames(cv)[[3]]
  averaged <- !all(grepl("^[0-9]+ comps$", slots))
  if (averaged) {
    if (!is.null(ncomp))
      stop_input("`ncomp` does not apply to a model that averages over ",
                 "components (", slots[1], "): leave it out")
    slot <- 1L
  } else if (is.null(ncomp)) {
    slot <- chosen
  } else {
    slot <- check_count(ncomp, "ncomp")
    if (slot > dim(cv)[3])
      stop_input("`ncomp` must be at most ", dim(cv)[3], ", the counts ",
                 "that were cross-validated, not ", slot)
  }
  cv[, , slot, drop = FALSE]
}
