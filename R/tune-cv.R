# The cross-validation engine of korvane_tune(): every grid point's
# held-out predictions on one fold assignment.
#
# The work is split into tasks run like the chunks of predict() (see
# apply_chunks()). The points that share a distance space and do not
# average over counts are one task per fold: the fold's matrices are
# prepared once, and one native call (the grid routine) searches each
# held-out row's neighbours once for the largest neighbour count and fits
# every point from that search. A point that averages over counts is a
# task per fold of its own, through korvane() and predict() as a user
# would make it. Either way a point's predictions equal those of a
# korvane() model made on the training part with the point's settings (to
# rounding), and a point that fails on a fold is reported with its
# message, the other points unharmed.

# The distance space of one fold, fitted to its training part, as the
# `distance` of a korvane() model and the `newdist` of its held-out rows,
# with the model's `scale` setting. With scaling, the predictors are
# divided by the training part's own standard deviations before the space
# is fitted and the held-out rows projected (user coordinates are used as
# given), and the fold's model, made with `scale = TRUE` on the training
# part, computes the same divisors. With the tuning's `store` (see
# space_store()), a PCA's cross-product comes from the library's, less the
# held-out rows'.
# `x_train` is x[train, ], when the caller holds it already. With
# `directions` (see fold_rows()), an unscaled correlation or cosine space
# keeps the fold's row numbers into the library's row directions instead
# of a copy of them.
fold_coordinates <- function(x, train, test, space, y = NULL, store = NULL,
                             x_train = x[train, , drop = FALSE],
                             directions = NULL) {
  scale <- isTRUE(space$scale)
  if (is.matrix(space$distance))
    return(list(distance = space$distance[train, , drop = FALSE],
                newdist = space$distance[test, , drop = FALSE],
                scale = scale))
  if (identical(space$distance, "raw"))
    return(list(distance = "raw", newdist = NULL, scale = scale))
  scaling <- if (scale) predictor_scaling(x_train)
  if (is.null(scaling) && !is.null(directions) &&
      space$distance %in% c("correlation", "cosine")) {
    all <- library_directions(directions, x, space$distance)
    return(list(distance = fold_rows(directions, space$distance, which(train)),
                newdist = all[test, , drop = FALSE], scale = scale))
  }
  crossprod_of <- fold_crossprod(store, test, scaling)
  # From the library's cross-product, the unscaled training rows are read
  # in place: the space needs their means and projections, not a copy.
  if (is.null(scaling) && !identical(crossprod_of, native_crossprod) &&
      space$distance %in% c("pca", "pls"))
    x_train <- training_subset(x, which(train))
  fitted <- build_distance_space(scale_predictors(x_train, scaling),
                                 space$distance, space$pca_ncomp,
                                 space$pca_scale,
                                 y = if (!is.null(y)) y[train, , drop = FALSE],
                                 pls_ncomp = space$pls_ncomp,
                                 crossprod_of = crossprod_of)
  list(distance = fitted$train,
       newdist = query_coordinates(
         fitted, scale_predictors(x[test, , drop = FALSE], scaling), NULL),
       scale = scale)
}

# Grid points cross-validated on one fold assignment: the points' scores
# and predictions (see score_grid()), the tasks run with their results, and
# the folds' distance-space coordinates, one list per space key. By default
# every point predicts every held-out row; `points` runs only some of them,
# `queries` (logical, one per row) predicts only some held-out rows, each
# still from its fold's model on all rows but its fold's, and
# `coordinates` reuses the folds' spaces of an earlier call on the same
# folds.
cross_validate_grid <- function(fold_of, x, y, grid, space, unfit, ncomp,
                                settings, criterion, progress, threads,
                                label = "Tuning", queries = NULL,
                                points = NULL, coordinates = NULL,
                                store = NULL) {
  n_folds <- max(fold_of)
  if (is.null(queries)) queries <- rep(TRUE, length(fold_of))
  # 1. Every distance space and scaling of the grid, fitted per fold; the
  #    points that share one share its coordinates.
  if (is.null(coordinates))
    coordinates <- fold_spaces(fold_of, x, y, grid, space, store)
  # 2. The tasks: per fold, one for the points of each space that the grid
  #    routine fits together, one for each point that averages over counts.
  tasks <- list()
  for (together in task_points(grid, unfit, points))
    for (v in seq_len(n_folds)) {
      rows <- which(fold_of == v & queries)
      if (length(rows) > 0)
        tasks[[length(tasks) + 1L]] <- list(points = together, fold = v,
                                            rows = rows)
    }
  # 3. Run them, and score every point from its folds' predictions.
  results <- apply_chunks(tasks, fold_task, progress, x = unname(x),
                          y = unname(y), fold_of = fold_of,
                          coordinates = coordinates, grid = grid,
                          ncomp = ncomp, settings = settings,
                          threads = threads, label = label,
                          sizes = vapply(tasks, function(task)
                            length(task$rows), numeric(1)))
  point_tasks <- unlist(lapply(tasks, function(task)
    lapply(task$points, function(point)
      list(point = point, fold = task$fold, rows = task$rows))),
    recursive = FALSE)
  results <- unlist(results, recursive = FALSE)
  list(scored = score_grid(grid, point_tasks, results, unfit, x, y, ncomp,
                           criterion),
       tasks = point_tasks, results = results, coordinates = coordinates)
}

