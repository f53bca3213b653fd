#' Predict with a just-in-time local PLS model
#'
#' Fits a similarity-weighted PLS model for every row of `newdata` on its
#' nearest training rows and returns its predictions.
#'
#' With `type = "response"` (the default) the result holds the predictions
#' for every requested number of components; one model per query serves all
#' counts. Plain dense models (`robust = "none"`, `sparsity = 0`) go through
#' the batched routine, which fits up to 256 queries together; sparse or
#' robust models through the general routine, which fits a robust model for
#' every requested count.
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
#' query's difficulty (how well the local models predict its nearest
#' training rows), so that queries in a well-predicted part of the library
#' get narrow intervals and the others wide ones.
#'
#' Queries are independent, so they are processed in chunks of
#' `chunk_size`. When the \pkg{future.apply} package is installed the
#' chunks are evaluated with [future.apply::future_lapply()], so any
#' [future::plan()] (several processes, a cluster, a batch scheduler) runs
#' them; the results do not depend on the plan. With `progress = TRUE` a
#' progress bar advances per chunk, through \pkg{progressr} (whose handlers
#' decide how it looks) or, without it, \pkg{cli}.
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
#' @param chunk_size Number of queries per chunk; rounded up to a multiple
#'   of the native routines' own query groups, so that it never changes the
#'   predictions. `NULL` picks a size that keeps every call of the native
#'   routine long enough to be efficient.
#' @param progress Show a progress bar that advances per chunk.
#' @param interval `"prediction"` for prediction intervals of a calibrated
#'   model (see [korvane_calibrate()]), `"none"` for predictions alone.
#' @param level Probability that a prediction interval holds the new
#'   response, in (0, 1) (checked with or without intervals).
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
                            progress = FALSE,
                            interval = c("none", "prediction"), level = 0.95,
                            ...) {
  check_dots(dot_names(...), names(formals(predict.korvane)))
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
  check_flag(progress, "progress")
  if (!is.null(chunk_size)) chunk_size <- check_count(chunk_size, "chunk_size")

  if (missing(newdata)) {
    x_query <- object$x
    if (object$distance$type == "user" && is.null(newdist))
      newdist <- training_coordinates(object)
  } else {
    x_query <- query_predictors(object, newdata)
  }
  x_query <- model_predictors(object, x_query)
  d_query <- query_coordinates(object$distance, x_query, newdist)
  query_names <- rownames(x_query)

  queries <- list(x = x_query, d = d_query, names = query_names)
  run <- function(type, ncomp)
    run_queries(object, queries, type, ncomp, conf_level, chunk_size,
                progress)

  if (type == "local") {
    local <- run("local", ncomp)
    if (!is.null(average)) {
      averaged <- run_average(object, queries, chunk_size, progress)
      local$predictions[] <- averaged$pred[, , 1]
      local$count_weights <- averaged$count_weights
      local$ncomp_average <- average
    }
    local$reliability$GH <- global_h(object, x_query)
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
      leverage <- if (ncomp == object$calibration$ncomp) local$reliability
                  else run("local", object$calibration$ncomp)$reliability
      local$intervals <- prediction_intervals(object, local$predictions,
                                              d_query, leverage, ncomp, level)
    }
    return(local)
  }
  pred <- if (is.null(average)) run("response", ncomp)
          else run_average(object, queries, chunk_size, progress)$pred
  if (interval == "prediction") {
    leverage <- run("local", object$calibration$ncomp)$reliability
    return(prediction_intervals(object, matrix(pred[, , 1], nrow(pred),
                                               ncol(pred),
                                               dimnames = dimnames(pred)[1:2]),
                                d_query, leverage, ncomp, level))
  }
  pred
}

# Predictions (type "response": the array queries x responses x counts) or
# local results (type "local") of the queries, through the engine that
# fits the model's settings, in chunks.
run_queries <- function(object, queries, type, ncomp, conf_level, chunk_size,
                        progress) {
  settings <- object$settings
  engine <- if (type == "local") "local" else if (
    settings$robust == "none" && settings$sparsity == 0) "basic" else "general"
  chunks <- make_chunks(nrow(queries$x),
                        chunk_size_for(engine, chunk_size, object, max(ncomp)))
  results <- apply_chunks(chunks, run_chunk, progress,
                          engine = engine, x_train = model_predictors(object),
                          y_train = object$y, x_query = queries$x,
                          d_train = training_coordinates(object),
                          d_query = queries$d,
                          settings = settings, ncomp = ncomp,
                          conf_level = conf_level)
  if (type == "local")
    return(combine_local(results, object, queries$names, ncomp, conf_level))
  pred <- array(NA_real_, c(nrow(queries$x), ncol(object$y), length(ncomp)),
                dimnames = list(queries$names, colnames(object$y),
                                paste(ncomp, "comps")))
  for (i in seq_along(chunks))
    pred[chunks[[i]], , ] <- results[[i]]
  pred
}

