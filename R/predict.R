#' Predict with a just-in-time local PLS model
#'
#' Fits a similarity-weighted PLS model for every row of `newdata` on its
#' nearest training rows and returns its predictions.
#'
#' With `type = "response"` (the default) the result holds the predictions
#' for every requested number of components; one model per query serves all
#' counts. Plain dense models (`robust = "none"`, `sparsity = 0`, ordinary
#' PLS) whose neighbourhood holds more than 15% of the training rows go
#' through the basic routine, which fits up to 256 queries together over
#' every training row; the others through the general routine, which
#' gathers each query's neighbours (and for robust models fits one model
#' for every requested count). Both routines give the same predictions up
#' to rounding, and the choice depends on the model alone.
#'
#' With `type = "local"` every query gets one model with `ncomp` components
#' (fewer where its neighbourhood allows fewer), and the result also says
#' how far each prediction can be trusted: see [korvane_local].
#'
#' A model made with `ncomp_average = c(a_min, a_max)` (see [korvane()])
#' predicts every query by the weighted mean of its local predictions with
#' `a_min` to `a_max` components, through a routine that reports each
#' count's prediction (the same numbers the general routine gives),
#' residual size and coefficient norm. Then `type = "response"` returns a
#' queries x responses x 1 array whose single count is named like
#' `"avg 3-15 comps"`; `type = "local"` returns the averaged predictions as
#' `predictions`, the weights of the counts (queries x responses x counts,
#' each query's and response's summing to 1) as `count_weights`, and the
#' other diagnostics of each query's model with `a_max` components; and
#' intervals are those of the averaged prediction. `ncomp` does not apply
#' to such a model and is an error there.
#'
#' With `interval = "prediction"` a calibrated model (see
#' [korvane_calibrate()]) gives, for one number of components (by default
#' the model's `ncomp`), each prediction with an interval that holds the
#' new response with probability `level`: the half-width is a conformal
#' quantile of the training rows' cross-validated residuals scaled by the
#' query's difficulty (see [korvane_calibrate()]: how well the local
#' models predict its nearest training rows, or, where the calibration
#' found that this adapts too little, a model of the absolute
#' cross-validated residual on the query's local features), so that
#' queries in a well-predicted part of the library get narrow intervals and
#' the others wide ones.
#'
#' **Queries beyond the library.** A query farther from the library than
#' its edge (the 99th percentile of the training rows' own values, a
#' training row's neighbours being its nearest other rows) has a shift
#' factor above 1: the largest of its mean distance to its 10
#' nearest training rows in the distance space over the edge's, and the
#' square roots of its GH and of its SPE off the global PCA (see
#' [korvane_local]) over theirs. Its difficulty is first raised to at least
#' the training rows' median, then multiplied by that factor. Its interval
#' thus widens in proportion to its distance from the library: a query
#' twice as far as the library's farthest rows gets at least twice the
#' difficulty of a median training row, never a narrow interval that looks
#' ordinary. A query more than 5 times as far (a factor above 5) lies where
#' no training row speaks for its error: its interval is infinite (`lwr`
#' `-Inf`, `upr` `Inf`, its prediction kept), with a warning of class
#' `"korvane_beyond_library"` that names it. The rule holds with either
#' difficulty score; inside the library the factor is 1 and nothing
#' changes.
#' Calibrations on fewer than 40 rows and those made by korvane 0.1.0
#' keep their plain
#' neighbour score, without this rule.
#'
#' Queries are independent. Each native call runs its queries on `threads`
#' threads (by default the option `korvane.threads`, else every core this
#' process may use: \pkg{parallelly}'s count where it is installed, which
#' respects cgroup limits, CPU sets and scheduler allocations, and never
#' more than `OMP_THREAD_LIMIT`), and the results are the same for every
#' thread count. The BLAS is held at one thread while predict() runs (for
#' OpenBLAS, MKL, BLIS and FlexiBLAS; restored after): the per-query
#' products are small, and BLAS threads would only fight the query threads
#' for the cores.
#'
#' Under a [future::plan()] other than the sequential one (several
#' processes, a cluster, a batch scheduler through \pkg{future.batchtools})
#' and with \pkg{future.apply} installed, the queries are split into one
#' chunk per worker, each made of every other group of 16 queries (every
#' third with three workers, and so on; blocks of the basic routine), so
#' that slower stretches of queries are shared out; or into chunks of
#' `chunk_size` consecutive queries. Each future carries only
#' its own chunks' query rows (under `plan(multicore)` not even those), the
#' training data travel once to each worker, and each worker runs its
#' share of the threads, so that workers times threads never exceed them.
#' The results do not depend on the plan or the chunks.
#'
#' A progress report (the stage, a bar, the queries done and the time
#' left) advances at least every 16 queries or every second of work (the
#' basic routine's queries finish a block of up to 256 at a time). By
#' default it shows only once the call has run a while (two seconds:
#' \pkg{cli}'s delay, the option `cli.progress_show_after`), so quick calls
#' print nothing, in interactive sessions and under `Rscript` alike; where
#' the output is not a terminal it prints a line to the standard error from
#' time to time (as messages, which [suppressMessages()] silences).
#' `progress = TRUE` shows it from the start, `FALSE` not at all; the option
#' `korvane.progress` sets either for every call that leaves `progress` at
#' `NULL`. \pkg{cli} draws it; with \pkg{progressr}'s global handlers on
#' (`progressr::handlers(global = TRUE)`, and outside interactive sessions
#' `options(progressr.enable = TRUE)`) it goes to progressr instead, whose
#' handlers decide how and when it shows. Under a future plan the workers'
#' progress reaches the report through \pkg{progressr} as they go (without
#' it, as each worker's chunk finishes). A call made inside another (the
#' members of a stack, the folds of [korvane_tune()]) reports through the
#' outer call's report, under its own stage name, and never starts one of
#' its own. Without a report nothing is spent on it.
#'
#' @param object A `"korvane"` model.
#' @param newdata Query predictors: a matrix (or data frame of numeric
#'   columns) with the training predictors' columns, or, for a model made
#'   with the formula interface, a data frame with the formula's variables.
#'   Columns are matched by name when both the training predictors and
#'   `newdata` have column names: their order does not matter, extra columns
#'   (a response column, say) are ignored, and absent ones are an error.
#'   Without names on either side they are taken by position, and their
#'   number must be the training predictors'. A numeric vector is one query
#'   (or, for a model with a single predictor, one query per value). A
#'   matrix column of a data frame (spectra beside their response) counts
#'   as its own columns, under its own column names; for a formula model it
#'   is matched to the training one the same way, and a matrix is the
#'   formula's variable when the formula has a single matrix variable.
#'   Missing: the training rows themselves.
#' @param ncomp Numbers of components wanted (`type = "response"`), or the
#'   single largest number of components of each query's model
#'   (`type = "local"`). Counts above the model's `ncomp` are an error, and
#'   so is any `ncomp` for a model that averages over counts.
#' @param type `"response"` for the prediction array, `"local"` for the
#'   predictions with their diagnostics.
#' @param newdist Query coordinates in the distance space, needed when the
#'   model was made with a user-supplied `distance` matrix; a model that
#'   measures distances itself (`"pca"`, `"raw"`) refuses them.
#' @param conf_level Probability of the reliability control limits and
#'   quantiles (`type = "local"`), in (0, 1).
#' @param chunk_size Number of queries per chunk (per native call); rounded
#'   up to a multiple of the native routines' own query groups, so that it
#'   never changes the predictions. `NULL`: all queries in one call, or one
#'   chunk per future worker.
#' @param progress `TRUE` to show the progress report from the start,
#'   `FALSE` to show none; `NULL` (the default) takes the option
#'   `korvane.progress`, else shows it once the call has run a while (see
#'   Details).
#' @param threads Number of threads of the native query loops; `NULL` takes
#'   the option `korvane.threads`, else every core this process may use.
#' @param interval `"prediction"` for prediction intervals of a calibrated
#'   model (see [korvane_calibrate()]), `"none"` for predictions alone.
#' @param level Probability that a prediction interval holds the new
#'   response, in (0, 1) (checked with or without intervals). A level that
#'   the calibration rows cannot support (the conformal rank
#'   \eqn{\lceil level (n + 1) \rceil} beyond the n rows, as for 0.95 with
#'   fewer than 19 rows) gives infinite intervals and a warning (class
#'   `"korvane_infinite_interval"`) naming the highest level they support,
#'   n / (n + 1).
#' @param na.action What to do with rows of `newdata` that have a missing
#'   value (`NA` or `NaN`) in a predictor, as in [stats::predict.lm()]:
#'   [stats::na.pass()] (the default) keeps them as rows of `NA` (with `NA`
#'   diagnostics and intervals) and predicts the other rows exactly as if
#'   they came alone; [stats::na.exclude()] does the same and records the
#'   rows as the result's `"na.action"` attribute (element `na.action` of a
#'   [korvane_local] object); [stats::na.omit()] leaves the rows out of the
#'   result and records them the same way; [stats::na.fail()] makes them an
#'   error. Missing values in columns that the model does not use are
#'   ignored. In a correlation (or cosine) distance space a complete row
#'   that does not vary (or is all zero) has no distance to the training
#'   rows: it is a row of `NA` whatever `na.action`, with a warning of
#'   class `"korvane_undefined_query"`, and the other rows are predicted.
#' @param ... Nothing: any argument here (a misspelt name, say) is an
#'   error that suggests the argument meant.
#' @return With `type = "response"`, an array queries x responses x
#'   component counts with dimnames (the last named like `"3 comps"`); with
#'   `interval = "prediction"`, as [stats::predict.lm()] does, a matrix with
#'   columns `fit`, `lwr` and `upr` and one row per query for one response,
#'   or a list of such matrices named by response for several. With
#'   `type = "local"`, a [korvane_local] object (holding the intervals as
#'   `intervals` when asked for).
#' @examples
#' d <- simulate_spectra(n = 230, p = 60, q = 2, seed = 7)
#' fit <- korvane(d$x[1:200, ], d$y[1:200, ], ncomp = 5, n_neighbors = 50)
#' pred <- predict(fit, d$x[201:230, ], ncomp = c(2, 5))
#' pred[1:3, , "5 comps"]
#'
#' local <- predict(fit, d$x[201:230, ], type = "local")
#' head(local$reliability)
#'
#' # Prediction intervals need a calibrated model
#' fit <- korvane_calibrate(fit, folds = 5)
#' predict(fit, d$x[201:205, ], interval = "prediction", level = 0.9)
#' @export
predict.korvane <- function(object, newdata, ncomp = NULL,
                            type = c("response", "local"), newdist = NULL,
                            conf_level = 0.95, chunk_size = NULL,
                            progress = NULL,
                            interval = c("none", "prediction"), level = 0.95,
                            ..., na.action = stats::na.pass, threads = NULL) {
  check_dots(dot_names(...), names(formals(predict.korvane)))
  object <- current_saved(object)
  na_action <- query_na_action(na.action, substitute(na.action))
  # Everything below computes per query (distance-space coordinates,
  # leverages, intervals) or calls the native routines, which pin the BLAS
  # themselves; one pin here covers the R side too.
  with_blas_threads(1L, predict_korvane(
    object, if (!missing(newdata)) newdata, ncomp, type, newdist, conf_level,
    chunk_size, progress, interval, level, threads, missing(newdata),
    na_action = na_action))
}

