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
#' stacked cross-validated residuals on the tuning's first fold
#' assignment, each fold's with the whole choice made without it (every
#' candidate point's component count and the weights chosen on the other
#' folds' rows, then combined on the fold's rows: the residuals of weights
#' fitted to every row are optimistic, most on small libraries), scaled by
#' each query's difficulty as the best grid point's
#' model measures it (its distance space and local leverage). With
#' `type = "local"` the result is the best point's [korvane_local] object,
#' with its calibrated outlier flags, whose `predictions` and
#' `coefficients` are the weighted sums of the members' (each member's
#' local model at its count), and which carries the weights as
#' `stack_weights`; `coef()` returns those coefficients, queries x
#' predictors x responses, the coefficients of the stacked prediction.
#'
#' The stacked prediction has no number of components of its own. Given
#' `ncomp`, `predict()` answers with the chosen grid point's model
#' (`object$anchor`, the `model` of the tuning result) at those counts,
#' exactly as `predict(object$anchor, ..., ncomp = ncomp)` does: the way to
#' another count, or to the error by count of test data, as in
#' `korvane_accuracy(predict(tuned, x_test, ncomp = 1:a), y_test)` with `a`
#' the chosen count (`tuned$best$ncomp`).
#'
#' Query rows with missing predictors are dealt with by `na.action` as in
#' [predict.korvane()], once for all members: with the default
#' [stats::na.pass()] they are rows of `NA` (with `NA` intervals and
#' diagnostics) and the other rows are predicted as if they came alone.
#'
#' @param object A `"korvane_stack"` object.
#' @param newdata,newdist,conf_level,chunk_size,progress,interval,level,threads
#'   As in [predict.korvane()]; `newdist` goes to the members with
#'   user-supplied coordinates.
#' @param type `"response"` for the stacked predictions, `"local"` for
#'   them with the best point's diagnostics.
#' @param ncomp `NULL` (the default) for the stacked prediction; numbers
#'   of components for the predictions of the chosen grid point's model at
#'   those counts (see Details).
#' @param na.action What to do with query rows that have missing
#'   predictors, as in [predict.korvane()].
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
#' # The chosen point's model at each of its counts
#' dim(predict(tuned$stack, d$x[131:135, ], ncomp = seq_len(tuned$best$ncomp)))
#' @export
predict.korvane_stack <- function(object, newdata, type = c("response", "local"),
                                  newdist = NULL, conf_level = 0.95,
                                  chunk_size = NULL, progress = NULL,
                                  interval = c("none", "prediction"),
                                  level = 0.95, ..., ncomp = NULL,
                                  na.action = stats::na.pass,
                                  threads = NULL) {
  check_dots(dot_names(...), names(formals(predict.korvane_stack)))
  na_action <- query_na_action(na.action, substitute(na.action))
  no_newdata <- missing(newdata)
  newdata <- if (!no_newdata) newdata
  # One report for every member's predictions.
  report <- start_report(progress, "Predicting")
  on.exit(end_report(report), add = TRUE)
  # Counts belong to one model, not to the combination: the chosen point's.
  if (!is.null(ncomp))
    return(with_blas_threads(1L, predict_korvane(
      current_saved(object$anchor), newdata, ncomp, type, newdist,
      conf_level, chunk_size, progress, interval, level, threads, no_newdata,
      na_action = na_action)))
  type <- check_choice(type, c("response", "local"), "type")
  interval <- check_choice(interval, c("none", "prediction"), "interval")
  level <- check_fraction(level, "level", lower_open = TRUE)
  conf_level <- check_fraction(conf_level, "conf_level", lower_open = TRUE)
  if (interval == "prediction" && is.null(object$calibration))
    stop_input("`interval = \"prediction\"` needs a calibrated stack: ",
               "tune with `calibrate = TRUE`")
  members <- lapply(object$members, current_saved)
  user <- vapply(members, function(m) m$distance$type == "user", logical(1))
  if (!is.null(newdist) && !any(user))
    stop_input("`newdist` is only for models made with a `distance` ",
               "matrix; no member of this stack is: leave `newdist` out")
  run <- list(type = type, interval = interval, level = level,
              conf_level = conf_level, progress = progress_mode(progress),
              threads = thread_count(threads),
              chunk_size = if (!is.null(chunk_size))
                check_count(chunk_size, "chunk_size"))
  with_blas_threads(1L, predict_stack(object, members, newdata, newdist,
                                      no_newdata, na_action, run))
}