# Query predictors in the training predictors' layout: columns matched by
# name where both sides have names, by position otherwise.
query_predictors <- function(object, newdata) {
  if (!is.null(object$terms)) return(formula_query(object, newdata))
  x_query <- query_vector(newdata, ncol(object$x))
  if (is.data.frame(x_query)) x_query <- spread_matrix_columns(x_query)
  if (is.data.frame(x_query) || is.matrix(x_query))
    x_query <- match_columns(x_query, colnames(object$x), ncol(object$x),
                             "`newdata`")
  as_numeric_matrix(x_query, "newdata")
}

# A data frame whose matrix columns (spectra beside their response, as in
# the pls package's data sets) are spread into columns of their own,
# named by the matrix's own column names.
spread_matrix_columns <- function(frame) {
  spread <- vapply(frame, is.matrix, logical(1))
  if (!any(spread)) return(frame)
  pieces <- lapply(names(frame), function(name) {
    value <- frame[[name]]
    if (!is.matrix(value)) return(frame[name])
    value <- unclass(value)
    if (is.null(colnames(value)))
      colnames(value) <- paste0(name, ".", seq_len(ncol(value)))
    as.data.frame(value, optional = TRUE)
  })
  result <- do.call(cbind, pieces)
  row.names(result) <- if (.row_names_info(frame) > 0) row.names(frame)
  result
}

# A numeric vector is one query whose names, if any, name the predictors;
# with a single predictor it holds one query per value.
query_vector <- function(newdata, p) {
  if (!is.null(dim(newdata)) || !(is.numeric(newdata) || is.logical(newdata)))
    return(newdata)
  if (p == 1)
    return(matrix(newdata, ncol = 1, dimnames = list(names(newdata), NULL)))
  matrix(newdata, nrow = 1, dimnames = list(NULL, names(newdata)))
}

# Query predictors of a formula model. A data frame gives the formula's
# variables by name, and a matrix variable's columns are matched to its
# training columns like the columns of a matrix query. A matrix (or
# vector) is the variable itself when the formula has a single matrix
# variable, is taken by its column names as the variables otherwise, and
# without names gives the model's predictor columns by position.
formula_query <- function(object, newdata) {
  terms <- stats::delete.response(object$terms)
  columns <- object$predictor_columns
  variables <- all.vars(terms)
  if (!is.data.frame(newdata)) {
    newdata <- query_vector(newdata, ncol(object$x))
    if (!is.matrix(newdata)) return(as_numeric_matrix(newdata, "newdata"))
    if (length(variables) == 1 && length(columns) == 1) {
      newdata <- stats::setNames(data.frame(I(newdata)), variables)
    } else if (!is.null(colnames(newdata))) {
      newdata <- as.data.frame(newdata)
    } else {
      return(as_numeric_matrix(
        match_columns(newdata, NULL, ncol(object$x), "`newdata`"), "newdata"))
    }
  }
  absent <- setdiff(variables, names(newdata))
  lacking <- if (length(absent)) paste0("it lacks ", name_list(absent))
  frame <- tryCatch(
    stats::model.frame(terms, newdata, na.action = stats::na.pass),
    error = function(e)
      stop_input("`newdata` must hold the formula's predictors",
                 if (length(lacking)) paste0(" (", lacking, ")"), ": ",
                 conditionMessage(e)))
  # A variable absent from newdata may still be found elsewhere (in the
  # formula's environment): with its own number of rows, that is no query.
  if (nrow(frame) != nrow(newdata))
    stop_input("`newdata` must hold the formula's predictors: ",
               if (length(lacking)) paste0(lacking, "; "),
               "the variables found have ", nrow(frame), " rows, not ",
               nrow(newdata))
  for (name in intersect(names(columns), names(frame))) {
    training <- columns[[name]]
    value <- frame[[name]]
    if (!is.matrix(value)) value <- as.matrix(value)
    frame[[name]] <- match_columns(value, training$names, training$ncol,
                                   paste0("`newdata`'s `", name, "`"),
                                   whose = "its training")
  }
  x_query <- formula_predictors(terms, frame, "`newdata`")
  if (is.null(rownames(newdata)) ||
      identical(rownames(newdata), as.character(seq_len(nrow(newdata)))))
    rownames(x_query) <- NULL
  if (ncol(x_query) != ncol(object$x))
    stop_input("`newdata` must have the training predictors' ",
               ncol(object$x), " columns, not ", ncol(x_query))
  x_query
}

