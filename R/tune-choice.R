# How korvane_tune() settles the chosen grid point's number of components
# (the rules of pls::selectNcomp()), and its check that the chosen settings
# leave the local models enough effective neighbours for a T2 limit.

selection_rules <- c("min", "onesigma", "randomization")

# The checked selection settings; the rules other than "min" work on the
# RMSECV of a single response, as pls::selectNcomp() does.
check_selection <- function(selection, alpha, nperm, y, criterion) {
  selection <- check_choice(selection, selection_rules, "selection")
  alpha <- check_fraction(alpha, "alpha", lower_open = TRUE)
  nperm <- check_count(nperm, "nperm")
  if (selection != "min") {
    if (ncol(y) > 1)
      stop_input("`selection = \"", selection, "\"` needs a single response, ",
                 "as pls::selectNcomp() does; with ", ncol(y), " responses ",
                 "use selection = \"min\" or tune each response alone")
    if (criterion == "robust")
      stop_input("`selection = \"", selection, "\"` works on the RMSECV; ",
                 "use criterion = \"rmse\" with it")
  }
  list(method = selection, alpha = alpha, nperm = nperm)
}

# The chosen point's number of components by the selection rule. "min"
# keeps `best` as it is. The other rules are those of pls::selectNcomp()
# on the chosen point's cross-validated predictions: the counts 0 (the
# training mean, each row predicted by the mean of the other rows, as pls
# does) to the tuning's largest; the count with the smallest RMSECV is the
# reference; "onesigma" takes the fewest components whose RMSECV minus the
# standard error of its residuals (their sd / sqrt(n)) lies below the
# reference's RMSECV, "randomization" the fewest whose squared residuals
# van der Voet's randomization test (`nperm` random sign flips of the
# differences, drawn with `seed`) finds no worse than the reference's at
# level `alpha`. A count of 0 becomes 1, the fewest a local model has. A
# point that averages over counts has no count to choose and keeps its own.
select_component_count <- function(best, predictions, y, rule, seed,
                                   averaged) {
  if (rule$method == "min")
    return(list(best = best, selection = list(method = "min")))
  info <- list(method = rule$method, min_ncomp = best$ncomp)
  if (averaged)
    return(list(best = best, selection = c(info, list(ncomp = best$ncomp,
                                                      applied = FALSE))))
  count <- with_seed(seed, pls_count_rule(
    matrix(predictions, nrow(predictions)), y[, 1], rule$method, rule$alpha,
    rule$nperm))
  if (count$reference == 0)
    warning("no number of components predicts the cross-validated rows ",
            "better than the mean of the other rows; keeping 1 component",
            call. = FALSE)
  best$ncomp <- max(1L, count$ncomp)
  info <- c(info, list(ncomp = best$ncomp, applied = TRUE),
            if (rule$method == "randomization")
              list(alpha = rule$alpha, nperm = rule$nperm),
            count[c("rmsecv", "standard_error", "p_value")])
  list(best = best, selection = Filter(Negate(is.null), info))
}

# pls::selectNcomp()'s rules on cross-validated predictions `pred` (rows x
# counts 1..A) of the response `y`: the selected count (0 to A), the
# reference count with the smallest RMSECV, and what the rule looked at,
# each named by count from 0. Random numbers are drawn as pls draws them,
# so that with the same seed both select the same count.
pls_count_rule <- function(pred, y, method, alpha, nperm) {
  n <- length(y)
  press0 <- stats::var(y) * n^2 / (n - 1)
  rmsecv <- sqrt(c(press0, colSums((pred - y)^2)) / n)
  counts <- seq_along(rmsecv) - 1L
  names(rmsecv) <- counts
  reference <- which.min(rmsecv)
  result <- list(ncomp = 0L, reference = reference - 1L, rmsecv = rmsecv,
                 standard_error = NULL, p_value = NULL)
  if (reference == 1) return(result)
  residuals <- cbind(y - (sum(y) - y) / (n - 1), pred - y)
  if (method == "randomization") {
    p <- vapply(seq_len(reference - 1), function(a)
      randomization_p(residuals[, a], residuals[, reference], nperm),
      numeric(1))
    names(p) <- counts[seq_len(reference - 1)]
    result$p_value <- p
    result$ncomp <- as.integer(min(c(which(p > alpha), reference)) - 1L)
  } else {
    error <- apply(residuals, 2, stats::sd) / sqrt(n)
    names(error) <- counts
    result$standard_error <- error
    result$ncomp <- as.integer(min(which(rmsecv - error < rmsecv[reference])) - 1L)
  }
  result
}

# Van der Voet's randomization test as pls carries it out: the share (with
# a half added) of `nperm` random sign flips of the differences of squared
# residuals whose mean is at least the observed mean difference.
randomization_p <- function(residuals, reference, nperm) {
  difference <- residuals^2 - reference^2
  observed <- mean(difference)
  n <- length(difference)
  signs <- round(matrix(stats::runif(n * nperm), n, nperm)) * 2 - 1
  (sum(colMeans(difference * signs) >= observed) + 0.5) / (nperm + 1)
}

# Each cross-validated row's effective number of neighbours, (sum w)^2 /
# sum w^2 of its similarity weights, under the fold model of `settings` on
# the fold's distance space (`coordinates`, one per fold, as
# fold_coordinates() makes them): the count the local routine reports,
# without fitting a local model.
fold_effective_neighbors <- function(x, fold_of, coordinates, settings) {
  result <- numeric(length(fold_of))
  for (v in seq_len(max(fold_of))) {
    train <- fold_of != v
    test <- fold_of == v
    space <- coordinates[[v]]
    if (is.character(space$distance)) {
      # The raw space: the predictors themselves, scaled by the training
      # part's own spread when the model scales.
      scaling <- if (isTRUE(space$scale))
        predictor_scaling(x[train, , drop = FALSE])
      d_train <- scale_predictors(x[train, , drop = FALSE], scaling)
      d_query <- scale_predictors(x[test, , drop = FALSE], scaling)
    } else {
      d_train <- fold_distance(space$distance)
      d_query <- space$newdist
    }
    weight <- native_neighbors(d_train, d_query, settings)$weight
    result[test] <- rowSums(weight)^2 / rowSums(weight^2)
  }
  result
}