# `with_gh = FALSE` leaves the GH score and the neighbours out of local
# results: calibration uses neither, and a fold's model on user coordinates
# would fit a global PCA for the score on every fold.
predict_korvane <- function(object, newdata, ncomp, type, newdist,
                            conf_level, chunk_size, progress, interval,
                            level, threads, no_newdata, with_gh = TRUE,
                            na_action = NULL) {
  type <- check_choice(type, c("response", "local"), "type")
  interval <- check_choice(interval, c("none", "prediction"), "interval")
  level <- check_fraction(level, "level", lower_open = TRUE)
  settings <- object$settings
  average <- settings$ncomp_average
  if (!is.null(average) && !is.null(ncomp))
    stop_input("`ncomp` does not apply to a model that averages over ",
               average[1], " to ", average[2], " components ",
               "(`ncomp_average`): leave it out")
  if (!is.null(newdist) && object$distance$type != "user")
    stop_input("`newdist` is only for a model made with a `distance` matrix; ",
               "this model measures distances in its ",
               describe_distance_space(object$distance),
               ": leave `newdist` out")
  if (interval == "prediction") {
    if (is.null(object$calibration))
      stop_input("`interval = \"prediction\"` needs a calibrated model: ",
                 "run korvane_calibrate() on it first (or use the model ",
                 "that korvane_tune() returns)")
    if (length(ncomp) > 1)
      stop_input("`ncomp` must be a single number with intervals")
  }
  if (!is.null(average)) {
    # The local diagnostics and interval leverage come from the largest
    # averaged count.
    ncomp <- average[2]
  } else if (is.null(ncomp)) {
    ncomp <- if (type == "local" || interval == "prediction") settings$ncomp
             else seq_len(settings$ncomp)
  } else {
    ncomp <- check_counts(ncomp, "ncomp")
    if (any(ncomp > settings$ncomp))
      stop_input("`ncomp` must not exceed the model's ", settings$ncomp,
                 " components, not ", paste(ncomp[ncomp > settings$ncomp],
                                            collapse = ", "))
    if (type == "local" && length(ncomp) != 1)
      stop_input("`ncomp` must be a single number with type = \"local\"")
  }
  conf_level <- check_fraction(conf_level, "conf_level", lower_open = TRUE)
  progress <- progress_mode(progress)
  report <- start_report(progress, "Predicting")
  on.exit(end_report(report), add = TRUE)
  threads <- thread_count(threads)
  if (!is.null(chunk_size)) chunk_size <- check_count(chunk_size, "chunk_size")

  given <- given_queries(object, newdata, newdist, no_newdata)
  x_query <- given$x
  newdist <- given$newdist
  run <- function(x_query, newdist)
    predict_queries(object, x_query, newdist, ncomp, type, average, interval,
                    level, conf_level, chunk_size, progress, threads, with_gh)
  rows <- if (no_newdata) training_rows(object)
          else query_rows(x_query, na_action,
                          undefined_queries(list(object), x_query))
  if (is.null(rows)) return(run(x_query, newdist))
  # Rows with missing predictors are left out of the computation; the
  # others are predicted as they would be alone, then placed among NA rows.
  predicted <- rows$predicted
  if (!is.null(newdist) && NROW(newdist) == nrow(x_query))
    newdist <- newdist[predicted, , drop = FALSE]
  result <- run(x_query[predicted, , drop = FALSE], newdist)
  spread_queries(result, rows)
}

