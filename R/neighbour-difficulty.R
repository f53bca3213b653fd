# The plain difficulty score of prediction intervals: each row's nearest
# training rows (in the calibration's distance space), the mean absolute
# cross-validated residual of those neighbours times the row's leverage
# factor, and the floor that keeps a perfectly predicted neighbourhood's
# interval of some width. The calibration, the adaptive score and the
# intervals all build on it.

# The distance-space coordinates of the rows a calibration holds: every
# training row, or the held-out ones (`rows`).
calibration_coordinates <- function(object, rows = object$calibration$rows) {
  coordinates <- training_coordinates(object)
  if (is.null(rows)) coordinates else coordinates[rows, , drop = FALSE]
}

# The k nearest rows of `train` to every row of `from` (Euclidean), as an
# index matrix; ties go to the lower row number. With exclude_self, `from`
# is `train` and a row is never its own neighbour. The native neighbour
# helper searches them, with the local routine's distances: at 1,000
# queries among 1,500 rows the search in R cost a fifth of predict()'s
# intervals, and a third of a second of a tuning's calibration.
nearest_rows <- function(from, train, k, exclude_self = FALSE) {
  n <- nrow(train)
  m <- nrow(from)
  k <- min(k, n - exclude_self)
  if (k < 1) stop_input("the difficulty score needs at least two training rows")
  if (m == 0) return(matrix(0L, 0, k))
  nearest <- native_neighbors(unname(as.matrix(train)), unname(as.matrix(from)),
                              list(n_neighbors = k + exclude_self,
                                   kernel_width = Inf, robust = "none"))$index
  if (!exclude_self) return(nearest)
  # Each row's own row (from and train are the same rows) leaves its list;
  # a row whose list does not hold it (equal rows nearer than itself, to
  # rounding) loses its farthest instead.
  own <- nearest == seq_len(m)
  keep <- !own
  keep[rowSums(own) == 0, k + 1L] <- FALSE
  matrix(t(nearest)[t(keep)], m, k, byrow = TRUE)
}

# Difficulty of each row (a query, or a training row held out): the mean
# absolute cross-validated residual of its neighbours, per response and
# count, times its leverage factor. The neighbours say how well the local
# models predict this part of the library; the leverage says how far the
# row lies from the centre of its own neighbourhood.
neighbour_difficulty <- function(residuals, neighbours, leverage) {
  neighbour_mean_residual(residuals, neighbours, ncol(neighbours)) * leverage
}

# sqrt(1 + T2 / n_eff): how much a point's own position in its local score
# space adds to its prediction error, the way leverage widens a regression
# interval. A row without a fitted component counts as central.
leverage_factor <- function(reliability) {
  factor <- sqrt(1 + reliability$T2 / reliability$effective_neighbors)
  factor[!is.finite(factor)] <- 1
  factor
}

# A twentieth of the training rows' median difficulty per response and
# count, so that a neighbourhood predicted perfectly still gives an
# interval of some width.
floor_share <- 0.05

difficulty_floor <- function(difficulty) {
  apply(difficulty, c(2, 3), function(v) floor_share * stats::median(v))
}

# The training rows' median difficulty (per response and count), which
# the floor keeps a share of.
ordinary_difficulty <- function(floor) floor / floor_share

sweep_floor <- function(difficulty, floor) {
  for (j in seq_len(dim(difficulty)[2]))
    for (a in seq_len(dim(difficulty)[3]))
      difficulty[, j, a] <- pmax(difficulty[, j, a], floor[j, a],
                                 .Machine$double.xmin)
  difficulty
}
