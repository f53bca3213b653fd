#' Calibrate prediction intervals and outlier flags by cross-validation
#'
#' Cross-validates the model's own settings on its training rows and stores
#' what the held-out rows show about the model's errors and about its
#' reliability statistics, so that [predict.korvane()] can give prediction
#' intervals (`interval = "prediction"`) and outlier flags whose rates hold
#' on new samples like the training rows.
#'
#' **Intervals.** The training rows are split into `folds` folds as in
#' [korvane_tune()]; for every fold a model with the same settings (and a
#' distance space and predictor scaling fitted to the training part alone)
#' predicts the held-out rows with every component count, so that every
#' training row gets a cross-validated residual that no model trained on it
#' has seen. An
#' interval is the model's prediction plus or minus a conformal quantile of
#' those residuals (split-free conformal prediction, in the spirit of CV+ and
#' the jackknife+), normalised per query by a difficulty score. The plain
#' score is the mean absolute residual of the query's
#' `difficulty_neighbors` nearest training rows in the model's distance
#' space (for a training row, its nearest other rows) times its leverage
#' \eqn{\sqrt{1 + T^2 / n_{eff}}}. With at least 40 rows the calibration
#' also fits an adaptive score: a log-linear (quasi-Poisson) regression of
#' the absolute cross-validated residual, fitted on the training rows, on
#' the mean absolute residual of the row's 10 and of its
#' `difficulty_neighbors` nearest rows, its leverage, its mean distance to
#' its 10 nearest
#' rows, its GH and SPE off the global PCA and its scores on the leading
#' principal components of the training predictors (up to 10, one per 50
#' rows). Each training row's score comes from the regression fitted on
#' the other folds, as a query's comes from one that has not seen it, and
#' a query's features are held within the range the training rows span.
#' With at least 300 rows the training rows fall into regions by their
#' adaptive score (its terciles, or its quintiles from 500 rows on), each
#' with its own conformal quantile (Mondrian conformal prediction), so that
#' coverage holds among narrow and among wide intervals alike; a level that
#' a region has too few rows for takes the quantile of all rows.
#'
#' Both scores keep marginal coverage, and where the error level hardly
#' varies across the library the regression only adds noise, so the
#' calibration keeps the plain score unless the adaptive one earns its
#' place on the training rows themselves: its intervals there are
#' narrower on average (each row's half-width at levels 0.9 and 0.95 from
#' the quantile of the other folds' normalised scores, at the calibrated
#' count), or the plain intervals' coverage at 0.9 is uneven across the
#' thirds of the rows by adaptive score (a chi-squared test of
#' homogeneity with p below 0.001), as when the plain score under-covers
#' the hardest rows. The choice is `calibration$difficulty` (`"plain"` or
#' `"adaptive"`), shown by `print()` with the width ratio and the plain
#' intervals' coverage in the easiest and hardest third. With fewer than
#' 40 rows the score is the plain one. With either score chosen, a query
#' beyond the library's edge has its score raised to at least an ordinary
#' row's and multiplied by its distance beyond it, and a query more than 5
#' times as far as the edge gets an infinite interval (see
#' [predict.korvane()]). Queries
#' in a part of the library where the local models predict well get narrow
#' intervals; queries whose neighbours are predicted badly, or that lie off
#' the library, get wide ones. The quantile is the
#' \eqn{\lceil (1 - \alpha)(n + 1) \rceil}-th smallest of the training rows'
#' normalised residuals, so that under exchangeability the interval holds a
#' new response with probability at least `level` (up to the small
#' difference between the fold models and the full model); where that rank
#' exceeds the number of rows the interval is infinite, and [predict()]
#' warns (class `"korvane_infinite_interval"`) with the highest level the
#' rows support, n / (n + 1): 0.95 needs at least 19 rows, 0.99 at least 99.
#'
#' `fitted()` and `residuals()` of a calibrated model are the training rows'
#' cross-validated predictions and residuals (see [fitted.korvane()]).
#'
#' A model that averages over component counts (`ncomp_average` in
#' [korvane()]) is cross-validated with its averaged predictions: its
#' residuals are those of the averaged prediction, stored as a single
#' count, and its intervals are intervals of the averaged prediction. Its
#' flags are calibrated at the largest averaged count, at which its local
#' diagnostics are computed.
#'
#' **Outlier flags.** The native control limits of Hotelling T-squared and
#' SPE come from each query's local training rows, which the local model was
#' fitted to, so they are tight: with many components for the neighbourhood
#' they flag most ordinary samples. The calibration predicts every held-out
#' row with `type = "local"` under its fold model and stores, for each
#' statistic, a factor on its native limit: the same quantile of those
#' rows' ratios (statistic over native limit) for both statistics, at the
#' lowest quantile level, `conf_level` or above, that puts at most the share
#' `1 - conf_level` of the held-out rows beyond either calibrated limit.
#' An ordinary query is so flagged at all (`T2_beyond` or `SPE_beyond`)
#' with probability about `1 - conf_level`, and by each statistic alone with
#' about half to all of it; the level is stored as `level` in each
#' statistic's entry of `calibration$flags`. Where most held-out rows have
#' no native limit (too few effective neighbours for the count), the
#' calibrated limit is instead one threshold on the statistic, its quantile
#' of the held-out rows' values at that level. A query whose own native
#' limit is undefined still gets a decision: its statistic is compared
#' with that calibrated threshold on the statistic itself, which the
#' calibration stores whatever its method. `predict(type = "local")`
#' then adds the calibrated ratios and flags (see [korvane_local]) for the
#' calibrated number of components (the model's `ncomp`) and `conf_level`,
#' and says which decisions used that threshold; `summary()` of the local
#' results counts them. Predicting the training rows themselves puts each
#' row in its own neighbourhood at distance 0, which usually leaves it too
#' few effective neighbours for a native limit: their decisions all use the
#' threshold.
#'
#' The folds run like those of [korvane_tune()]: through \pkg{future.apply}
#' under any [future::plan()] when it is installed, with a progress report
#' ("Calibrating", counting the held-out rows of the folds done) like that
#' of [predict.korvane()], and with results that do not depend on the plan. A model made by
#' [korvane_tune()] is already calibrated from the tuning's own folds.
#'
#' @param object A `"korvane"` model.
#' @param ... Nothing else is accepted: an unknown (or misspelt) argument is
#'   an error rather than a partial match.
#' @param folds Number of folds (a whole number of at least 2; capped at the
#'   number of rows or groups), or a list of row-number vectors, one per
#'   fold, such as [pls::cvsegments()] returns.
#' @param groups Optional vector with one value per training row; rows with
#'   the same value always share a fold (replicates of one sample).
#' @param seed Seed of the random fold assignment, a number in the integer
#'   range as [set.seed()] takes it; the caller's random number state is
#'   left as it was. `NULL` draws from the current state.
#' @param segment_type How rows (or groups, in order of first appearance)
#'   are assigned to folds, as in [korvane_tune()]: `"random"`,
#'   `"consecutive"` or `"interleaved"`.
#' @param conf_level Probability, in (0, 1), that an ordinary query is
#'   flagged by neither calibrated limit (see Outlier flags).
#' @param difficulty_neighbors Number of nearest training rows whose
#'   cross-validated residuals make a query's difficulty score; `NULL`
#'   takes the model's `n_neighbors`, but at most a fifth of the
#'   calibration rows (and at least 10). A neighbourhood of nearly every
#'   row measures nothing local: each row's mean over all the others is
#'   the total less its own residual, which the scores then read back, and
#'   intervals come out far too narrow (on tecator protein, 143 rows with
#'   `n_neighbors = 143`, they covered 54% of new rows at level 0.95). A
#'   count given here is taken as it is (at most the rows minus one).
#' @param progress `TRUE` to show the progress report from the start,
#'   `FALSE` to show none; `NULL` (the default) takes the option
#'   `korvane.progress`, else shows it once the call has run a while, as in
#'   [predict.korvane()].
#' @param threads Threads of the native query loops, shared out among
#'   future workers (see [predict.korvane()]); `NULL` takes the option
#'   `korvane.threads`, else every core this process may use.
#' @return `object` with its `calibration` element set (and printed by
#'   `print()`): the cross-validated residuals, the folds, the normalised
#'   scores, the chosen difficulty score (`difficulty`) and the flag
#'   factors.
#' @seealso [predict.korvane()] for intervals, [korvane_local] for flags.
#' @examples
#' d <- simulate_spectra(n = 330, p = 60, seed = 11)
#' fit <- korvane(d$x[1:300, ], d$y[1:300, ], ncomp = 5, n_neighbors = 60)
#' fit <- korvane_calibrate(fit, folds = 5)
#' fit
#' predict(fit, d$x[301:305, ], interval = "prediction", level = 0.9)
#' @export
korvane_calibrate <- function(object, ..., folds = 10, groups = NULL,
                              seed = 1, conf_level = 0.95,
                              difficulty_neighbors = NULL, progress = NULL,
                              threads = NULL,
                              segment_type = c("random", "consecutive",
                                               "interleaved")) {
  check_dots(dot_names(...), names(formals(korvane_calibrate)))
  check_required(missing(object), "object", "a korvane model")
  check_model(object)
  conf_level <- check_fraction(conf_level, "conf_level", lower_open = TRUE)
  if (!is.null(difficulty_neighbors))
    difficulty_neighbors <- check_count(difficulty_neighbors,
                                        "difficulty_neighbors")
  progress <- progress_mode(progress)
  threads <- thread_count(threads)
  n <- nrow(object$x)
  segment_type <- check_choice(segment_type, fold_types, "segment_type")
  fold_of <- assign_folds(n, folds, groups, seed, segment_type)
  n_folds <- max(fold_of)
  smallest_train <- n - max(tabulate(fold_of, n_folds))
  max_comp <- max(1L, min(object$settings$ncomp, smallest_train - 1L))

  space <- model_space_options(object)
  directions <- new.env(parent = emptyenv())
  coordinates <- lapply(seq_len(n_folds), function(v)
    fold_coordinates(object$x, fold_of != v, fold_of == v, space,
                     object$y, directions = directions))
  results <- apply_chunks(as.list(seq_len(n_folds)), calibrate_task,
                          progress, x = unname(object$x),
                          y = unname(object$y), fold_of = fold_of,
                          coordinates = coordinates,
                          settings = object$settings, ncomp = max_comp,
                          conf_level = conf_level, threads = threads,
                          label = "Calibrating",
                          sizes = tabulate(fold_of, n_folds))
  reliability <- fold_reliability(results, fold_of)
  average <- clamp_average(object$settings$ncomp_average, max_comp)
  cv <- array(NA_real_, c(n, ncol(object$y),
                          if (is.null(average)) max_comp else 1L))
  for (v in seq_len(n_folds)) cv[fold_of == v, , ] <- results[[v]]$pred
  object$calibration <- make_calibration(object, cv, reliability,
                                         fold_of, groups, conf_level,
                                         difficulty_neighbors,
                                         local_ncomp = average[2])
  object$calibration$scheme <- fold_scheme(folds, groups, segment_type)
  object
}

