# The coefficients of a model's local models: per query, from its local
# prediction, with each query's intercept when asked.

#' Local regression coefficients
#'
#' Every query has a model of its own, so coefficients exist per query:
#' `coef()` of a model needs the queries and fits their local models
#' (through `predict(type = "local")`); `coef()` of a [korvane_local]
#' object returns the coefficients it holds.
#'
#' With `intercept = TRUE` (as in `coef()` of \pkg{pls} models) each
#' query's coefficients start with its local model's intercept, named
#' `"(Intercept)"`: the prediction minus the query's predictors times its
#' coefficients, so that `intercept + x %*% b` gives the prediction. For a
#' model that averages over component counts the prediction is a mean of
#' several models while the coefficients are those of the largest count,
#' so no intercept joins them, and asking is an error.
#'
#' @param object A `"korvane"` model or a [korvane_local] object.
#' @param newdata,newdist,ncomp As in [predict.korvane()].
#' @param intercept Whether to add each query's intercept before the
#'   predictors' coefficients.
#' @param ... Further arguments of [predict.korvane()] (`conf_level`,
#'   `chunk_size`, `progress`); other names are an error.
#' @return Array queries x predictors x responses (queries x
#'   (1 + predictors) x responses with `intercept = TRUE`).
#' @examples
#' d <- simulate_spectra(n = 120, p = 40)
#' fit <- korvane(d$x[1:100, ], d$y[1:100, ], ncomp = 4, n_neighbors = 50)
#' b <- coef(fit, d$x[101:103, ])
#' dim(b)
#' b0 <- coef(fit, d$x[101:103, ], intercept = TRUE)
#' # The intercept and coefficients give the predictions back.
#' b0[, 1, 1] + rowSums(d$x[101:103, ] * b0[, -1, 1])
#' predict(fit, d$x[101:103, ], ncomp = 4)[, 1, 1]
#' @export
coef.korvane <- function(object, newdata, ncomp = NULL, newdist = NULL,
                         intercept = FALSE, ...) {
  check_dots(dot_names(...), names(formals(coef.korvane)),
             passed = setdiff(names(formals(predict.korvane)),
                              c(names(formals(coef.korvane)), "type")))
  if (missing(newdata))
    stop_input("`newdata` is required: every query has its own local model, ",
               "so coefficients exist per query")
  intercept <- check_flag(intercept, "intercept")
  if (intercept && !is.null(current_saved(object)$settings$ncomp_average))
    stop_intercept_average()
  coef.korvane_local(predict.korvane(object, newdata, ncomp = ncomp,
                                     type = "local", newdist = newdist, ...),
                     intercept = intercept)
}

#' @rdname coef.korvane
#' @export
coef.korvane_local <- function(object, intercept = FALSE, ...) {
  check_dots(dot_names(...), names(formals(coef.korvane_local)))
  intercept <- check_flag(intercept, "intercept")
  if (!intercept) return(object$coefficients)
  if (!is.null(object$ncomp_average)) stop_intercept_average()
  x <- object$neighbors$x
  if (is.null(x))
    stop_input("these local results do not hold the queries' predictors, ",
               "which the intercepts need: use coef(model, newdata, ",
               "intercept = TRUE)")
  with_intercept(object$coefficients, object$predictions, x)
}

# Coefficients (queries x predictors x responses) with each query's
# intercept first: the prediction minus the query's predictors times its
# coefficients, which is the local model's intercept because each local
# model is linear in the query's predictors.
with_intercept <- function(coefficients, predictions, x) {
  dims <- dim(coefficients)
  labels <- dimnames(coefficients)
  out <- array(NA_real_, dims + c(0L, 1L, 0L),
               dimnames = list(labels[[1]], c("(Intercept)", labels[[2]]),
                               labels[[3]]))
  for (r in seq_len(dims[3])) {
    b <- matrix(coefficients[, , r], dims[1], dims[2])
    out[, 1, r] <- predictions[, r] - rowSums(x * b)
    out[, -1, r] <- b
  }
  out
}

stop_intercept_average <- function()
  stop_input("`intercept = TRUE` does not apply to a model that averages ",
             "over component counts (`ncomp_average`): its prediction is a ",
             "mean of several local models, not the one model of its ",
             "coefficients")
