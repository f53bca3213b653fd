# The prediction intervals of a calibrated model's queries: a conformal
# quantile of the calibration's normalised residuals times each query's
# difficulty score, and the interval routine's results that they start
# from.

# Conformal prediction intervals for one count: fit, lower and upper bound
# per query and response. `reliability` holds the queries' local statistics
# at the calibrated count, for their leverage; `neighbours` their nearest
# training rows when a native pass found them already. `threads` is the
# prediction's thread count.
prediction_intervals <- function(object, fit, d_query, reliability, ncomp,
                                 level, neighbours = NULL, x_query,
                                 threads = 1L) {
  cal <- object$calibration
  # An averaging model's calibration holds the averaged prediction alone.
  a <- if (is.null(cal$average)) min(ncomp, cal$ncomp) else 1L
  # A calibration of some rows measures difficulty among them alone.
  if (is.null(neighbours) || !is.null(cal$rows))
    neighbours <- nearest_rows(d_query, calibration_coordinates(object),
                               cal$difficulty_neighbors)
  # Calibrations saved before the adaptive score keep their plain one,
  # without the widening beyond the library.
  kind <- difficulty_kind(cal)
  difficulty <- switch(kind,
    legacy = plain_difficulty(cal, neighbours, reliability, a),
    plain = shifted_plain_difficulty(object, neighbours, d_query, x_query,
                                     reliability, a, threads),
    adaptive = adaptive_difficulty(object, neighbours, d_query, x_query,
                                   reliability, a, threads))
  if (kind == "plain") cal$scores <- cal$adaptive$plain_scores
  if (kind == "adaptive") cal$scores <- cal$adaptive$scores
  n <- dim(cal$scores)[1]
  if (ceiling(level * (n + 1)) > n) warn_infinite_intervals(level, n)
  far <- far_beyond(attr(difficulty, "shift"), rownames(fit))
  responses <- colnames(object$y)
  intervals <- lapply(seq_along(responses), function(j) {
    scores <- cal$scores[, j, a]
    half <- conformal_half(scores, level)
    if (kind == "adaptive" && is.finite(half))
      half <- regional_half(cal$adaptive, scores, j, a, level,
                            difficulty[, j, 1], half)
    width <- half * difficulty[, j, 1]
    width[far] <- Inf
    cbind(fit = fit[, j], lwr = fit[, j] - width, upr = fit[, j] + width)
  })
  names(intervals) <- responses
  for (j in seq_along(intervals)) rownames(intervals[[j]]) <- rownames(fit)
  if (length(intervals) == 1) intervals[[1]] else intervals
}

# The queries (a logical vector) whose shift factor puts them far beyond
# the library (see far_beyond_factor), with a warning that names them (by
# their row names, else their positions among the queries).
far_beyond <- function(shift, names) {
  if (is.null(shift)) return(logical(0))
  far <- !is.na(shift) & shift > far_beyond_factor
  if (!any(far)) return(far)
  rows <- which(far)
  shown <- if (is.null(names)) rows else names[rows]
  several <- length(rows) > 1
  warn_korvane("korvane_beyond_library",
               "`newdata` row", if (several) "s", " ",
               first_few(shown), " ",
               if (several) "lie" else "lies", " more than ",
               far_beyond_factor, " times as far from the library as its ",
               "edge (by neighbour distance, GH or SPE): ",
               if (several) "their" else "its",
               " prediction interval", if (several) "s are" else " is",
               " infinite")
  far
}

# The conformal rank ceiling(level (n + 1)) lies beyond the n calibration
# rows, so every interval is infinite: say so, with the highest level the
# rows support, n / (n + 1) (written rounded down, so that the level shown
# does support them), and the rows the level would need.
warn_infinite_intervals <- function(level, n) {
  # In doubles: a level within 1e-9 of 1 needs more rows than an integer
  # holds.
  needed <- max(1, ceiling(level / (1 - level)) - 1)
  while (ceiling(level * (needed + 1)) > needed) needed <- needed + 1
  highest <- n / (n + 1)
  shown <- floor(highest * 1000) / 1000
  warn_korvane("korvane_infinite_interval",
               "the prediction intervals are infinite: `level` = ",
               format(level), " needs at least ",
               format(needed, scientific = FALSE), " calibration rows, ",
               "and the model's calibration has ", n, "; the highest level ",
               "these rows support is ", n, "/", n + 1, " = ",
               format(shown, nsmall = 3), " (or calibrate on more rows)")
}

# What the intervals of a calibrated model's queries need at its
# calibrated count, from the interval routine's chunks: the predictions
# (queries x responses), the leverage statistics T2 and
# effective_neighbors (a data frame), and the nearest training rows whose
# residuals measure each query's difficulty (an index matrix of row
# numbers as the routine gives them, doubles: the difficulty's native
# helpers read them so without a copy).
interval_inputs <- function(results, chunks, object, queries, ...) {
  k <- object$calibration$difficulty_neighbors
  rows <- unlist(chunks)
  gather <- function(name, columns) {
    # A single chunk of every query in order is the result as it stands.
    if (length(results) == 1 && identical(rows, seq_along(rows)))
      return(results[[1]][[name]])
    out <- matrix(NA_real_, length(rows), columns)
    if (length(rows)) out[rows, ] <- do.call(rbind, lapply(results, `[[`, name))
    out
  }
  predictions <- gather("pred", ncol(object$y))
  dimnames(predictions) <- list(queries$names, colnames(object$y))
  neighbours <- gather("neighbors", min(k, nrow(object$x)))
  list(predictions = predictions,
       reliability = data.frame(
         T2 = gather("T2", 1)[, 1],
         effective_neighbors = gather("effective_neighbors", 1)[, 1]),
       neighbours = neighbours)
}
