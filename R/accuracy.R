#' Prediction accuracy: RMSEP, R-squared, bias, SEP, slope and RPD per
#' number of components
#'
#' Compares predictions with the queries' true responses, with the
#' statistics that NIR calibration reports use. One sign convention runs
#' through the result and its charts: the error of query i of n is
#' \eqn{e_i = \hat{y}_i - y_i}, predicted minus observed, so that a
#' positive error (and a positive bias) means the prediction ran high.
#' \describe{
#'   \item{RMSEP}{\eqn{\sqrt{\sum e_i^2 / n}}.}
#'   \item{R2}{1 - SSE / SST, with SST taken about the mean of the observed
#'     responses.}
#'   \item{Bias}{the mean error \eqn{\bar{e}}: positive when the
#'     predictions run high (predicted minus observed). The error chart of
#'     [plot.korvane_accuracy()] draws the same errors, with the bias as a
#'     line.}
#'   \item{SEP}{the bias-corrected standard error of prediction,
#'     \eqn{\sqrt{\sum (e_i - \bar{e})^2 / (n - 1)}}, so that
#'     RMSEP\eqn{^2} = bias\eqn{^2} + SEP\eqn{^2 (n - 1) / n}.}
#'   \item{Slope, intercept}{of the least-squares line of the observed on
#'     the predicted responses, observed = intercept + slope x predicted
#'     (1 and 0 for predictions without systematic error).}
#'   \item{RPD}{the standard deviation of the observed responses (divisor
#'     n - 1) over the SEP.}
#' }
#' Statistics that the data leave undefined (SEP, slope and RPD of a single
#' query, the slope of constant predictions) are `NA`.
#'
#' Observed and predicted values are paired by name wherever both sides
#' carry names: the columns of `observed` by the responses' names (in any
#' order), its rows by the queries' names (the row names of `newdata`)
#' when `observed` has row names too. Names on both sides that do not
#' correspond are an error, not a silent pairing by position; without
#' names on one side values are paired by position. Responses named `y`,
#' `y1`, `y2`, ... are the names a model gives responses that had none,
#' and are paired by position.
#'
#' @param predicted Predictions: the array returned by [predict.korvane()]
#'   (queries x responses x component counts), a [korvane_local] object,
#'   the prediction intervals of `predict(interval = "prediction")` (a
#'   matrix with columns `fit`, `lwr` and `upr`, or a list of them named by
#'   response; their `fit` is taken), or a matrix or vector (queries x
#'   responses).
#' @param observed True responses: a vector or a matrix (or data frame)
#'   with one row per query and one column per response.
#' @param model Optionally, the `"korvane"` model or `"korvane_tune"`
#'   result that made the predictions: its own number of components (for
#'   a tuning, the count that cross-validation chose) is the `chosen`
#'   count that the charts mark and show by default. The count of a
#'   [korvane_local] object, the only one it has, is chosen without it.
#' @param ... For `korvane_accuracy()`, nothing: any argument is an error.
#'   For `print()`, ignored.
#' @return An object of class `"korvane_accuracy"` with matrices `rmsep`,
#'   `r2`, `bias`, `sep`, `slope`, `intercept` and `rpd` (responses x
#'   component counts), the number of `queries`, the `chosen` count's name
#'   (`NULL` when no model says which count it uses), and the `predicted`
#'   array (queries x responses x counts) and `observed` matrix they come
#'   from, paired, for the charts of [plot.korvane_accuracy()]. `print()`
#'   shows them per response to `digits` significant digits (4 by
#'   default); RMSEP, Bias, SEP and Intercept, which are in the response's
#'   units, with one number of decimals, that of the RMSEP.
#' @examples
#' d <- simulate_spectra(n = 260, p = 60, seed = 5)
#' fit <- korvane(d$x[1:200, ], d$y[1:200, ], ncomp = 8, n_neighbors = 80)
#' acc <- korvane_accuracy(predict(fit, d$x[201:260, ]), d$y[201:260, ],
#'                         model = fit)
#' acc
#' plot(acc)
#' plot(acc, which = "observed")
#' @seealso [plot.korvane_accuracy()]
#' @export
korvane_accuracy <- function(predicted, observed, ..., model = NULL) {
  check_dots(dot_names(...), names(formals(korvane_accuracy)))
  check_required(missing(predicted), "predicted", "the predictions")
  check_required(missing(observed), "observed", "the true responses")
  predicted <- accuracy_predictions(predicted)
  if (!is.numeric(predicted) || length(dim(predicted)) != 3)
    stop_input("`predicted` must be a prediction array, a korvane_local ",
               "object, prediction intervals, or a numeric matrix or vector")
  observed <- as_numeric_matrix(observed, "observed", allow_vector = TRUE)
  dims <- dim(predicted)
  if (nrow(observed) != dims[1] || ncol(observed) != dims[2])
    stop_input("`observed` must be ", dims[1], " x ", dims[2],
               " (queries x responses, like `predicted`), not ",
               nrow(observed), " x ", ncol(observed))
  if (dims[1] < 1) stop_input("`observed` must have at least one query")
  observed <- paired_observed(observed, dimnames(predicted)[[1]],
                              dimnames(predicted)[[2]])
  response_names <- dimnames(predicted)[[2]]
  if (is.null(response_names)) response_names <- colnames(observed)
  if (is.null(response_names)) response_names <- paste0("y", seq_len(dims[2]))
  count_names <- dimnames(predicted)[[3]]
  if (is.null(count_names)) count_names <- paste(seq_len(dims[3]), "comps")
  # A single count is the one the predictions were made with; among
  # several, only the model knows which it uses.
  chosen <- if (!is.null(model)) model_count_name(model, count_names)
  if (is.null(chosen) && dims[3] == 1) chosen <- count_names

  rmsep <- r2 <- bias <- sep <- slope <- intercept <- rpd <-
    matrix(NA_real_, dims[2], dims[3],
           dimnames = list(response_names, count_names))
  n <- dims[1]
  for (j in seq_len(dims[2])) {
    y <- observed[, j]
    total <- sum((y - mean(y))^2)
    for (a in seq_len(dims[3])) {
      e <- predicted[, j, a] - y
      sse <- sum(e^2)
      rmsep[j, a] <- sqrt(sse / n)
      r2[j, a] <- 1 - sse / total
      bias[j, a] <- mean(e)
      if (n > 1) {
        sep[j, a] <- sqrt(sum((e - bias[j, a])^2) / (n - 1))
        rpd[j, a] <- sqrt(total / (n - 1)) / sep[j, a]
      }
      line <- observed_on_predicted(predicted[, j, a], y)
      intercept[j, a] <- line[1]
      slope[j, a] <- line[2]
    }
  }
  query_names <- dimnames(predicted)[[1]]
  if (is.null(query_names)) query_names <- rownames(observed)
  dimnames(predicted) <- list(query_names, response_names, count_names)
  dimnames(observed) <- list(query_names, response_names)
  structure(list(rmsep = rmsep, r2 = r2, bias = bias, sep = sep,
                 slope = slope, intercept = intercept, rpd = rpd,
                 queries = dims[1], chosen = chosen, predicted = predicted,
                 observed = observed),
            class = "korvane_accuracy")
}

