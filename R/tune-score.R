# Scoring the grid of korvane_tune(): each point's cross-validated
# errors per response and count, the criterion the choice minimises and
# the table of every point's best count.

# A point that averages over counts has a single prediction, named like
# "avg 3-15 comps", and its errors stand in the column of its largest
# count; the other points have every count. `tasks` are the (point, fold,
# rows) of the `results`: each point is scored on the rows its tasks
# predicted (rows never held out have no prediction); a point without a
# task is not scored. The cross-validated predictions (rows x responses x
# counts) are kept for the points in `keep`, NULL for the others.
score_grid <- function(grid, tasks, results, unfit, x, y, ncomp,
                       criterion_type = "rmse", keep = seq_len(nrow(grid))) {
  n_points <- nrow(grid)
  labels <- point_labels(grid)
  counts <- paste(seq_len(ncomp), "comps")
  rmsecv <- r2 <- robust_rmsecv <-
    array(NA_real_, c(n_points, ncol(y), ncomp),
          dimnames = list(labels, colnames(y), counts))
  error <- unfit
  predictions <- vector("list", n_points)
  task_point <- vapply(tasks, `[[`, integer(1), "point")
  for (point in intersect(which(is.na(unfit)), task_point)) {
    average <- clamp_average(average_range(grid$ncomp_average[point]), ncomp)
    slots <- if (is.null(average)) counts else average_label(average)
    columns <- if (is.null(average)) seq_len(ncomp) else average[2]
    cv <- array(NA_real_, c(nrow(x), ncol(y), length(slots)),
                dimnames = list(rownames(x), colnames(y), slots))
    scored <- logical(nrow(x))
    for (i in which(task_point == point)) {
      if (!is.na(results[[i]]$error)) {
        error[point] <- sprintf("fold %d: %s", tasks[[i]]$fold,
                                results[[i]]$error)
        break
      }
      cv[tasks[[i]]$rows, , ] <- results[[i]]$pred
      scored[tasks[[i]]$rows] <- TRUE
    }
    if (!is.na(error[point])) next
    accuracy <- korvane_accuracy(cv[scored, , , drop = FALSE],
                                 y[scored, , drop = FALSE])
    rmsecv[point, , columns] <- accuracy$rmsep
    r2[point, , columns] <- accuracy$r2
    if (criterion_type == "robust")
      robust_rmsecv[point, , columns] <-
        robust_error(cv[scored, , , drop = FALSE], y[scored, , drop = FALSE])
    if (point %in% keep) predictions[[point]] <- cv
  }
  criterion <- if (criterion_type == "robust")
    tuning_criterion(robust_rmsecv, y, stats::mad)
  else tuning_criterion(rmsecv, y)
  dimnames(criterion) <- list(labels, counts)
  list(grid = grid_table(grid, criterion, r2, error), rmsecv = rmsecv,
       r2 = r2, criterion = criterion, predictions = predictions)
}

# The grid with every point's best count, its criterion and mean R2 there,
# and its error message.
grid_table <- function(grid, criterion, r2, error) {
  n_points <- nrow(grid)
  best_count <- apply(criterion, 1, function(values)
    if (any(is.finite(values))) which.min(values) else NA_integer_)
  at_best <- function(values, point)
    if (is.na(best_count[point])) NA_real_ else values[point, best_count[point]]
  mean_r2 <- apply(r2, c(1, 3), mean)
  dim(mean_r2) <- dim(criterion)
  table <- grid
  table$ncomp <- as.integer(best_count)
  table$rmsecv <- vapply(seq_len(n_points), at_best, numeric(1),
                         values = criterion)
  table$r2 <- vapply(seq_len(n_points), at_best, numeric(1), values = mean_r2)
  table$error <- error
  rownames(table) <- NULL
  table
}

# What the best settings minimise, grid points x counts: the error of a
# single response; with several, the mean over responses of each one's
# error divided by its spread (standard deviation, or for the robust
# criterion the scaled MAD), so that a response in large units does not
# outweigh the others. A response without spread is divided by 1.
tuning_criterion <- function(error, y, spread_of = stats::sd) {
  dims <- dim(error)
  if (dims[2] == 1) {
    criterion <- error[, 1, ]
  } else {
    spread <- apply(y, 2, spread_of)
    spread[!(spread > 0)] <- 1
    criterion <- apply(sweep(error, 2, spread, "/"), c(1, 3), mean)
  }
  dim(criterion) <- dims[c(1, 3)]
  criterion
}

# The robust RMSECV, responses x slots: the median absolute cross-validated
# residual scaled to estimate the residual standard deviation under normal
# errors (1.4826, as stats::mad), so that it reads like an RMSECV on clean
# data while up to half of the rows may be gross outliers. Residuals are
# measured from zero, not from their median: a prediction that is off
# systematically counts against it.
robust_error <- function(cv, y) {
  residual <- abs(sweep(cv, c(1, 2), y))
  apply(residual, c(2, 3), function(r) 1.4826 * stats::median(r))
}

# How the criterion reads in print-outs and charts.
criterion_label <- function(x, short = TRUE) {
  robust <- identical(x$criterion_type, "robust")
  error <- if (robust) "robust RMSECV" else "RMSECV"
  if (ncol(x$rmsecv) == 1) return(error)
  spread <- if (robust) "MAD" else "sd"
  if (short) sprintf("mean %s / %s", error, spread)
  else sprintf("Mean of %s / %s over responses", error, spread)
}
