# Methods of the stack that korvane_tune() makes: predictions (with
# intervals and local results), coefficients, print-outs and summary.

# The members' coefficients (queries x predictors x responses, one array
# per member's local results) weighted per response, in the layout of
# `template`.
stacked_coefficients <- function(template, locals, weights) {
  for (j in seq_len(ncol(weights))) {
    total <- 0
    for (k in seq_along(locals))
      total <- total + weights[k, j] * locals[[k]]$coefficients[, , j]
    template[, , j] <- total
  }
  template
}

# The model with another calibration (the stack's, for its intervals).
with_calibration <- function(model, calibration) {
  model$calibration <- calibration
  model
}

# The queries on a model's predictor scale (`x`) and in its distance space
# (`d`), as predict() finds them: the training rows themselves when there
# is no new data.
stack_query_coordinates <- function(model, newdata, newdist, no_newdata) {
  queries <- given_queries(model, newdata, newdist, no_newdata)
  x <- model_predictors(model, queries$x)
  list(x = x, d = query_coordinates(model$distance, x, queries$newdist))
}

#' Predict with a stack of tuned grid points
#'
#' A stack (made by [korvane_tune()] with `stack = TRUE`, and used by
#' `predict()` of the tuning result) predicts every query with each member,
#' a [korvane()] model of one grid point at its own number of components
#' (or averaged prediction), and combines the members' predictions with the
#' stack's weights, per response.
#'
#' Intervals (`interval = "prediction"`) are those of
#' [korvane_calibrate()] for the combination: the conformal quantile of the
#' stacked cross-validated residuals (the weighted combination of the
#' members' cross-validated predictions on the tuning's first fold
#' assignment), scaled by each query's difficulty as the best grid point's
#' model measures it (its distance space and local leverage). With
#' `type = "local"` the result is the best point's [korvane_local] object,
#' with its calibrated outlier flags, whose `predictions` and
#' `coefficients` are the weighted sums of the members' (each member's
#' local model at its count), and which carries the weights as
#' `stack_weights`; `coef()` returns those coefficients, queries x
#' predictors x responses, the coefficients of the stacked prediction.
#'
#' @param object A `"korvane_stack"` object.
#' @param newdata,newdist,conf_level,chunk_size,progress,interval,level,threads
#'   As in [predict.korvane()]; `newdist` goes to the members with
#'   user-supplied coordinates.
#' @param type `"response"` for the stacked predictions, `"local"` for
#'   them with the best point's diagnostics.
#' @param ncomp Not used: each member predicts with its own count, so any
#'   value is an error.
#' @param ... For `predict()`, nothing: any argument here is an error that
#'   suggests the argument meant. For `coef()`, further arguments of
#'   `predict()` (`newdist`, `conf_level`, `chunk_size`, `progress`,
#'   `threads`).
#' @return With `type = "response"`, an array queries x responses x 1 whose
#'   count is named `"stacked"`; with intervals, the `fit`, `lwr` and `upr`
#'   matrix (or a list of them, one per response) of [predict.korvane()];
#'   with `type = "local"`, a [korvane_local] object. `coef()`: an array
#'   queries x predictors x responses (with `intercept = TRUE`, each
#'   query's intercept first, as for [coef.korvane()]).
#' @param intercept For `coef()`, whether to add each query's intercept:
#'   its stacked prediction minus its predictors times its stacked
#'   coefficients (see [coef.korvane()]).
#' @seealso [korvane_tune()]
#' @examples
#' d <- simulate_spectra(n = 160, p = 40, seed = 8)
#' tuned <- korvane_tune(d$x[1:130, ], d$y[1:130, ], ncomp = 6,
#'                       n_neighbors = c(20, 50, 100),
#'                       kernel_width = c(0.5, Inf), folds = 5, stack = TRUE)
#' tuned$stack
#' predict(tuned$stack, d$x[131:135, ])
#' predict(tuned$stack, d$x[131:135, ], interval = "prediction")
#' @export
predict.korvane_stack <- function(object, newdata, type = c("response", "local"),
                                  newdist = NULL, conf_level = 0.95,
                                  chunk_size = NULL, progress = NULL,
                                  interval = c("none", "prediction"),
                                  level = 0.95, ..., ncomp = NULL,
                                  threads = NULL) {
  # 1. Settings.
  check_dots(dot_names(...), names(formals(predict.korvane_stack)))
  # One report for every member's predictions.
  report <- start_report(progress, "Predicting")
  on.exit(end_report(report), add = TRUE)
  if (!is.null(ncomp))
    stop_input("`ncomp` does not apply to a stack: each member predicts ",
               "with its own number of components; leave it out")
  type <- check_choice(type, c("response", "local"), "type")
  interval <- check_choice(interval, c("none", "prediction"), "interval")
  level <- check_fraction(level, "level", lower_open = TRUE)
  if (interval == "prediction" && is.null(object$calibration))
    stop_input("`interval = \"prediction\"` needs a calibrated stack: ",
               "tune with `calibrate = TRUE`")
  user <- vapply(object$members, function(m) m$distance$type == "user",
                 logical(1))
  if (!is.null(newdist) && !any(user))
    stop_input("`newdist` is only for models made with a `distance` ",
               "matrix; no member of this stack is: leave `newdist` out")
  # 2. How a member predicts the queries, and how the members' parts and
  #    the chosen point's leverage become the stack's.
  no_newdata <- missing(newdata)
  predict_model <- function(model, ...) {
    dist <- if (model$distance$type == "user") newdist
    if (no_newdata)
      stats::predict(model, newdist = dist, chunk_size = chunk_size,
                     progress = progress, threads = threads, ...)
    else stats::predict(model, newdata, newdist = dist,
                        chunk_size = chunk_size, progress = progress,
                        threads = threads, ...)
  }
  weights <- object$weights
  # The weighted sum, per response, of the members' query x response parts.
  combine <- function(parts) {
    total <- 0
    for (k in seq_along(parts))
      total <- total + sweep(parts[[k]], 2, weights[k, ], "*")
    total
  }
  anchor <- object$anchor
  at_anchor <- match(object$best_point, object$grid$point)
  anchor_local <- function(conf_level)
    predict_model(anchor, ncomp = member_ncomp(anchor), type = "local",
                  conf_level = conf_level)
  intervals <- function(fit, reliability) {
    queries <- stack_query_coordinates(anchor, if (!no_newdata) newdata,
                                       newdist, no_newdata)
    prediction_intervals(with_calibration(anchor, object$calibration), fit,
                         queries$d, reliability, 1L, level,
                         x_query = queries$x)
  }

  # 3. Local results: the chosen point's, with the members' predictions
  #    and coefficients combined.
  if (type == "local") {
    local <- anchor_local(conf_level)
    locals <- lapply(seq_along(object$members), function(k)
      if (identical(k, at_anchor)) local
      else predict_model(object$members[[k]],
                         ncomp = member_ncomp(object$members[[k]]),
                         type = "local", conf_level = conf_level))
    local$predictions[] <- combine(lapply(locals, `[[`, "predictions"))
    local$coefficients <- stacked_coefficients(local$coefficients, locals,
                                               weights)
    local$stack_weights <- weights
    if (interval == "prediction") {
      cal <- object$calibration
      leverage <- if (identical(local$ncomp, cal$ncomp)) local$reliability
                  else anchor_local(cal$conf_level)$reliability
      local$intervals <- intervals(local$predictions, leverage)
    }
    return(local)
  }
  # 4. Predictions, with intervals from the chosen point's leverage.
  predictions <- lapply(object$members, function(m)
    predict_model(m, ncomp = member_ncomp(m)))
  fit <- combine(lapply(predictions, function(p)
    matrix(p[, , 1], nrow(p), ncol(p))))
  dimnames(fit) <- dimnames(predictions[[1]])[1:2]
  if (interval == "prediction")
    return(intervals(fit, anchor_local(object$calibration$conf_level)$reliability))
  array(fit, c(dim(fit), 1L), dimnames = c(dimnames(fit), list("stacked")))
}