# A warning for an uncalibrated model when most cross-validated rows have
# fewer effective neighbours than components plus two: their local T2
# limits are then undefined (a limit needs more than ncomp + 1), and with
# them the native T2 decisions. (A calibrated model decides those rows on
# its threshold on T2 itself, and is not warned.) It says which setting to
# move: the kernel width when the weights fall off within a small part of
# the neighbours, the number of neighbours when most of them already
# count; fewer components always help. The warning's class,
# "korvane_few_neighbours", lets callers that know it handle it.
warn_few_neighbours <- function(effective, settings) {
  ncomp <- settings$ncomp
  few <- effective < ncomp + 2
  if (!(mean(few) > 0.5)) return(invisible(FALSE))
  typical <- stats::median(effective)
  raise <- if (is.finite(settings$kernel_width) &&
               typical < 0.5 * settings$n_neighbors)
    "raise kernel_width (the similarity weights fall off within a few neighbours) or n_neighbors"
  else "raise n_neighbors"
  warning(warningCondition(sprintf(paste0(
    "the chosen settings (n_neighbors = %s, kernel_width = %s, ncomp = %d) ",
    "leave %.0f%% of the cross-validated rows fewer effective neighbours ",
    "than components plus two (median %.3g), too few for a native T2 ",
    "limit, so the uncalibrated model's T2 decisions are undefined for ",
    "such queries. Calibrate it (calibrate = TRUE) to decide them on a ",
    "threshold on T2 itself, or give the local models more effective ",
    "neighbours: %s, or lower ncomp"),
    format(settings$n_neighbors), format(settings$kernel_width), ncomp,
    100 * mean(few), typical, raise), class = "korvane_few_neighbours"))
  invisible(TRUE)
}

# The chosen settings with the neighbour count of the model made with them
# (`n_neighbors`), the count asked for (`n_neighbors_requested`) and the
# count the folds' models used (`n_neighbors_folds`, the grid's).
used_neighbours <- function(best, settings) {
  best$n_neighbors_folds <- best$n_neighbors
  best$n_neighbors <- as.double(settings$n_neighbors)
  best$n_neighbors_requested <- as.double(settings$n_neighbors_requested)
  best
}

# Smallest criterion; ties go to fewer components, then the earlier point.
choose_best <- function(criterion, grid) {
  cells <- which(criterion == min(criterion, na.rm = TRUE), arr.ind = TRUE)
  cells <- cells[order(cells[, 2], cells[, 1]), , drop = FALSE]
  point <- unname(cells[1, 1])
  count <- unname(cells[1, 2])
  c(list(point = point), grid_point(grid, point),
    list(ncomp = count, rmsecv = criterion[point, count]))
}

# A call that remakes the final model from the caller's own objects.
model_call <- function(call, data_args, final) {
  args <- as.list(call)[-1]
  passed <- args[setdiff(intersect(names(args), c(space_option_names,
                                                  setting_option_names)),
                         option_dimensions)]
  # The chosen space, scaling and averaging, left out where they are
  # korvane()'s defaults and the caller did not name them.
  for (name in option_dimensions)
    if (!name %in% names(args) &&
        identical(final[[name]], grid_dimensions[[name]]$default))
      final[[name]] <- NULL
  if (identical(final$distance, "coordinates")) final$distance <- args$distance
  if (identical(final$ncomp_average, "none")) final$ncomp_average <- NULL
  if (!is.null(final$ncomp_average))
    final$ncomp_average <- average_range(final$ncomp_average)
  final <- lapply(final, function(value)
    if (is.integer(value)) as.double(value) else value)
  as.call(c(list(quote(korvane)), args[intersect(data_args, names(args))],
            final, passed))
}

# The chosen point and count from the scored grid: the smallest criterion
# (choose_best()), then the count by the selection rule. A point that
# averages over counts has no count to choose: it keeps every count up to
# the tuning's `ncomp`, which its row of the grid then shows. Returns the
# grid's scores so updated, `best` and the rule's `selection`; an error
# when no point could be fitted.
choose_point <- function(scored, grid, y, rule, seed, ncomp,
                         held = rep(TRUE, nrow(y))) {
  if (all(!is.finite(scored$criterion))) {
    messages <- unique(stats::na.omit(scored$grid$error))
    stop_input("no grid point could be fitted",
               if (length(messages)) paste0(": ", paste(messages, collapse = "; ")),
               " (the grid of `n_neighbors`, `kernel_width`, `sparsity` and ",
               "`robust`)")
  }
  best <- choose_best(scored$criterion, grid)
  averaged <- grid$ncomp_average != "none"
  scored$grid$ncomp[averaged & !is.na(scored$grid$ncomp)] <- ncomp
  if (averaged[best$point]) best$ncomp <- ncomp
  chosen <- select_component_count(
    best, scored$predictions[[best$point]][held, , , drop = FALSE],
    y[held, , drop = FALSE], rule, seed, averaged[best$point])
  best <- chosen$best
  if (!identical(chosen$selection$ncomp, chosen$selection$min_ncomp))
    best$rmsecv <- scored$criterion[best$point, best$ncomp]
  list(scored = scored, best = best, selection = chosen$selection)
}
