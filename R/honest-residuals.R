# Cross-validated predictions for a tuning's calibration with the choice
# made without the rows they predict. A tuning chooses grid points, their
# component counts and a stack's weights on the cross-validated
# predictions of every held-out row; the residuals of that choice on the
# same rows are optimistic, most on small libraries, where the best of many
# points on a few rows is partly luck. Here every fold's rows are
# predicted by what the choice on the other folds' held-out rows alone
# would have been, as a new sample is predicted by what the choice on the
# library was. `predictions` holds the first repeat's cross-validated
# predictions of every point (rows x responses x counts), `candidates` the
# points that take part, `averaged` each point's ncomp_average ("none"
# for one count per slot).

# Each candidate's count of least error on the `inside` rows, and that
# error (RMSECV, over several responses the mean of RMSECV / sd).
inside_choices <- function(predictions, candidates, y, inside, spread,
                           averaged) {
  best <- vapply(candidates, function(point) {
    cv <- predictions[[point]]
    counts <- if (averaged[point] != "none") 1L else seq_len(dim(cv)[3])
    error <- vapply(counts, function(a)
      mean(sqrt(colMeans((matrix(cv[inside, , a], ncol = ncol(y)) -
                            y[inside, , drop = FALSE])^2)) / spread),
      numeric(1))
    c(counts[which.min(error)], min(error))
  }, numeric(2))
  list(counts = best[1, ], errors = best[2, ])
}

# The responses' standard deviations over the held-out rows (1 for a
# constant one), which put several responses on one scale.
held_spread <- function(y, held) {
  spread <- apply(y[held, , drop = FALSE], 2, stats::sd)
  spread[!(spread > 0)] <- 1
  spread
}

# The stack's (rows x responses x 1): for every fold, each candidate's
# count and the weights (or, where the stack falls back to one point, that
# point) chosen on the other folds. Over 10 splits of gasoline, yarn,
# cassav and tecator protein (default tuning) the test RMSEP was 1.15 to
# 1.45 times the RMSECV of weights fitted to every row and 0.92 to 1.24
# times the RMSECV of these predictions, and the stack's intervals covered
# 82.5-92.9% of new rows at 0.95 with the first and 91.0-95.0% with these.
honest_stack_predictions <- function(predictions, candidates, y, fold_of,
                                     stacked, averaged) {
  held <- held_out(fold_of)
  spread <- held_spread(y, held)
  out <- array(NA_real_, c(nrow(y), ncol(y), 1))
  for (fold in sort(unique(fold_of[held]))) {
    inside <- held & fold_of != fold
    rows <- which(fold_of == fold)
    choice <- inside_choices(predictions, candidates, y, inside, spread,
                             averaged)
    for (j in seq_len(ncol(y))) {
      z <- matrix(vapply(seq_along(candidates), function(k)
        predictions[[candidates[k]]][, j, choice$counts[k]], numeric(nrow(y))),
        nrow(y))
      weights <- if (stacked && length(candidates) > 1)
        simplex_weights(z[inside, , drop = FALSE], y[inside, j])
      else numeric(length(candidates))
      if (!(sum(weights) > 0)) weights[which.min(choice$errors)] <- 1
      out[rows, j, 1] <- z[rows, , drop = FALSE] %*% weights
    }
  }
  out
}

# The chosen point's (rows x responses x its counts): for every fold, the
# point that the other folds' rows choose (the candidates of the same
# kind as the chosen `point`, averaging or not, each at its best count),
# its predictions at every count.
honest_point_predictions <- function(predictions, candidates, y, fold_of,
                                     point, averaged) {
  held <- held_out(fold_of)
  spread <- held_spread(y, held)
  kind <- averaged[candidates] != "none"
  candidates <- candidates[kind == (averaged[point] != "none")]
  out <- predictions[[point]]
  out[] <- NA_real_
  for (fold in sort(unique(fold_of[held]))) {
    inside <- held & fold_of != fold
    rows <- which(fold_of == fold)
    errors <- inside_choices(predictions, candidates, y, inside, spread,
                             averaged)$errors
    chosen <- candidates[which.min(errors)]
    out[rows, , ] <- predictions[[chosen]][rows, , , drop = FALSE]
  }
  out
}