#' @rdname predict.korvane_stack
#' @export
coef.korvane_stack <- function(object, newdata, ..., intercept = FALSE) {
  if (missing(newdata))
    stop_input("`newdata` is required: every query has its own local ",
               "models, so coefficients exist per query")
  intercept <- check_flag(intercept, "intercept")
  # The stacked prediction is the weighted sum of linear local models, and
  # so linear with the stacked coefficients, unless a member averages.
  if (intercept && any(vapply(object$members, function(member)
    !is.null(member$settings$ncomp_average), logical(1))))
    stop_intercept_average()
  coef.korvane_local(stats::predict(object, newdata, type = "local", ...),
                     intercept = intercept)
}

#' Print and summarise a stack of tuned grid points
#'
#' `print()` lists the members of a stack made by [korvane_tune()] (`stack =
#' TRUE`): each member's grid point, settings, number of components, weight
#' per response and RMSECV, with the stacked RMSECV against that of the best
#' grid point alone, and says when the stack fell back to the best point.
#' `summary()` adds the call, the training data and every member's
#' settings.
#'
#' @param x A `"korvane_stack"` object (`print()`) or its summary.
#' @param object A `"korvane_stack"` object.
#' @param digits Significant digits of the printed numbers.
#' @param ... For `summary()`, nothing: any argument is an error. For the
#'   print methods, ignored.
#' @return `summary()`: an object of class `"summary.korvane_stack"` with
#'   the members' table (`members`), the stacked and best RMSECV, the
#'   fallback reason, if any, and `cross_validation`: the RMSECV, R2, bias
#'   (mean of predicted minus observed) and SEP per response of the
#'   stacked cross-validated predictions, as in [summary.korvane()]. The print methods return their argument,
#'   invisibly.
#' @examples
#' d <- simulate_spectra(n = 130, p = 40, seed = 8)
#' tuned <- korvane_tune(d$x, d$y, ncomp = 6, n_neighbors = c(20, 50, 100),
#'                       kernel_width = c(0.5, Inf), folds = 5, stack = TRUE)
#' tuned$stack
#' summary(tuned$stack)
#' @export
print.korvane_stack <- function(x, digits = 4, ...) {
  digits <- check_count(digits, "digits")
  cat(sprintf("Stack of %s from cross-validated tuning (korvane)\n",
              count_text(length(x$members), "local PLS model")))
  cat(sprintf("  %s, %s, %s\n", count_text(nrow(x$anchor$x), "training row"),
              count_text(ncol(x$anchor$x), "predictor"),
              count_text(ncol(x$weights), "response")))
  print_stack_members(x, digits)
  if (!is.null(x$calibration))
    cat(paste0("  ", describe_stack_calibration(x$calibration), "\n"),
        sep = "")
  invisible(x)
}

