#' Local predictions as one table
#'
#' `as.data.frame()` of a [korvane_local] object puts what each query's
#' model says in one row per query, ready to write to a file or join to a
#' sample list: the prediction of every response (a column named by the
#' response), the bounds of its prediction interval when the results hold
#' intervals (`<response>_lwr`, `<response>_upr`), each query's T2 and SPE
#' over their limits (`T2_ratio`, `SPE_ratio`) and whether it lies beyond
#' them (`T2_beyond`, `SPE_beyond`; the calibrated limits of a calibrated
#' model, the native ones otherwise, `NA` where the limit is undefined, as
#' `print()` shows them), and then the reliability statistics of
#' `reliability` (see [korvane_local]).
#'
#' @param x A [korvane_local] object.
#' @param row.names `NULL` (the queries' names, where they have names) or
#'   a character vector of row names.
#' @param optional Ignored (as for data frames, names are kept as they are).
#' @param ... Nothing: any argument is an error.
#' @return A data frame with one row per query.
#' @examples
#' d <- simulate_spectra(n = 180, p = 60, seed = 2)
#' fit <- korvane(d$x[1:150, ], d$y[1:150, ], ncomp = 5, n_neighbors = 60)
#' fit <- korvane_calibrate(fit, folds = 4)
#' local <- predict(fit, d$x[151:180, ], type = "local",
#'                  interval = "prediction")
#' head(as.data.frame(local)[, 1:7])
#' @export
as.data.frame.korvane_local <- function(x, row.names = NULL,
                                        optional = FALSE, ...) {
  check_dots(dot_names(...), names(formals(as.data.frame.korvane_local)))
  predictions <- x$predictions
  m <- nrow(predictions)
  responses <- colnames(predictions)
  if (is.null(responses)) responses <- paste0("y", seq_len(ncol(predictions)))
  columns <- list()
  bounds <- interval_bounds(x$intervals, responses)
  for (j in seq_along(responses)) {
    columns[[responses[j]]] <- unname(predictions[, j])
    if (!is.null(bounds)) {
      columns[[paste0(responses[j], "_lwr")]] <- bounds$lwr[, j]
      columns[[paste0(responses[j], "_upr")]] <- bounds$upr[, j]
    }
  }
  flags <- limit_status(x)
  reliability <- x$reliability
  columns$T2_ratio <- flags$T2_ratio
  columns$SPE_ratio <- flags$SPE_ratio
  columns$T2_beyond <- flags$T2
  columns$SPE_beyond <- flags$SPE
  kept <- setdiff(names(reliability), names(columns))
  table <- data.frame(columns, check.names = FALSE, stringsAsFactors = FALSE)
  if (length(kept))
    table <- cbind(table, as.data.frame(reliability)[kept], row.names = NULL)
  if (is.null(row.names)) row.names <- rownames(predictions)
  if (!is.null(row.names)) {
    if (length(row.names) != m)
      stop_input("`row.names` must have one name per query (", m, "), not ",
                 length(row.names))
    rownames(table) <- make.unique(as.character(row.names))
  }
  table
}

# The lower and upper bounds of prediction intervals (queries x
# responses), from the fit/lwr/upr matrix of a single response or the
# list of them named by response; NULL without intervals.
interval_bounds <- function(intervals, responses) {
  if (is.null(intervals)) return(NULL)
  if (is.matrix(intervals)) intervals <- list(intervals)
  bound <- function(column)
    matrix(unlist(lapply(intervals, function(m) m[, column]),
                  use.names = FALSE), ncol = length(intervals))
  list(lwr = bound("lwr"), upr = bound("upr"))
}
