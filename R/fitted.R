# R's model conventions beyond predict(): fitted values and residuals,
# which a local model only has as cross-validated predictions, and
# update(), which remakes a model or a tuning from its call.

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

#' Update and re-fit a model or a tuning
#'
#' `update()` of a [korvane()] model or a [korvane_tune()] result changes
#' arguments of the call that made it and evaluates the call again, as for
#' [stats::lm()]: `update(fit, n_neighbors = 20)`,
#' `update(tuned, kernel_width = c(1, Inf))`, or for the formula interface
#' `update(fit, . ~ . , data = other)`. The data are found again by the
#' names the call used, so they must still be there. A calibrated model is
#' calibrated again, on the same folds when the rows are the same (with
#' the same `conf_level`), so that the updated model predicts with
#' intervals as the old one did. The model a tuning returns was made by a
#' call to `korvane()` with the chosen settings, so it updates like any
#' model.
#'
#' @param object A `"korvane"` model.
#' @param formula. Changes to the formula, as in [stats::update.formula()]
#'   (formula models only).
#' @param ... Arguments of the call to change, or to add.
#' @param evaluate `FALSE` returns the changed call without evaluating it.
#' @return The new model (or call).
#' @examples
#' d <- simulate_spectra(n = 80, p = 30, seed = 9)
#' fit <- korvane(d$x, d$y, ncomp = 4, n_neighbors = 40)
#' smaller <- update(fit, n_neighbors = 20)
#' smaller$settings$n_neighbors
#' @export
update.korvane <- function(object, formula., ..., evaluate = TRUE) {
  call <- stats::getCall(object)
  if (is.null(call)) stop_input("`object` has no call to update")
  extras <- match.call(expand.dots = FALSE)$...
  if (!missing(formula.))
    call$formula <- stats::update(stats::formula(object), formula.)
  if (length(extras)) {
    existing <- !is.na(match(names(extras), names(call)))
    for (name in names(extras)[existing]) call[[name]] <- extras[[name]]
    if (any(!existing)) call <- as.call(c(as.list(call), extras[!existing]))
  }
  if (!evaluate) return(call)
  fit <- eval(call, parent.frame())
  recalibrated(fit, object$calibration)
}

# A model made again from the call of a calibrated one, calibrated like
# it: on the same folds when it has the same rows, else on new folds of the
# same number.
recalibrated <- function(fit, cal) {
  if (is.null(cal) || !inherits(fit, "korvane") || !is.null(fit$calibration))
    return(fit)
  # A calibration that held out only some rows (a tuning's bounded
  # validation) is remade on new folds of every row.
  same_rows <- nrow(fit$x) == length(cal$folds) && all(held_out(cal$folds))
  fit <- korvane_calibrate(fit, folds = max(cal$folds),
                           groups = if (same_rows) cal$folds,
                           conf_level = cal$conf_level)
  # The same partition under the same fold numbers and groups as before.
  if (same_rows) {
    fit$calibration$folds <- cal$folds
    fit$calibration["groups"] <- list(cal$groups)
    fit$calibration["scheme"] <- list(cal$scheme)
  }
  fit
}

#' @rdname update.korvane
#' @param x A `"korvane"` model or `"korvane_tune"` result, for `getCall()`:
#'   its call under the generic's name, also for objects saved by korvane
#'   0.1.0, whose calls named the unexported methods.
#' @export
getCall.korvane <- function(x, ...) generic_call_of(x$call)

#' @rdname update.korvane
#' @export
getCall.korvane_tune <- function(x, ...) generic_call_of(x$call)

# Objects saved before calls were stored under the generic's name hold
# the unexported method's (korvane.formula, korvane_tune.default).
generic_call_of <- function(call) {
  if (is.null(call)) return(NULL)
  name <- deparse(call[[1L]])
  if (grepl("^korvane\\.(default|formula)$", name))
    call[[1L]] <- quote(korvane)
  else if (grepl("^korvane_tune\\.(default|formula)$", name))
    call[[1L]] <- quote(korvane_tune)
  call
}