# Complete query rows `x_query` (in the training predictors' layout) as
# the chunk runner takes them for a model: on its scale (`x`), in its
# distance space (`d`; `newdist` is read for user coordinates alone), and
# their names.
complete_queries <- function(object, x_query, newdist) {
  x <- model_predictors(object, x_query)
  list(x = x, d = query_coordinates(object$distance, x, newdist),
       names = rownames(x))
}

# Predictions of the complete query rows `x_query` (in the training
# predictors' layout) with checked settings: the prediction array, the
# intervals or the local results, as predict() returns them.
predict_queries <- function(object, x_query, newdist, ncomp, type, average,
                            interval, level, conf_level, chunk_size,
                            progress, threads, with_gh) {
  x_given <- x_query
  queries <- complete_queries(object, x_query, newdist)
  x_query <- queries$x
  d_query <- queries$d
  # Each native pass the request needs, through the engine of its routine
  # (chunk_engines): run_query_chunks(object, queries, engine, ...).
  engine <- response_engine(object)
  calibrated_count <- object$calibration$ncomp
  local_pass <- function(ncomp)
    run_query_chunks(object, queries, "local", chunk_size, ncomp, progress,
                     threads, ncomp = ncomp, conf_level = conf_level)
  average_pass <- function()
    run_query_chunks(object, queries, "count_stats", chunk_size, average[2],
                     progress, threads, ncomp = average[2], conf_level = NULL)

  if (type == "local") {
    local <- local_pass(ncomp)
    if (!is.null(average)) {
      averaged <- average_pass()
      local$predictions[] <- averaged$pred[, , 1]
      local$count_weights <- averaged$count_weights
      local$ncomp_average <- average
    }
    if (with_gh) {
      local$reliability$GH <- global_h(object, x_query)
      local$neighbors <- local_neighbors(object, d_query, x_given)
    }
    if (!is.null(object$calibration)) {
      local$reliability <- cbind(local$reliability,
                                 calibrated_flags(object, local$reliability,
                                                  ncomp, conf_level))
      local$calibrated <- flags_calibrated_for(object, ncomp, conf_level)
      if (!local$calibrated)
        warning(sprintf(paste0(
          "the outlier flags are calibrated for ncomp = %d and conf_level = %s; ",
          "native limits are used for ncomp = %d and conf_level = %s ",
          "(korvane_calibrate() recalibrates)"),
          object$calibration$ncomp, format(object$calibration$conf_level),
          ncomp, format(conf_level)), call. = FALSE)
    }
    if (interval == "prediction") {
      leverage <- if (ncomp == calibrated_count) local$reliability
                  else local_pass(calibrated_count)$reliability
      local$intervals <- prediction_intervals(object, local$predictions,
                                              d_query, leverage, ncomp, level,
                                              x_query = x_query,
                                              threads = threads)
    }
    return(local)
  }
  if (interval == "prediction" && is.null(average) &&
      ncomp == calibrated_count) {
    # One native pass gives the predictions, their leverage and each
    # query's nearest rows: the local routine's predictions and statistics
    # bit for bit, and the general routine's model at this count.
    inputs <- interval_pass(object, queries, ncomp, chunk_size, progress,
                            threads)
    return(prediction_intervals(object, inputs$predictions, d_query,
                                inputs$reliability, ncomp, level,
                                neighbours = inputs$neighbours,
                                x_query = x_query, threads = threads))
  }
  pred <- if (is.null(average))
    run_query_chunks(object, queries, engine, chunk_size, max(ncomp),
                     progress, threads, ncomp = ncomp, conf_level = conf_level)
  else average_pass()$pred
  if (interval == "prediction") {
    leverage <- local_pass(calibrated_count)$reliability
    return(prediction_intervals(object, matrix(pred[, , 1], nrow(pred),
                                               ncol(pred),
                                               dimnames = dimnames(pred)[1:2]),
                                d_query, leverage, ncomp, level,
                                x_query = x_query, threads = threads))
  }
  pred
}

