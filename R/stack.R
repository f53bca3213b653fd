# Stacking of tuned grid points (Breiman's stacked regressions): the
# cross-validated predictions of the grid points are combined with
# non-negative weights that sum to 1, chosen by least squares, and the
# points with a positive weight become the members of a "korvane_stack".

# Non-negative least squares, min ||a x - b|| subject to x >= 0, by Lawson
# and Hanson's active-set algorithm (Solving Least Squares Problems, 1974,
# chapter 23). Columns enter the passive set one at a time, the one whose
# gradient of the residual sum of squares points most steeply downhill
# first; whenever the unconstrained fit on the passive set would make a
# coefficient non-positive, the step is cut short where the first one
# reaches zero and that column leaves. A column that cannot enter because
# rounding makes it depend on the passive ones is passed over until the
# solution moves.
nnls <- function(a, b) {
  a <- as.matrix(a)
  n <- ncol(a)
  x <- numeric(n)
  if (n == 0) return(x)
  passive <- blocked <- logical(n)
  # Rounding in a column's gradient, a sum over the rows, grows with the
  # rows and with the column and residual norms (the residual norm never
  # exceeds that of b).
  tol <- 10 * .Machine$double.eps * nrow(a) * max(sqrt(colSums(a^2))) *
    sqrt(sum(b^2))
  gradient <- drop(crossprod(a, b))
  # Each exchange lowers the residual, so the passive sets never repeat;
  # the bound only guards against rounding that would make them.
  max_steps <- 10L * n + 100L
  steps <- 0L
  repeat {
    open <- !passive & !blocked & gradient > tol
    if (!any(open)) break
    entering <- which(open)[which.max(gradient[open])]
    passive[entering] <- TRUE
    first <- TRUE
    repeat {
      steps <- steps + 1L
      if (steps > max_steps)
        stop("non-negative least squares did not converge in ", max_steps,
             " steps")
      z <- numeric(n)
      z[passive] <- least_squares(a[, passive, drop = FALSE], b)
      if (all(z[passive] > 0)) break
      if (first && !(z[entering] > 0)) {
        passive[entering] <- FALSE
        blocked[entering] <- TRUE
        z <- x
        break
      }
      first <- FALSE
      shrinking <- which(passive & !(z > 0))
      ratios <- x[shrinking] / (x[shrinking] - z[shrinking])
      x <- x + min(ratios) * (z - x)
      x[shrinking[which.min(ratios)]] <- 0
      passive <- passive & x > 0
      x[!passive] <- 0
    }
    if (!identical(z, x)) blocked[] <- FALSE
    x <- z
    gradient <- drop(crossprod(a, b - a %*% x))
  }
  x
}

# Least-squares coefficients by QR; a column that rounding makes dependent
# on the others gets 0.
least_squares <- function(a, b) {
  coefficients <- qr.coef(qr(a), b)
  coefficients[is.na(coefficients)] <- 0
  coefficients
}

# Weights w >= 0 with sum(w) = 1 that minimise ||y - z w|| (Breiman's
# constrained stacking). With the residual columns r_j = y - z_j, y - z w
# is r w on the simplex, and one non-negative least-squares problem solves
# it exactly: minimising ||r u / c||^2 + (sum(u) - 1)^2 over u >= 0 and
# writing u = s w (s = sum(u)) gives s = 1 / (1 + g) and the value
# g / (1 + g), with g = ||r w / c||^2, which rises with g; so u / sum(u) is
# the constrained minimiser. c, the smallest residual norm of a single
# column, keeps g near 1 for a well-conditioned problem.
simplex_weights <- function(z, y) {
  residuals <- y - z
  norms <- sqrt(colSums(residuals^2))
  if (min(norms) == 0) {
    # A column that predicts y exactly cannot be beaten.
    w <- numeric(ncol(z))
    w[which.min(norms)] <- 1
    return(w)
  }
  u <- nnls(rbind(residuals / min(norms), 1), c(numeric(nrow(z)), 1))
  if (!(sum(u) > 0)) return(numeric(ncol(z)))
  u / sum(u)
}