# The distance space of every space key of the grid on every fold. Under
# bounded validation (rows in fold 0, which only train) the folds' PCAs
# come from the library's cross-product in `store` less their held-out
# rows'; a fully validated library fits each fold's space on its rows, as
# it always has, so that its results stay those of earlier versions bit
# for bit. Robust reweighting can turn the last bits in which a downdated
# space differs from a directly fitted one into differences of the fits
# (in the third digit of a fold's RMSECV on small data), so a grid with
# robust points fits its folds' spaces on their rows too. The spaces of a
# fold share one copy of its training rows, where they need one.
fold_spaces <- function(fold_of, x, y, grid, space, store = NULL) {
  if (all(fold_of > 0) || any(grid$robust != "none")) store <- NULL
  keys <- vapply(seq_len(nrow(grid)), space_key, character(1), grid = grid)
  first <- which(!duplicated(keys))
  n_folds <- max(fold_of)
  coordinates <- stats::setNames(
    rep(list(vector("list", n_folds)), length(first)), keys[first])
  directions <- if (is.null(store)) new.env(parent = emptyenv())
                else store$directions
  for (v in seq_len(n_folds)) {
    train <- fold_of != v
    # Copied once, and only if a space of the fold needs the copy.
    delayedAssign("x_train", x[train, , drop = FALSE])
    for (point in first) {
      variant <- space
      if (!identical(grid$distance[point], "coordinates"))
        variant$distance <- grid$distance[point]
      variant$scale <- grid$scale[point]
      # A space that this fold's rows cannot make (a PLS space whose
      # training part has no covariance with the responses, say) fails
      # the points of that space, with its message, not the tuning.
      coordinates[[keys[point]]][[v]] <- tryCatch(
        fold_coordinates(x, train, fold_of == v, variant, y, store, x_train,
                         directions),
        korvane_input_error = function(e)
          list(error = conditionMessage(e)))
    }
  }
  coordinates
}

# The points that each fold's tasks fit: those of a distance space that
# the grid routine fits together, then each point that averages over
# counts on its own.
task_points <- function(grid, unfit, points = NULL) {
  keys <- vapply(seq_len(nrow(grid)), space_key, character(1), grid = grid)
  fitted <- which(is.na(unfit))
  if (!is.null(points)) fitted <- intersect(fitted, points)
  together <- fitted[grid$ncomp_average[fitted] == "none"]
  c(lapply(unique(keys[together]), function(key)
      together[keys[together] == key]),
    as.list(setdiff(fitted, together)))
}

# One task: the held-out rows' predictions of its points on its fold, one
# list(pred, error) per point. The grid routine fits the points that do not
# average over counts together; should it fail, each point is fitted on
# its own so that the failure is reported for the points it concerns.
# Nothing here draws random numbers, so the result is the same on any
# worker. `step` (or NULL) is told of the held-out rows the grid routine
# has predicted.
fold_task <- function(task, x, y, fold_of, coordinates, grid, ncomp,
                      settings, threads, step = NULL) {
  failed <- coordinates[[space_key(grid, task$points[1])]][[task$fold]]$error
  if (!is.null(failed))
    return(lapply(task$points, function(point)
      list(pred = NULL, error = failed)))
  one_by_one <- function()
    lapply(task$points, function(point)
      tune_task(c(point, task$fold), x, y, fold_of, coordinates, grid, ncomp,
                settings, threads, rows = task_rows(task, fold_of)))
  if (length(task$points) == 1 && grid$ncomp_average[task$points] != "none")
    return(one_by_one())
  together <- tryCatch(
    grid_fold_predictions(task, x, y, fold_of, coordinates, grid, ncomp,
                          settings, threads, step),
    error = function(e) NULL)
  if (is.null(together)) one_by_one()
  else lapply(together, function(pred) list(pred = pred, error = NA_character_))
}