# The interval routine's pass over a calibrated model's queries at count
# `ncomp`, put together by interval_inputs().
interval_pass <- function(object, queries, ncomp, chunk_size, progress,
                          threads)
  run_query_chunks(object, queries, "intervals", chunk_size, ncomp, progress,
                   threads, ncomp = ncomp, conf_level = NULL,
                   difficulty_neighbors = object$calibration$difficulty_neighbors)

# The routine that predicts a model's queries. Plain dense models can use
# either: the basic routine works on every training row of a block of
# queries at once (its cost grows with n, whatever the neighbourhood), the
# general routine gathers each query's neighbours and fits them alone (its
# cost grows with n only through the distances). On one thread (OpenBLAS,
# p = 100 and 700, n = 1,000 to 20,000) the general routine ran 1.6 to 8
# times the basic routine's queries per second with 10% of the training
# rows or fewer in the neighbourhood, the two were even near 15 to 35%
# (20% at n = 5,000, p = 700; 15% at n = 20,000), and from 35% on the
# basic routine led (2.5 to 8 times at 100%). The choice depends on the
# model alone, never on the queries of a call, so a query's prediction
# does not depend on its batch; both routines fit the same models and
# agree to rounding.
response_engine <- function(object) {
  s <- object$settings
  if (s$robust != "none" || s$sparsity != 0 || model_pls_method(s) != "pls")
    return("general")
  if (s$n_neighbors <= general_share * nrow(object$x)) "general" else "predict"
}

# Largest share of the training rows in the neighbourhood for which plain
# dense models go through the general routine (measured above).
general_share <- 0.15