# The stack of a tuning's grid points: the weights of every point that
# could be fitted (at its best count, or its averaged prediction), per
# response, fitted to the cross-validated predictions of every repeat at
# once; the points with a positive weight on some response as members,
# each a model on all rows; and the combination's own cross-validated
# predictions, errors and calibration. With fewer than two members the
# stack falls back to the best point (its model alone, weight 1) and says
# why.
stack_grid <- function(scored, best, y, anchor, point_model, fold_of, groups,
                       call) {
  grid <- scored$grid
  labels <- rownames(scored$criterion)
  candidates <- which(validated_points(grid))
  slot <- function(point)
    if (grid$ncomp_average[point] != "none") 1L else grid$ncomp[point]
  # Repeats x rows x responses x candidates.
  runs <- scored$repeat_predictions
  # Weights and errors come from the held-out rows (all but those of fold
  # 0, which only trained).
  held <- held_out(fold_of)
  cv <- array(NA_real_, c(length(runs), nrow(y), ncol(y), length(candidates)))
  for (r in seq_along(runs))
    for (k in seq_along(candidates))
      cv[r, , , k] <- runs[[r]][[candidates[k]]][, , slot(candidates[k])]

  weights <- matrix(0, length(candidates), ncol(y),
                    dimnames = list(labels[candidates], colnames(y)))
  if (length(candidates) > 1)
    for (j in seq_len(ncol(y))) {
      z <- matrix(cv[, held, j, , drop = FALSE], ncol = length(candidates))
      weights[, j] <- simplex_weights(z, rep(y[held, j], each = length(runs)))
    }
  used <- rowSums(weights > 0) > 0
  fallback <- if (length(candidates) < 2) {
    "only one grid point could be fitted"
  } else if (!any(used)) {
    "every weight is zero"
  } else if (sum(used) == 1) {
    sprintf("the weights put everything on grid point %d",
            candidates[used])
  }
  if (!is.null(fallback)) {
    used <- candidates == best$point
    weights[] <- 0
    weights[used, ] <- 1
  }
  points <- candidates[used]
  weights <- weights[used, , drop = FALSE]

  models <- lapply(points, function(point) {
    if (point == best$point) return(anchor)
    point_model(c(list(point = point), grid_point(grid, point),
                  list(ncomp = grid$ncomp[point])))
  })
  # The members are labelled by the neighbour counts they use on all rows,
  # not the folds' (the chosen point's model stands for it when it is no
  # member).
  counts <- grid$n_neighbors
  counts[c(points, best$point)] <- vapply(
    c(models, list(anchor)), function(m) as.double(m$settings$n_neighbors),
    numeric(1))
  labels <- point_labels(grid, counts)
  rownames(weights) <- names(models) <- labels[points]

  # A point's predictions, repeats x rows x responses.
  point_cv <- function(point)
    array(cv[, , , match(point, candidates)], dim(cv)[1:3])
  combined <- array(0, dim(cv)[1:3])
  for (k in seq_along(points))
    combined <- combined + sweep(point_cv(points[k]), 3, weights[k, ], "*")
  rmse <- function(predicted, observed) sqrt(mean((predicted - observed)^2))
  repeat_rmse <- function(values) vapply(seq_len(ncol(y)), function(j)
    mean(vapply(seq_along(runs), function(r)
      rmse(values[r, held, j], y[held, j]), numeric(1))), numeric(1))
  shown <- unique(c(points, best$point))
  rmsecv <- do.call(rbind, c(list(repeat_rmse(combined)),
                             lapply(shown, function(point)
                               repeat_rmse(point_cv(point)))))
  dimnames(rmsecv) <- list(c("stacked", labels[shown]), colnames(y))
  predictions <- array(combined[1, , ], c(nrow(y), ncol(y), 1),
                       dimnames = list(rownames(y), colnames(y), "stacked"))

  # The stacked error with each fold's counts and weights chosen on the
  # other folds alone: what the stack's calibration is made of, and a
  # truer guess at its error on new rows than the RMSECV of weights fitted
  # to every row.
  honest <- honest_stack_predictions(runs[[1]], candidates, y, fold_of,
                                     is.null(fallback), grid$ncomp_average)
  chosen_apart <- stack_criterion(
    matrix(vapply(seq_len(ncol(y)), function(j)
      rmse(honest[held, j, 1], y[held, j]), numeric(1)), 1), y)

  members <- grid[points, , drop = FALSE]
  members <- cbind(point = points, members)
  members$error <- NULL
  rownames(members) <- NULL
  structure(list(members = share_model_parts(models), weights = weights,
                 grid = members, rmsecv = rmsecv,
                 criterion = stack_criterion(rmsecv, y),
                 predictions = predictions, anchor = anchor,
                 chosen_apart = chosen_apart,
                 calibration = stack_calibration(anchor, honest, fold_of,
                                                 groups),
                 best_point = best$point, best_label = labels[best$point],
                 folds = fold_of,
                 groups = groups, repeats = length(runs),
                 fallback = fallback, call = call),
            class = "korvane_stack")
}