# The held-out rows' reliability statistics, assembled from the folds'
# results, one row per held-out row (in row order; the rows of fold 0 were
# never held out); a failed fold stops the calibration with its message.
fold_reliability <- function(results, fold_of) {
  failed <- vapply(results, function(r) !is.na(r$error), logical(1))
  if (any(failed))
    stop_input("the model's settings cannot be cross-validated: fold ",
               which(failed)[1], " failed: ", results[[which(failed)[1]]]$error)
  reliability <- matrix(NA_real_, length(fold_of), length(reliability_names),
                        dimnames = list(NULL, reliability_names))
  for (v in seq_along(results))
    reliability[fold_of == v, ] <- results[[v]]$reliability
  as.data.frame(reliability[held_out(fold_of), , drop = FALSE])
}

# The calibration of a tuned model from the tuning's own folds: its
# cross-validated predictions at the chosen point give the residuals, and
# one local prediction per fold at the chosen count gives the flags.
calibrate_from_tuning <- function(model, cv, fold_of, groups, coordinates,
                                  progress, threads = NULL) {
  ncomp <- model$settings$ncomp
  average <- model$settings$ncomp_average
  results <- apply_chunks(as.list(seq_len(max(fold_of))), calibrate_task,
                          progress, x = unname(model$x), y = unname(model$y),
                          fold_of = fold_of, coordinates = coordinates,
                          settings = model$settings, ncomp = ncomp,
                          conf_level = 0.95, with_predictions = FALSE,
                          threads = threads, label = "Calibrating",
                          sizes = tabulate(fold_of, max(fold_of)))
  # An averaging model's cross-validated predictions are its averaged ones,
  # a single count.
  counts <- if (is.null(average)) seq_len(ncomp) else 1L
  make_calibration(model, unname(cv[, , counts, drop = FALSE]),
                   fold_reliability(results, fold_of), fold_of, groups,
                   conf_level = 0.95, difficulty_neighbors = NULL,
                   local_ncomp = average[2])
}