# The members' table and the stacked error (or the fallback), as the print
# methods of a stack and of its tuning show them.
print_stack_members <- function(x, digits) {
  cat(sprintf("  weights >= 0 summing to 1%s, by least squares on the grid points' cross-validated predictions%s\n",
              if (ncol(x$weights) > 1) " per response" else "",
              if (x$repeats > 1) sprintf(" (%d repeats)", x$repeats) else ""))
  table <- stack_members_table(x)
  shown <- data.frame(point = table$point, settings = table$label,
                      ncomp = table$ncomp, stringsAsFactors = FALSE)
  for (name in setdiff(names(table), c("point", "label", "ncomp")))
    shown[[name]] <- format_quantity(table[[name]], digits)
  cat("\n")
  print(shown, row.names = FALSE, right = TRUE)
  error <- stack_error_label(x)
  if (!is.null(x$fallback)) {
    cat(sprintf("\nStacking fell back to the chosen grid point: %s.\n",
                x$fallback))
  } else {
    cat(sprintf("\nStacked %s %s (chosen grid point alone %s)\n", error,
                format_quantity(x$criterion[["stacked"]], digits),
                format_quantity(x$criterion[[x$best_label]], digits)))
  }
}

# One row per member: its grid point, settings label, count, weight per
# response and RMSECV (the mean RMSECV / sd with several responses).
stack_members_table <- function(x) {
  labels <- rownames(x$weights)
  table <- data.frame(point = x$grid$point, label = labels,
                      ncomp = ifelse(x$grid$ncomp_average == "none",
                                     format(x$grid$ncomp),
                                     paste("avg", x$grid$ncomp_average)),
                      stringsAsFactors = FALSE)
  if (ncol(x$weights) == 1) table$weight <- x$weights[, 1]
  else for (j in seq_len(ncol(x$weights)))
    table[[paste("weight", colnames(x$weights)[j])]] <- x$weights[, j]
  table[[stack_error_label(x, short = TRUE)]] <- x$criterion[labels]
  table
}