# RMSECV of the stack and of each member in the tuning criterion's form
# for least squares: the RMSECV of a single response, the mean of RMSECV /
# sd over several.
stack_criterion <- function(rmsecv, y) {
  if (ncol(y) == 1) return(rmsecv[, 1])
  spread <- apply(y, 2, stats::sd)
  spread[!(spread > 0)] <- 1
  rowMeans(sweep(rmsecv, 2, spread, "/"))
}

# Members made on the same rows hold the same training data, and those
# with the same distance space and scaling the same space: each part is
# made one object in memory, shared by every member that has it.
share_model_parts <- function(models) {
  parts <- c("x", "y", "distance", "scaling", "global_pca")
  for (i in seq_along(models)[-1])
    for (part in parts) {
      if (is.null(models[[i]][[part]])) next
      for (j in seq_len(i - 1L))
        if (identical(models[[i]][[part]], models[[j]][[part]])) {
          models[[i]][[part]] <- models[[j]][[part]]
          break
        }
    }
  models
}

# The stack's calibration: its intervals are the conformal intervals of
# korvane_calibrate() built on the stacked cross-validated residuals (see
# honest_stack_predictions()), with
# each query's difficulty measured among its nearest training rows in the
# best point's distance space and its leverage from the best point's local
# model; the outlier flags are the best point's, at its count. NULL when
# the best point's model is not calibrated.
stack_calibration <- function(anchor, predictions, fold_of, groups) {
  own <- anchor$calibration
  if (is.null(own)) return(NULL)
  cal <- make_calibration(anchor, unname(predictions), own$reliability,
                          fold_of, groups, own$conf_level,
                          difficulty_neighbors = own$difficulty_neighbors,
                          local_ncomp = anchor$settings$ncomp_average[2])
  # One slot of residuals, the stacked prediction's; the flags keep the
  # best point's count.
  cal$ncomp <- own$ncomp
  cal$average <- NULL
  dimnames(cal$residuals)[[3]] <- dimnames(cal$scores)[[3]] <- "stacked"
  cal
}

# Formula tuning: members answer new data like the best point's model, and
# their calls name the formula and data.
formula_stack <- function(stack, anchor, model_data, call, clamped) {
  if (is.null(stack)) return(NULL)
  for (i in seq_along(stack$members)) {
    if (stack$grid$point[i] == stack$best_point) {
      stack$members[[i]] <- anchor
      next
    }
    member <- formula_model(stack$members[[i]], model_data)
    choice <- c(grid_point(stack$grid, i), list(ncomp = stack$grid$ncomp[i]))
    member$call <- model_call(call, c("formula", "data", "subset",
                                      "na.action"),
                              final_settings(choice, clamped))
    stack$members[[i]] <- member
  }
  stack$anchor <- anchor
  stack$call <- call
  stack
}