# The held-out rows' predictions of several points on one fold from one
# call of the grid routine, on the matrices a korvane() model of the
# training part would hold: the predictors scaled by the training part's
# spreads when the space scales, the fold's coordinates (or the scaled
# predictors themselves in the raw space), and each point's settings
# checked and clamped as korvane() makes them. Unless the predictors are
# scaled or are themselves the distance space, the routine reads the
# training rows from the whole library by their row numbers: no copy of
# them per task (at 100,000 rows, 560 MB each).
grid_fold_predictions <- function(task, x, y, fold_of, coordinates, grid,
                                  ncomp, settings, threads, step = NULL) {
  points <- task$points
  train <- fold_of != task$fold
  space <- coordinates[[space_key(grid, points[1])]][[task$fold]]
  raw <- identical(space$distance, "raw")
  in_place <- !raw && !isTRUE(space$scale)
  x_train <- if (in_place) x else x[train, , drop = FALSE]
  scaling <- if (isTRUE(space$scale)) predictor_scaling(x_train)
  x_train <- scale_predictors(x_train, scaling)
  rows <- task_rows(task, fold_of)
  x_test <- scale_predictors(x[rows, , drop = FALSE], scaling)
  point_model <- lapply(points, function(point) {
    local <- point_settings(grid, point)
    do.call(make_settings, c(
      list(ncomp = ncomp), local[setdiff(names(local), "ncomp_average")],
      settings[c("fair_constant", "hampel_probs", "max_iter", "center",
                 "tol")],
      list(n = sum(train), p = ncol(x_train))))
  })
  # Each point's native options; the grid takes the four that vary by
  # point as vectors and shares the rest.
  fits <- lapply(point_model, local_fit_settings)
  field <- function(name) vapply(fits, function(f) as.double(f[[name]]),
                                 numeric(1))
  robust <- vapply(point_model, function(s) s$robust != "none", logical(1))
  # The centre matters to robust fits alone, and they all share the
  # caller's.
  mean_center <- if (any(robust)) fits[[which(robust)[1]]]$mean_center
                 else TRUE
  first <- fits[[1]]
  cube <- call_native("grid", list(
    x_train = x_train, y_train = if (in_place) y else y[train, , drop = FALSE],
    x_query = x_test,
    d_train = if (raw) x_train else fold_distance(space$distance),
    d_query = if (raw) x_test
              else fold_query_coordinates(space$newdist, fold_of, task$fold,
                                          rows),
    comp_max = as.integer(ncomp), n_neighbors = field("n_neighbors"),
    kernel_width = field("kernel_width"), sparsity = field("sparsity"),
    robust_method = field("robust_method"),
    pls_method = vapply(point_model, pls_method_code, integer(1)),
    fair_constant = first$fair_constant, hampel_probs = first$hampel_probs,
    max_iter = first$max_iter, mean_center = mean_center, tol = first$tol,
    train_rows = if (in_place) as.double(which(train)) else numeric(0)),
    threads = threads, progress = step)
  lapply(seq_along(points), function(g)
    cube[, , (g - 1L) * ncomp + seq_len(ncomp), drop = FALSE])
}

# One grid point on one fold through korvane() and predict(): the held-out
# rows' predictions for every count, or the message of whatever stopped it.
# Nothing here draws random numbers, so the result is the same on any
# worker.
tune_task <- function(task, x, y, fold_of, coordinates, grid, ncomp,
                      settings, threads, rows = which(fold_of == task[2])) {
  point <- task[1]
  fold <- task[2]
  train <- fold_of != fold
  space <- coordinates[[space_key(grid, point)]][[fold]]
  local_settings <- point_settings(grid, point)
  local_settings$ncomp_average <- clamp_average(local_settings$ncomp_average,
                                                ncomp)
  tryCatch({
    model <- do.call(korvane.default, c(
      list(x[train, , drop = FALSE], y[train, , drop = FALSE], ncomp = ncomp),
      local_settings,
      list(distance = fold_distance(space$distance),
           scale = isTRUE(space$scale)), settings))
    pred <- stats::predict(model, x[rows, , drop = FALSE],
                           ncomp = response_counts(model, ncomp),
                           newdist = fold_query_coordinates(
                             space$newdist, fold_of, fold, rows),
                           progress = FALSE,
                           threads = threads)
    list(pred = unname(pred), error = NA_character_)
  }, error = function(e) list(pred = NULL, error = conditionMessage(e)))
}

# The rows a fold's task predicts: those it names, or else every held-out
# row of its fold.
task_rows <- function(task, fold_of)
  if (is.null(task$rows)) which(fold_of == task$fold) else task$rows

# The coordinates of some of a fold's held-out rows (`rows`, indices into
# the library) among those of all of them (`newdist`, in row order; NULL
# stays NULL).
fold_query_coordinates <- function(newdist, fold_of, fold, rows) {
  if (is.null(newdist)) return(NULL)
  newdist[match(rows, which(fold_of == fold)), , drop = FALSE]
}