# Intercept and slope of the least-squares line observed ~ predicted; NA
# where the predictions do not vary (or there is a single query).
observed_on_predicted <- function(predicted, observed) {
  centred <- predicted - mean(predicted)
  spread <- sum(centred^2)
  if (!(spread > 0)) return(c(NA_real_, NA_real_))
  slope <- sum(centred * (observed - mean(observed))) / spread
  c(mean(observed) - slope * mean(predicted), slope)
}

# The statistics print() shows, in its order, with their row labels.
accuracy_rows <- c(RMSEP = "rmsep", R2 = "r2", Bias = "bias", SEP = "sep",
                   Slope = "slope", Intercept = "intercept", RPD = "rpd")

# The printed statistics of one response: RMSEP, Bias, SEP and Intercept
# are in the response's units and read as one column of numbers, with the
# decimals that give the RMSEP its significant digits (a bias near zero
# would otherwise print with many more); the unitless rows each have their
# own.
accuracy_table <- function(table, digits) {
  text <- format_table(table, digits, by = 1)
  in_units <- intersect(c("Bias", "SEP", "Intercept"),
                        rownames(table))
  rmsep <- format_quantity(table["RMSEP", ], digits)
  for (row in in_units) text[row, ] <- format_like(table[row, ], rmsep)
  text
}