# One fold: the held-out rows' predictions for every count and their local
# diagnostics at the largest, from a model made on the other rows alone.
calibrate_task <- function(fold, x, y, fold_of, coordinates, settings, ncomp,
                           conf_level, with_predictions = TRUE, threads) {
  train <- fold_of != fold
  test <- fold_of == fold
  space <- coordinates[[fold]]
  tryCatch({
    model <- fold_model(x[train, , drop = FALSE], y[train, , drop = FALSE],
                        settings, ncomp, fold_distance(space$distance),
                        isTRUE(space$scale))
    pred <- if (with_predictions)
      stats::predict(model, x[test, , drop = FALSE],
                     ncomp = response_counts(model, ncomp),
                     newdist = space$newdist, progress = FALSE,
                     threads = threads)
    local <- with_blas_threads(1L, predict_korvane(
      model, x[test, , drop = FALSE], ncomp = local_count(model, ncomp),
      type = "local", newdist = space$newdist, conf_level = conf_level,
      chunk_size = NULL, progress = FALSE, interval = "none", level = 0.95,
      threads = threads, no_newdata = FALSE, with_gh = FALSE))
    list(pred = unname(pred),
         reliability = unname(as.matrix(local$reliability[reliability_names])),
         error = NA_character_)
  }, error = function(e) list(error = conditionMessage(e)))
}