# Native queries are grouped (256 per block in the batched routine, 16 per
# distance product in the others); chunks that start on a group boundary
# leave every group exactly as one call over all queries would form it, so
# chunking never changes a prediction.
native_group_size <- function(engine, object, max_comp) {
  if (engine != "basic") return(16L)
  n <- nrow(object$x); p <- ncol(object$x); q <- ncol(object$y)
  r <- object$distance$r
  v <- 16777216 / (2 * p * max_comp + 3 * n + q * p + 4 * p + r)
  if (v >= 256) 256L else if (v > 1) as.integer(floor(v)) else 1L
}

chunk_size_for <- function(engine, chunk_size, object, max_comp) {
  group <- native_group_size(engine, object, max_comp)
  if (is.null(chunk_size)) chunk_size <- if (engine == "basic") 1024L else 256L
  group * as.integer(ceiling(chunk_size / group))
}

make_chunks <- function(m, chunk_size) {
  if (m == 0) return(list())
  starts <- seq(1L, m, by = chunk_size)
  lapply(starts, function(s) seq.int(s, min(s + chunk_size - 1L, m)))
}

run_chunk <- function(rows, engine, x_train, y_train, x_query, d_train,
                      d_query, settings, ncomp, conf_level) {
  whole <- length(rows) == nrow(x_query)
  xq <- if (whole) x_query else x_query[rows, , drop = FALSE]
  dq <- if (whole) d_query else d_query[rows, , drop = FALSE]
  s <- settings
  switch(engine,
    basic = {
      cube <- .Call(`_korvane_korvane_predict_cpp`, x_train, y_train, xq,
                    d_train, dq, as.integer(max(ncomp)), s$kernel_width,
                    s$n_neighbors, s$tol)
      cube[, , ncomp, drop = FALSE]
    },
    general = {
      cube <- .Call(`_korvane_korvane_general_cpp`, x_train, y_train, xq,
                    d_train, dq, ncomp, s$kernel_width, s$n_neighbors,
                    s$sparsity, s$robust_method, s$fair_constant,
                    s$hampel_probs, s$max_iter, s$center == "mean", s$tol)
      cube[, , ncomp, drop = FALSE]
    },
    average = average_chunk(x_train, y_train, xq, d_train, dq, s),
    local = .Call(`_korvane_korvane_local_cpp`, x_train, y_train, xq,
                  d_train, dq, as.integer(ncomp), s$kernel_width,
                  s$n_neighbors, s$sparsity, s$robust_method,
                  s$fair_constant, s$hampel_probs, s$max_iter,
                  s$center == "mean", s$tol, conf_level))
}

# Evaluates worker(chunk, ...) for every chunk, through future.apply when
# it is installed (so that the user's future plan decides where), with a
# progress bar per chunk on request. Results come back in chunk order.
apply_chunks <- function(chunks, worker, progress, ...) {
  if (length(chunks) == 0) return(list())
  # A single chunk gains nothing from a future but its set-up cost.
  use_future <- length(chunks) > 1 &&
    requireNamespace("future.apply", quietly = TRUE)
  map <- function(items, fun, ...) {
    if (use_future)
      future.apply::future_lapply(items, fun, ..., future.packages = "korvane")
    else lapply(items, fun, ...)
  }
  if (!progress) return(map(chunks, worker, ...))

  if (requireNamespace("progressr", quietly = TRUE)) {
    return(progressr::with_progress({
      step <- progressr::progressor(steps = length(chunks))
      map(chunks, worker_with_step(worker, step), ...)
    }))
  }
  if (!requireNamespace("cli", quietly = TRUE))
    return(map(chunks, worker, ...))
  # cli's bar lives in this process: run the chunks in waves of one chunk
  # per worker and advance the bar after each wave.
  wave <- if (use_future) max(1L, future::nbrOfWorkers()) else 1L
  bar <- cli::cli_progress_bar("Predicting", total = length(chunks),
                               .envir = environment())
  results <- vector("list", length(chunks))
  for (start in seq(1L, length(chunks), by = wave)) {
    members <- seq.int(start, min(start + wave - 1L, length(chunks)))
    results[members] <- map(chunks[members], worker, ...)
    cli::cli_progress_update(id = bar, inc = length(members),
                             .envir = environment())
  }
  cli::cli_progress_done(id = bar, .envir = environment())
  results
}

# Built in its own small environment so that a future ships only the
# worker and the progress signal, not the caller's frame.
worker_with_step <- function(worker, step) {
  force(worker); force(step)
  function(rows, ...) {
    result <- worker(rows, ...)
    step()
    result
  }
}