# The stack's predictions of the query rows, set aside by `na_action` (and
# rows without coordinates in some member's space) once for all members
# and spread back afterwards, as predict_korvane() does for one model.
predict_stack <- function(object, members, newdata, newdist, no_newdata,
                          na_action, run) {
  anchor <- current_saved(object$anchor)
  # Every member holds the same training rows and predictors, so the
  # queries match all of them alike; only user coordinates vary by member,
  # and then every member uses the same.
  given <- given_queries(anchor, newdata, newdist, no_newdata)
  x_query <- given$x
  newdist <- given$newdist
  rows <- if (no_newdata) training_rows(anchor)
          else query_rows(x_query, na_action,
                          undefined_queries(c(members, list(anchor)), x_query))
  if (!is.null(rows)) {
    if (!is.null(newdist) && NROW(newdist) == nrow(x_query))
      newdist <- newdist[rows$predicted, , drop = FALSE]
    x_query <- x_query[rows$predicted, , drop = FALSE]
  }
  result <- stack_queries(object, anchor, members, x_query, newdist, run)
  if (is.null(rows)) result else spread_queries(result, rows)
}

# The stacked predictions (or local results, or intervals) of complete
# query rows in the training predictors' layout.
stack_queries <- function(object, anchor, members, x_query, newdist, run) {
  # A member's predictions at its own count (its averaged prediction for a
  # member that averages), through the routines of predict().
  member_queries <- function(model, type, conf_level = run$conf_level,
                             with_gh = FALSE) {
    average <- model$settings$ncomp_average
    ncomp <- if (is.null(average)) model$settings$ncomp else average[2]
    predict_queries(model, x_query,
                    if (model$distance$type == "user") newdist, ncomp, type,
                    average, "none", run$level, conf_level, run$chunk_size,
                    run$progress, run$threads, with_gh)
  }
  weights <- object$weights
  # The weighted sum, per response, of the members' query x response parts.
  combine <- function(parts) {
    total <- 0
    for (k in seq_along(parts))
      total <- total + sweep(parts[[k]], 2, weights[k, ], "*")
    total
  }
  at_anchor <- match(object$best_point, object$grid$point)
  # Intervals for the combination: the stack's residuals, with each query's
  # difficulty measured by the chosen point's model, whose calibration is
  # the stack's.
  calibrated_anchor <- with_calibration(anchor, object$calibration)
  anchor_queries <- if (run$interval == "prediction")
    complete_queries(anchor, x_query, newdist)
  intervals <- function(fit, reliability, neighbours = NULL)
    prediction_intervals(calibrated_anchor, fit, anchor_queries$d,
                         reliability, 1L, run$level, neighbours = neighbours,
                         x_query = anchor_queries$x, threads = run$threads)
  calibrated_leverage <- function()
    member_queries(anchor, "local", object$calibration$conf_level)$reliability

  if (run$type == "local") {
    local <- member_queries(anchor, "local", with_gh = TRUE)
    locals <- lapply(seq_along(members), function(k)
      if (identical(k, at_anchor)) local
      else member_queries(members[[k]], "local"))
    local$predictions[] <- combine(lapply(locals, `[[`, "predictions"))
    local$coefficients <- stacked_coefficients(local$coefficients, locals,
                                               weights)
    local$stack_weights <- weights
    if (run$interval == "prediction")
      local$intervals <- intervals(
        local$predictions,
        if (identical(local$ncomp, object$calibration$ncomp)) local$reliability
        else calibrated_leverage())
    return(local)
  }
  # With intervals, the chosen point's predictions and its queries'
  # leverage come from one native pass (its count is the calibrated one
  # unless it averages), not a prediction pass and a local pass: the
  # general routine's model at that count, and the local routine's
  # statistics bit for bit.
  anchor_pass <- NULL
  if (run$interval == "prediction" && !is.na(at_anchor) &&
      is.null(anchor$settings$ncomp_average) &&
      identical(as.integer(anchor$settings$ncomp),
                as.integer(object$calibration$ncomp))) {
    anchor_pass <- interval_pass(calibrated_anchor, anchor_queries,
                                 anchor$settings$ncomp, run$chunk_size,
                                 run$progress, run$threads)
  }
  predictions <- lapply(seq_along(members), function(k)
    if (identical(k, at_anchor) && !is.null(anchor_pass))
      array(anchor_pass$predictions, c(dim(anchor_pass$predictions), 1L),
            dimnames = c(dimnames(anchor_pass$predictions), list(NULL)))
    else member_queries(members[[k]], type = "response"))
  fit <- combine(lapply(predictions, function(p)
    matrix(p[, , 1], nrow(p), ncol(p))))
  dimnames(fit) <- dimnames(predictions[[1]])[1:2]
  # The anchor's pass also found each query's difficulty neighbours: a
  # second search cost a sixth of a stack's interval prediction.
  if (run$interval == "prediction")
    return(if (is.null(anchor_pass)) intervals(fit, calibrated_leverage())
           else intervals(fit, anchor_pass$reliability, anchor_pass$neighbours))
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
#' settings. Members are labelled by the neighbour count their model uses
#' on all rows (`k=`, `n_neighbors`); where the folds' fewer training rows
#' clamped it during tuning, the folds' count is shown beside it
#' (`n_neighbors_folds`).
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
  folds <- x$grid$n_neighbors
  used <- member_neighbours(x)
  if (any(used != folds))
    cat(sprintf("  k: the neighbours each member uses on all %d rows (on the folds' fewer rows: %s)\n",
                nrow(x$anchor$x),
                paste(unique(format(folds[used != folds], trim = TRUE)),
                      collapse = ", ")))
  error <- stack_error_label(x)
  if (!is.null(x$fallback)) {
    cat(sprintf("\nStacking fell back to the chosen grid point: %s.\n",
                x$fallback))
  } else {
    cat(sprintf("\nStacked %s %s (chosen grid point alone %s)\n", error,
                format_quantity(x$criterion[["stacked"]], digits),
                format_quantity(x$criterion[[x$best_label]], digits)))
  }
  print_chosen_apart(x$chosen_apart, error, digits)
}