#' @rdname korvane_accuracy
#' @param x A `"korvane_accuracy"` object.
#' @param digits Significant digits of the printed RMSEP and R2 (the other
#'   statistics in the response's units take the RMSEP's decimals).
#' @export
print.korvane_accuracy <- function(x, digits = 4, ...) {
  digits <- check_count(digits, "digits")
  cat(sprintf("Prediction accuracy over %s\n",
              count_text(x$queries, "query", "queries")))
  # Results saved before the reporting statistics existed have RMSEP and
  # R2 alone.
  rows <- accuracy_rows[accuracy_rows %in% names(x)]
  for (j in seq_len(nrow(x$rmsep))) {
    cat("\nResponse", rownames(x$rmsep)[j], "\n")
    table <- do.call(rbind, lapply(rows, function(name)
      x[[name]][j, , drop = FALSE]))
    rownames(table) <- names(rows)
    print(accuracy_table(table, digits), quote = FALSE, right = TRUE)
  }
  if ("bias" %in% names(x))
    cat("\nBias: mean of predicted - observed; Slope, Intercept: observed ~",
        "predicted; RPD: sd(observed) / SEP\n")
  invisible(x)
}

#' Plot prediction accuracy: error per component count, observed against
#' predicted, residuals
#'
#' Three charts of a [korvane_accuracy()] result answer three questions:
#' how the error depends on the number of components (`"rmsep"`: RMSEP
#' against the number of components, one line per response, the model's
#' own count circled where the result knows it), how close the predictions
#' of one count are to the truth (`"observed"`: observed against predicted
#' with the 1:1 line), and whether the errors depend on the predicted value
#' (`"residuals"`: the error, predicted minus observed as in the Bias of
#' [korvane_accuracy()], against predicted, with the zero line and the bias
#' as a line). Two charts are drawn side by side, three two to a row.
#'
#' The RMSEP chart marks no smallest count: choosing the number of
#' components by the test queries' RMSEP would fit the choice to the test
#' set, whose error then no longer measures the model. The count the model
#' uses is the one cross-validation chose (`korvane_tune()`), which
#' `korvane_accuracy(model = )` or a [korvane_local] object tells the
#' result.
#'
#' @param x A `"korvane_accuracy"` object.
#' @param which Which charts: any of `"rmsep"`, `"observed"` and
#'   `"residuals"`; the RMSEP chart alone when left out.
#' @param ncomp The number of components whose predictions the observed and
#'   residual charts show; by default the result's `chosen` count (the
#'   model's own; for predictions of a single count, such as those of a
#'   [korvane_local] object, the only one there is), else the largest
#'   count predicted (the model's `ncomp` when predict() was left to
#'   choose the counts).
#' @param response The response those charts show: its name or position
#'   (the first by default).
#' @param ... Graphical parameters passed to the charts (see
#'   [graphics::par()] and [graphics::plot.default()]), such as `main`,
#'   `ylim` or `pch`; they replace the chart's own. Other names are an
#'   error.
#' @return Invisibly, a list with one data frame per chart drawn, named
#'   like `which`: for `"rmsep"` the `response`, the `ncomp` (the count's
#'   position; its name in `count`), the `rmsep` and whether it is the
#'   `chosen` count (never, where the result does not know the model's
#'   count); for `"observed"` and `"residuals"` the `query`, `observed`,
#'   `predicted`, the `error` (predicted - observed, drawn by the residual
#'   chart) and the `residual` (observed - predicted, the sign of
#'   [residuals()]) of the count and response shown (named in the
#'   attributes `count` and `response`; the residual chart's also the
#'   `bias` drawn).
#' @examples
#' d <- simulate_spectra(n = 260, p = 60, seed = 5)
#' fit <- korvane(d$x[1:200, ], d$y[1:200, ], ncomp = 8, n_neighbors = 80)
#' acc <- korvane_accuracy(predict(fit, d$x[201:260, ]), d$y[201:260, ],
#'                         model = fit)
#' plot(acc)
#' shown <- plot(acc, which = c("observed", "residuals"), ncomp = 5)
#' head(shown$observed)
#' @export
plot.korvane_accuracy <- function(x, which = c("rmsep", "observed",
                                               "residuals"),
                                  ncomp = NULL, response = 1, ...) {
  check_dots(dot_names(...), names(formals(plot.korvane_accuracy)),
             passed = graphical_argument_names())
  which <- if (missing(which)) "rmsep"
           else check_choice(which, c("rmsep", "observed", "residuals"),
                             "which", several_ok = TRUE)
  j <- accuracy_response(x, response)
  a <- accuracy_count(x, ncomp, j)
  draw_charts(which, function(chart)
    switch(chart,
           rmsep = plot_rmsep(x, ...),
           observed = plot_observed(x, j, a, ...),
           residuals = plot_residuals(x, j, a, ...)))
}