# A model with another model's settings on a subset of its rows.
fold_model <- function(x, y, settings, ncomp, distance, scale = FALSE) {
  korvane.default(x, y, ncomp = ncomp, n_neighbors = settings$n_neighbors,
                  kernel_width = settings$kernel_width,
                  sparsity = settings$sparsity, robust = settings$robust,
                  fair_constant = settings$fair_constant,
                  hampel_probs = settings$hampel_probs,
                  max_iter = settings$max_iter, center = settings$center,
                  tol = settings$tol, distance = distance, scale = scale,
                  ncomp_average = clamp_average(settings$ncomp_average,
                                                ncomp),
                  pls_method = model_pls_method(settings),
                  average_weights = model_average_weights(settings))
}

# The distance-space options that remake a model's space on a subset of
# its rows: the same rule (PCA or PLS with the requested number of
# components or its default rule, raw predictors, row correlation or
# cosine) or the user's coordinates split by rows, and the predictor
# scaling, which each subset computes afresh.
model_space_options <- function(object) {
  space <- object$distance
  options <- switch(space$type,
         raw = , correlation = , cosine = list(distance = space$type),
         user = list(distance = space$train),
         pca = list(distance = "pca", pca_ncomp = space$requested_ncomp,
                    pca_scale = space$scale),
         pls = list(distance = "pls", pls_ncomp = space$requested_ncomp))
  options$scale <- !is.null(object$scaling)
  options
}

# Everything predict() needs later, from the cross-validated predictions
# (rows x responses x counts) and the held-out rows' reliability statistics.
# Where some rows were never held out (fold 0, a tuning's bounded
# validation), the calibration is made of the held-out rows alone, listed
# as `rows`: their residuals and scores, and each one's difficulty among
# the other held-out rows, as a query's is measured among them.
# For a model that averages over counts, `cv` holds the averaged
# predictions as its single count and `local_ncomp` is the count of the
# held-out rows' local diagnostics (the largest averaged count).
make_calibration <- function(object, cv, reliability, fold_of, groups,
                             conf_level, difficulty_neighbors,
                             local_ncomp = NULL) {
  average <- object$settings$ncomp_average
  if (!is.null(average))
    average <- c(min(average[1], local_ncomp), local_ncomp)
  rows <- if (!all(held_out(fold_of))) which(held_out(fold_of))
  observed <- object$y
  if (!is.null(rows)) {
    cv <- cv[rows, , , drop = FALSE]
    observed <- observed[rows, , drop = FALSE]
  }
  residuals <- cv - as.vector(observed)
  if (is.null(difficulty_neighbors))
    difficulty_neighbors <- default_difficulty_neighbors(
      object$settings$n_neighbors, dim(residuals)[1])
  coordinates <- calibration_coordinates(object, rows)
  neighbours <- nearest_rows(coordinates, coordinates, difficulty_neighbors,
                             exclude_self = TRUE)
  difficulty <- neighbour_difficulty(residuals, neighbours,
                                     leverage_factor(reliability))
  floor <- difficulty_floor(difficulty)
  difficulty <- sweep_floor(difficulty, floor)
  scores <- abs(residuals) / difficulty
  held_folds <- if (is.null(rows)) fold_of else fold_of[rows]
  adaptive <- if (nrow(residuals) >= adaptive_min_rows)
    fit_adaptive(object, residuals, neighbours, reliability, held_folds, rows)
  choice <- NULL
  if (!is.null(adaptive)) {
    # The plain score keeps the widening beyond the library's edge.
    shifted <- widen_beyond(difficulty, adaptive$shift, floor)
    choice <- choose_difficulty(shifted, adaptive, residuals, held_folds)
    adaptive$plain_scores <- abs(residuals) / shifted
    adaptive$width_ratio <- choice$width_ratio
    adaptive$plain_coverage <- choice$plain_coverage
    adaptive$shift <- adaptive$difficulty <- NULL
  }
  dimnames(residuals) <- dimnames(scores) <-
    list(rownames(object$x)[if (is.null(rows)) TRUE else rows],
         colnames(object$y),
         if (is.null(average)) paste(seq_len(dim(cv)[3]), "comps")
         else average_label(average))
  if (!is.null(adaptive))
    dimnames(adaptive$scores) <- dimnames(adaptive$plain_scores) <-
      dimnames(scores)
  calibration <- list(
       residuals = residuals, scores = scores, adaptive = adaptive,
       difficulty = if (is.null(choice)) "plain" else choice$kind,
       folds = fold_of, groups = groups,
       ncomp = if (is.null(average)) dim(cv)[3] else local_ncomp,
       average = average,
       difficulty_neighbors = ncol(neighbours), difficulty_floor = floor,
       conf_level = conf_level, reliability = reliability,
       flags = joint_flag_limits(reliability, conf_level))
  calibration$rows <- rows
  calibration
}

