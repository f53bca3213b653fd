# update() of a model or a tuning: the call made again with the changes,
# and a calibrated model calibrated again as it was; getCall() under the
# generic's name.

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