stack_error_label <- function(x, short = FALSE) {
  if (ncol(x$weights) == 1) return(if (short) "rmsecv" else "RMSECV")
  if (short) "rmsecv/sd" else "mean RMSECV / sd"
}

# The stack's calibration in lines: what it is made of, and what decides
# T2 or SPE where the native limits are mostly undefined.
describe_stack_calibration <- function(cal) {
  c(sprintf("calibrated by %d-fold cross-validation (%s): intervals for the stacked prediction from its cross-validated residuals; difficulty and flags from the chosen grid point's model, flags at %s and conf_level %s",
          max(cal$folds),
          if (is.null(cal$groups)) "random folds" else "group folds",
          count_text(cal$ncomp, "component"), format(cal$conf_level)),
    threshold_decision_notes(cal))
}

#' @rdname print.korvane_stack
#' @export
summary.korvane_stack <- function(object, ...) {
  check_dots(dot_names(...), names(formals(summary.korvane_stack)))
  # The settings that tell the members apart, besides neighbours and width.
  shown <- c("point", "n_neighbors", "kernel_width",
             Filter(function(name) length(unique(object$grid[[name]])) > 1,
                    other_dimensions()), "ncomp")
  settings <- object$grid[, shown, drop = FALSE]
  table <- stack_members_table(object)
  members <- cbind(settings, table[setdiff(names(table),
                                           c("point", "label", "ncomp"))])
  structure(list(call = object$call, n = nrow(object$anchor$x),
                 p = ncol(object$anchor$x), members = members,
                 rmsecv = object$rmsecv, criterion = object$criterion,
                 best = object$best_label,
                 error = stack_error_label(object),
                 repeats = object$repeats, folds = max(object$folds),
                 fallback = object$fallback,
                 cross_validation = cv_statistics(object$predictions,
                                                  object$anchor$y,
                                                  object$folds),
                 calibration = if (!is.null(object$calibration))
                   describe_stack_calibration(object$calibration)),
            class = "summary.korvane_stack")
}

#' @rdname print.korvane_stack
#' @export
print.summary.korvane_stack <- function(x, digits = 4, ...) {
  digits <- check_count(digits, "digits")
  cat("Call:\n"); print(x$call)
  cat(sprintf("\nTraining data: %s, %s\n", count_text(x$n, "row"),
              count_text(x$p, "predictor")))
  cat(sprintf("Weights >= 0 summing to 1, by least squares on the %d-fold cross-validated predictions%s\n",
              x$folds,
              if (x$repeats > 1) sprintf(" of %d repeats", x$repeats) else ""))
  cat("\nMembers:\n")
  shown <- x$members
  for (name in names(shown))
    if (is.double(shown[[name]]) && !name %in% c("n_neighbors", "kernel_width",
                                                 "sparsity"))
      shown[[name]] <- format_quantity(shown[[name]], digits)
  print(shown, row.names = FALSE, right = TRUE)
  cat("\nRMSECV per response:\n")
  print(format_table(x$rmsecv, digits, by = 2), quote = FALSE, right = TRUE)
  if (!is.null(x$fallback))
    cat(sprintf("\nStacking fell back to the chosen grid point: %s.\n",
                x$fallback))
  else cat(sprintf("\nStacked %s %s (chosen grid point alone %s)\n",
                   x$error, format_quantity(x$criterion[["stacked"]], digits),
                   format_quantity(x$criterion[[x$best]], digits)))
  if (!is.null(x$calibration)) cat(paste0(x$calibration, "\n"), sep = "")
  print_cv_statistics(x$cross_validation, digits)
  invisible(x)
}