# The difficulty neighbourhood by default: the model's neighbour count, but
# at most a share of the calibration rows (and never fewer than the sharp
# view's). A neighbourhood of nearly every other row tells the rows apart
# by nothing but the row left out: a row's mean over all the others is the
# total less its own residual, so the smooth view of a large residual is
# small, and the regression learns to read each row's own residual from
# it. Queries, whose neighbourhood is then every row, get no such signal:
# on tecator protein (143 calibration rows, k = 143) the adaptive score's
# intervals covered 54% of new rows at 0.95; the plain score, whose bias
# runs the other way, covered 99% at k = 128.
difficulty_share <- 0.2

default_difficulty_neighbors <- function(n_neighbors, n_rows)
  min(n_neighbors, max(near_count, floor(difficulty_share * n_rows)))

# How a statistic's calibrated limit is made: normally the native limit
# times the factor that puts the share 1 - conf_level of the held-out rows'
# ratios beyond it, so that the limit keeps following each neighbourhood's
# own scale. Where most held-out rows have no native limit (too few
# effective neighbours for the count), the ratios say too little, and the
# limit is one threshold on the statistic itself, placed the same way.
#
# A ratio calibration also carries that threshold on the statistic, for
# the queries whose own native limit is undefined, so that they get a
# decision too. It is placed by all held-out rows: placed by the held-out
# rows without a native limit alone, it flagged new queries without one no
# closer to the share 1 - conf_level (on simulated libraries of 700 rows
# with 130 to 260 such queries among 1000).
flag_limit <- function(value, limit, conf_level) {
  ratios <- value / limit
  threshold <- conf_quantile(value, conf_level)
  if (mean(is.finite(ratios)) >= 0.5)
    return(list(method = "ratio", factor = conf_quantile(ratios, conf_level),
                threshold = threshold, level = conf_level))
  list(method = "value", threshold = threshold, level = conf_level)
}

# Both statistics' limits, placed together: each by flag_limit() at one
# quantile level of the held-out rows, the lowest level (from conf_level
# up) at which the held-out rows beyond either limit are at most the share
# 1 - conf_level, so that a query is flagged at all with that probability.
# Placed each at conf_level, the two limits together flagged 8.5 to 10.5%
# of ordinary queries at conf_level 0.95; a single flag alone now falls on
# between about half that share and that share. The share falls as the
# level rises, and bisection finds the level to within 1e-9.
joint_flag_limits <- function(reliability, conf_level) {
  limits_at <- function(level)
    list(T2 = flag_limit(reliability$T2, reliability$T2_limit, level),
         SPE = flag_limit(reliability$SPE, reliability$SPE_limit, level))
  flagged_share <- function(flags) {
    beyond <- function(stat) {
      ratio <- flag_ratio(reliability[[stat]],
                          reliability[[paste0(stat, "_limit")]], flags[[stat]])
      !is.na(ratio) & ratio > 1
    }
    mean(beyond("T2") | beyond("SPE"))
  }
  target <- 1 - conf_level
  low <- conf_level
  if (flagged_share(limits_at(low)) <= target) return(limits_at(low))
  high <- 1
  while (high - low > 1e-9) {
    middle <- (low + high) / 2
    if (flagged_share(limits_at(middle)) <= target) high <- middle
    else low <- middle
  }
  limits_at(high)
}

# The smallest value with at most the share 1 - conf_level of the finite
# values above it. Values that are undefined say nothing and are left out.
conf_quantile <- function(values, conf_level) {
  values <- sort(values[is.finite(values)])
  if (length(values) == 0) return(NA_real_)
  values[min(length(values), ceiling(conf_level * length(values)))]
}
