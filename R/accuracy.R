#' Prediction accuracy: RMSEP and R-squared per number of components
#'
#' Compares predictions with the queries' true responses.
#'
#' @param predicted Predictions: the array returned by [predict.korvane()]
#'   (queries x responses x component counts), a [korvane_local] object, or
#'   a matrix or vector (queries x responses).
#' @param observed True responses: a vector or a matrix with one row per
#'   query and one column per response.
#' @param ... Nothing: any argument here is an error.
#' @return An object of class `"korvane_accuracy"` with matrices `rmsep`
#'   and `r2` (responses x component counts) and the number of queries.
#'   R-squared is 1 - SSE / SST, with SST taken about the mean of the
#'   observed responses.
#' @examples
#' d <- simulate_spectra(n = 260, p = 60, seed = 5)
#' fit <- korvane(d$x[1:200, ], d$y[1:200, ], ncomp = 8, n_neighbors = 80)
#' acc <- korvane_accuracy(predict(fit, d$x[201:260, ]), d$y[201:260, ])
#' acc
#' plot(acc)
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

  rmsep <- r2 <- matrix(NA_real_, dims[2], dims[3],
                        dimnames = list(response_names, count_names))
  for (j in seq_len(dims[2])) {
    total <- sum((observed[, j] - mean(observed[, j]))^2)
    for (a in seq_len(dims[3])) {
      sse <- sum((predicted[, j, a] - observed[, j])^2)
      rmsep[j, a] <- sqrt(sse / dims[1])
      r2[j, a] <- 1 - sse / total
    }
  }
  structure(list(rmsep = rmsep, r2 = r2, queries = dims[1]),
            class = "korvane_accuracy")
}

#' @export
print.korvane_accuracy <- function(x, digits = 4, ...) {
  digits <- check_count(digits, "digits")
  cat(sprintf("Prediction accuracy over %d queries\n", x$queries))
  for (j in seq_len(nrow(x$rmsep))) {
    cat("\nResponse", rownames(x$rmsep)[j], "\n")
    print(signif(rbind(RMSEP = x$rmsep[j, ], R2 = x$r2[j, ]), digits))
  }
  invisible(x)
}

#' Plot RMSEP against the number of components
#'
#' @param x A `"korvane_accuracy"` object.
#' @param ... Graphical parameters passed to `matplot()` (see
#'   [graphics::par()] and [graphics::plot.default()]), such as `main` or
#'   `ylim`; they replace the chart's own. Other names are an error.
#' @return `x`, invisibly.
#' @export
plot.korvane_accuracy <- function(x, ...) {
  check_dots(dot_names(...), names(formals(plot.korvane_accuracy)),
             passed = graphical_argument_names())
  counts <- suppressWarnings(as.numeric(sub(" comps$", "", colnames(x$rmsep))))
  if (anyNA(counts)) counts <- seq_len(ncol(x$rmsep))
  draw(graphics::matplot, list(counts, t(x$rmsep)),
       list(type = "b", pch = 19, lty = 1, xlab = "Number of components",
            ylab = "RMSEP", main = "Prediction error"), ...)
  if (nrow(x$rmsep) > 1)
    graphics::legend("topright", legend = rownames(x$rmsep),
                     col = seq_len(nrow(x$rmsep)), lty = 1, pch = 19, bty = "n")
  invisible(x)
}