# The stacked error of choices made without each fold's rows, where the
# stack holds it (stacks saved before it do not).
print_chosen_apart <- function(value, error, digits) {
  if (is.null(value)) return(invisible())
  cat(sprintf("%s with each fold's counts and weights chosen on the other folds: %s (the intervals' residuals)\n",
              error, format_quantity(unname(value), digits)))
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

# The neighbour count of each member's model, on all rows.
member_neighbours <- function(x)
  vapply(x$members, function(m) as.double(m$settings$n_neighbors), numeric(1),
         USE.NAMES = FALSE)

stack_error_label <- function(x, short = FALSE) {
  if (ncol(x$weights) == 1) return(if (short) "rmsecv" else "RMSECV")
  if (short) "rmsecv/sd" else "mean RMSECV / sd"
}

# The stack's calibration in lines: what it is made of, and what decides
# T2 or SPE where the native limits are mostly undefined.
describe_stack_calibration <- function(cal) {
  c(sprintf("calibrated by %d-fold cross-validation (%s): intervals for the stacked prediction from its cross-validated residuals (each fold's with counts and weights chosen on the other folds); difficulty and flags from the chosen grid point's model, flags at %s and conf_level %s",
          max(cal$folds), calibration_scheme(cal),
          count_text(cal$ncomp, "component"), format(cal$conf_level)),
    describe_difficulty(cal), threshold_decision_notes(cal))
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
  # The members' own neighbour counts, with the folds' beside them where
  # the folds' fewer rows clamped them.
  settings$n_neighbors <- member_neighbours(object)
  if (any(settings$n_neighbors != object$grid$n_neighbors))
    settings <- cbind(settings[1:2],
                      n_neighbors_folds = object$grid$n_neighbors,
                      settings[-(1:2)])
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
                 chosen_apart = object$chosen_apart,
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
    if (is.double(shown[[name]]) &&
        !name %in% c("n_neighbors", "n_neighbors_folds", "kernel_width",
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
  print_chosen_apart(x$chosen_apart, x$error, digits)
  if (!is.null(x$calibration)) cat(paste0(x$calibration, "\n"), sep = "")
  print_cv_statistics(x$cross_validation, digits)
  invisible(x)
}