# The counts of an accuracy result as numbers ("5 comps" is 5), or their
# positions where the predictions were not made per count.
accuracy_counts <- function(x) {
  if (counts_are_numbers(x)) as.numeric(sub(" comps$", "", colnames(x$rmsep)))
  else seq_len(ncol(x$rmsep))
}

counts_are_numbers <- function(x)
  all(grepl("^[0-9]+ comps$", colnames(x$rmsep)))

accuracy_response <- function(x, response) {
  names <- rownames(x$rmsep)
  if (is.character(response) && length(response) == 1 && response %in% names)
    return(match(response, names))
  if (is.numeric(response) && length(response) == 1 && !is.na(response) &&
      response %in% seq_along(names))
    return(as.integer(response))
  stop_input("`response` must be one of the responses' names (",
             paste0("\"", names, "\"", collapse = ", "), ") or positions ",
             "(1 to ", length(names), "), not ", describe_value(response))
}

# The position of the count to show: the one asked for, else the model's
# own, else the largest predicted. Never the one with the smallest test
# error, which would choose the count on the test queries.
accuracy_count <- function(x, ncomp, j) {
  counts <- accuracy_counts(x)
  if (is.null(ncomp))
    return(if (!is.null(x$chosen)) match(x$chosen, colnames(x$rmsep))
           else ncol(x$rmsep))
  if (!counts_are_numbers(x))
    stop_input("`ncomp` does not apply to predictions that are not named ",
               "by their number of components (",
               paste0("\"", colnames(x$rmsep), "\"", collapse = ", "),
               "): leave it out")
  ncomp <- check_count(ncomp, "ncomp")
  if (!ncomp %in% counts)
    stop_input("`ncomp` must be one of the counts predicted (",
               paste(counts, collapse = ", "), "), not ", ncomp)
  match(ncomp, counts)
}

