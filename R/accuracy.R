#' Prediction accuracy: RMSEP, R-squared, bias, SEP, slope and RPD per
#' number of components
#'
#' Compares predictions with the queries' true responses, with the
#' statistics that NIR calibration reports use. With the error
#' \eqn{e_i = \hat{y}_i - y_i} (predicted minus observed) of query i of n:
#' \describe{
#'   \item{RMSEP}{\eqn{\sqrt{\sum e_i^2 / n}}.}
#'   \item{R2}{1 - SSE / SST, with SST taken about the mean of the observed
#'     responses.}
#'   \item{Bias}{the mean error \eqn{\bar{e}}: positive when the
#'     predictions run high (predicted minus observed).}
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
#' @param predicted Predictions: the array returned by [predict.korvane()]
#'   (queries x responses x component counts), a [korvane_local] object, or
#'   a matrix or vector (queries x responses).
#' @param observed True responses: a vector or a matrix with one row per
#'   query and one column per response.
#' @param ... For `korvane_accuracy()`, nothing: any argument is an error.
#'   For `print()`, ignored.
#' @return An object of class `"korvane_accuracy"` with matrices `rmsep`,
#'   `r2`, `bias`, `sep`, `slope`, `intercept` and `rpd` (responses x
#'   component counts), the number of `queries`, and the `predicted` array
#'   (queries x responses x counts) and `observed` matrix they come from,
#'   for the charts of [plot.korvane_accuracy()]. `print()` shows them per
#'   response to `digits` significant digits (4 by default).
#' @examples
#' d <- simulate_spectra(n = 260, p = 60, seed = 5)
#' fit <- korvane(d$x[1:200, ], d$y[1:200, ], ncomp = 8, n_neighbors = 80)
#' acc <- korvane_accuracy(predict(fit, d$x[201:260, ]), d$y[201:260, ])
#' acc
#' plot(acc)
#' plot(acc, which = "observed")
#' @seealso [plot.korvane_accuracy()]
#' @export
korvane_accuracy <- function(predicted, observed, ...) {
  check_dots(dot_names(...), names(formals(korvane_accuracy)))
  check_required(missing(predicted), "predicted", "the predictions")
  check_required(missing(observed), "observed", "the true responses")
  count_label <- "prediction"
  if (inherits(predicted, "korvane_local")) {
    count_label <- paste(predicted$ncomp, "comps")
    predicted <- predicted$predictions
  }
  if (is.null(dim(predicted)) || length(dim(predicted)) == 2) {
    predicted <- as.matrix(predicted)
    predicted <- array(predicted, c(dim(predicted), 1),
                       dimnames = list(NULL, colnames(predicted), count_label))
  }
  if (!is.numeric(predicted) || length(dim(predicted)) != 3)
    stop_input("`predicted` must be a prediction array, a korvane_local ",
               "object, or a numeric matrix or vector")
  observed <- as_numeric_matrix(observed, "observed", allow_vector = TRUE)
  dims <- dim(predicted)
  if (nrow(observed) != dims[1] || ncol(observed) != dims[2])
    stop_input("`observed` must be ", dims[1], " x ", dims[2],
               " (queries x responses, like `predicted`), not ",
               nrow(observed), " x ", ncol(observed))
  if (dims[1] < 1) stop_input("`observed` must have at least one query")
  response_names <- dimnames(predicted)[[2]]
  if (is.null(response_names)) response_names <- colnames(observed)
  if (is.null(response_names)) response_names <- paste0("y", seq_len(dims[2]))
  count_names <- dimnames(predicted)[[3]]
  if (is.null(count_names)) count_names <- paste(seq_len(dims[3]), "comps")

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
                 queries = dims[1], predicted = predicted,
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

#' @rdname korvane_accuracy
#' @param x A `"korvane_accuracy"` object.
#' @param digits Significant digits of the printed RMSEP and R2.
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
    print(format_table(table, digits, by = 1), quote = FALSE, right = TRUE)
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
#' how many components predict best (`"rmsep"`: RMSEP against the number of
#' components, one line per response, the smallest marked), how close the
#' predictions of one count are to the truth (`"observed"`: observed
#' against predicted with the 1:1 line), and whether the errors depend on
#' the predicted value (`"residuals"`: observed minus predicted against
#' predicted, with the zero line). Several charts are drawn side by side.
#'
#' @param x A `"korvane_accuracy"` object.
#' @param which Which charts: any of `"rmsep"`, `"observed"` and
#'   `"residuals"`; the RMSEP chart alone when left out.
#' @param ncomp The number of components whose predictions the observed and
#'   residual charts show; by default the count with the smallest RMSEP
#'   (for predictions without counts, such as those of a
#'   [korvane_local] object, the only one there is).
#' @param response The response those charts show: its name or position
#'   (the first by default).
#' @param ... Graphical parameters passed to the charts (see
#'   [graphics::par()] and [graphics::plot.default()]), such as `main`,
#'   `ylim` or `pch`; they replace the chart's own. Other names are an
#'   error.
#' @return Invisibly, a list with one data frame per chart drawn, named
#'   like `which`: for `"rmsep"` the `response`, the `ncomp` (the count's
#'   position; its name in `count`), the `rmsep` and whether it is the
#'   response's `smallest`; for `"observed"` and `"residuals"` the
#'   `query`, `observed`, `predicted` and `residual` of the count and
#'   response shown (named in the attributes `count` and `response`).
#' @examples
#' d <- simulate_spectra(n = 260, p = 60, seed = 5)
#' fit <- korvane(d$x[1:200, ], d$y[1:200, ], ncomp = 8, n_neighbors = 80)
#' acc <- korvane_accuracy(predict(fit, d$x[201:260, ]), d$y[201:260, ])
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

# The position of the count to show: the one asked for, or the one with
# the smallest RMSEP of the response shown.
accuracy_count <- function(x, ncomp, j) {
  counts <- accuracy_counts(x)
  if (is.null(ncomp)) return(which.min(x$rmsep[j, ]))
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
  smallest <- apply(x$rmsep, 1, which.min)
  graphics::points(counts[smallest], x$rmsep[cbind(seq_along(responses),
                                                   smallest)],
                   pch = 1, cex = 2, lwd = 2, col = colours)
  if (length(responses) > 1)
    graphics::legend("topright", legend = responses, col = colours, lty = 1,
                     pch = 19, bty = "n")
  invisible(data.frame(
    response = rep(responses, times = length(counts)),
    ncomp = rep(counts, each = length(responses)),
    count = rep(colnames(x$rmsep), each = length(responses)),
    rmsep = as.vector(x$rmsep),
    smallest = as.vector(col(x$rmsep) == smallest[row(x$rmsep)]),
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
                       predicted = predicted, residual = observed - predicted,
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

plot_residuals <- function(x, j, a, ...) {
  points <- accuracy_points(x, j, a)
  largest <- max(abs(points$residual), .Machine$double.eps)
  draw(graphics::plot, list(points$predicted, points$residual),
       list(ylim = c(-largest, largest), pch = 19,
            col = grDevices::adjustcolor("black", 0.7),
            xlab = "Predicted", ylab = "Residual (observed - predicted)",
            main = paste0("Residuals\n", attr(points, "title"))), ...)
  graphics::abline(h = 0, lty = 2, col = "firebrick")
  invisible(points)
}