plot_rmsep <- function(x, ...) {
  counts <- accuracy_counts(x)
  responses <- rownames(x$rmsep)
  colours <- accuracy_colours(length(responses))
  by_count <- counts_are_numbers(x)
  draw(graphics::matplot, list(counts, t(x$rmsep)),
       list(type = "b", pch = 19, lty = 1, col = colours,
            xlab = if (by_count) "Number of components" else "Predictions",
            ylab = "RMSEP", main = "Prediction error", xaxt = "n"), ...)
  graphics::axis(1, at = counts,
                 labels = if (by_count) counts else colnames(x$rmsep))
  chosen <- match(x$chosen, colnames(x$rmsep))
  if (length(chosen) == 1 && !is.na(chosen))
    graphics::points(rep(counts[chosen], length(responses)), x$rmsep[, chosen],
                     pch = 1, cex = 2, lwd = 2, col = colours)
  marked <- length(chosen) == 1 && !is.na(chosen) && length(counts) > 1
  if (length(responses) > 1 || marked)
    graphics::legend("topright", bty = "n",
                     legend = c(if (length(responses) > 1) responses,
                                if (marked) "the model's own count"),
                     col = c(if (length(responses) > 1) colours,
                             if (marked) "black"),
                     lty = c(if (length(responses) > 1) 1, if (marked) 0),
                     pch = c(if (length(responses) > 1) 19, if (marked) 1),
                     pt.cex = c(if (length(responses) > 1) 1, if (marked) 2))
  invisible(data.frame(
    response = rep(responses, times = length(counts)),
    ncomp = rep(counts, each = length(responses)),
    count = rep(colnames(x$rmsep), each = length(responses)),
    rmsep = as.vector(x$rmsep),
    chosen = as.vector(col(x$rmsep) %in% chosen),
    stringsAsFactors = FALSE))
}

# One colour per response: dark, distinguishable, colour-blind safe.
accuracy_colours <- function(count)
  rep_len(c("black", "#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00"),
          count)

# Observed, predicted and residual of one count and response, with the
# labels that the charts' titles use.
accuracy_points <- function(x, j, a) {
  predicted <- x$predicted[, j, a]
  observed <- x$observed[, j]
  query <- dimnames(x$predicted)[[1]]
  if (is.null(query)) query <- as.character(seq_along(predicted))
  points <- data.frame(query = query, observed = observed,
                       predicted = predicted, error = predicted - observed,
                       residual = observed - predicted,
                       stringsAsFactors = FALSE, row.names = NULL)
  count <- colnames(x$rmsep)[a]
  attr(points, "count") <- count
  attr(points, "response") <- rownames(x$rmsep)[j]
  attr(points, "title") <- paste0(
    if (nrow(x$rmsep) > 1) paste0(rownames(x$rmsep)[j], ", "),
    if (counts_are_numbers(x)) count_text(accuracy_counts(x)[a], "component")
    else count,
    sprintf(", RMSEP %s", format_quantity(x$rmsep[j, a], 3)))
  points
}

# Both axes span the data's range, the same on each, so that the 1:1 line
# runs corner to corner; an aspect ratio of 1 would stretch one axis far
# beyond the data on a panel that is not square.
plot_observed <- function(x, j, a, ...) {
  points <- accuracy_points(x, j, a)
  limits <- range(points$observed, points$predicted, finite = TRUE)
  draw(graphics::plot, list(points$predicted, points$observed),
       list(xlim = limits, ylim = limits, pch = 19,
            col = grDevices::adjustcolor("black", 0.7),
            xlab = "Predicted", ylab = "Observed",
            main = paste0("Observed against predicted\n",
                          attr(points, "title"))), ...)
  graphics::abline(0, 1, lty = 2, col = "firebrick")
  graphics::legend("topleft", legend = "1:1 line", lty = 2,
                   col = "firebrick", bty = "n", cex = 0.8)
  invisible(points)
}

# The errors with the sign of the Bias row (predicted - observed), so that
# the bias line is the mean of the points drawn.
plot_residuals <- function(x, j, a, ...) {
  points <- accuracy_points(x, j, a)
  bias <- mean(points$error)
  largest <- max(abs(points$error), .Machine$double.eps)
  draw(graphics::plot, list(points$predicted, points$error),
       list(ylim = c(-largest, largest), pch = 19,
            col = grDevices::adjustcolor("black", 0.7),
            xlab = "Predicted", ylab = "Error (predicted - observed)",
            main = paste0("Errors\n", attr(points, "title"))), ...)
  graphics::abline(h = 0, lty = 2, col = "firebrick")
  graphics::abline(h = bias, lty = 1, col = "#0072B2")
  free_legend(points$predicted, points$error, bty = "n", cex = 0.8,
              lty = c(2, 1), col = c("firebrick", "#0072B2"),
              legend = c("no error", paste("bias", format_quantity(bias, 3))))
  attr(points, "bias") <- bias
  invisible(points)
}
