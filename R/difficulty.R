# The adaptive difficulty score of the prediction intervals.
#
# The neighbours' mean absolute cross-validated residual alone adapts too
# little: on a simulation whose noise is 8x larger in one half of the
# library, the median interval came out under 2x wider there while the 95%
# absolute errors were 3.6 to 5x larger, and the halves' coverage 0.997
# and 0.89. So the score is a model of the absolute cross-validated
# residual on local features, fitted on the calibration rows: a log-linear
# (quasi-Poisson) regression of |residual| on the logs of
#   - the mean |residual| of the nearest few and of all the difficulty
#     neighbours (a sharp and a smooth view of the local error level),
#   - the leverage factor sqrt(1 + T2 / effective neighbours),
#   - the mean distance to the nearest few neighbours,
#   - the global extrapolation scores GH and SPE (residual off the global
#     PCA).
# Each calibration row's score comes from the regression fitted on the
# other folds' rows, so that it is computed as a query's is, from a model
# that has not seen its residual. Queries' features are held within the
# range the calibration rows spanned, so that the regression never
# extrapolates; a query beyond the library is widened instead by an
# explicit rule (see shift_factor()).
#
# On top of the regression the conformal quantile is taken per region of
# the difficulty (thirds, fifths from 500 calibration rows: Mondrian
# regions, see regional_half()), which evened the halves' coverage on the
# heteroscedastic simulations further than the regression alone. A
# localised quantile, each query's from the normalised scores of its 30,
# 50 or 100 nearest calibration rows (at the conformal rank, or at the
# level that covers 95% of the calibration rows by their own neighbours),
# was tried on six of those simulations: it raised the noisy half's
# coverage from 89.1-95.1% to 91.7-97.0% but the quiet half's from
# 94.8-97.8% to 97.1-99.1%, with intervals 13 to 41% wider on average, so
# the regions stay. Where the error level hardly varies, the calibration
# keeps the plain score instead (see choose_difficulty()).

# Neighbours whose residuals make the sharp view and whose distances make
# the distance feature.
near_count <- 10L

# Fewest calibration rows for the regression: below this, the plain
# neighbour score (too few rows to fit six coefficients across folds).
adaptive_min_rows <- 40L

# The features of rows given their difficulty neighbours (index matrix,
# nearest first), the neighbours' mean distance, leverage and global
# extrapolation scores: a list of the shared columns (rows x 4) and the
# residual columns (rows x 2 x responses x counts).
difficulty_features <- function(residuals, neighbours, distance, leverage,
                                extrapolation) {
  near <- seq_len(min(near_count, ncol(neighbours)))
  tiny <- .Machine$double.xmin
  shared <- cbind(leverage = log(leverage),
                  distance = log(distance + tiny),
                  GH = log(pmax(extrapolation$GH, 0) + tiny),
                  SPE = log(pmax(extrapolation$SPE, 0) + tiny))
  if (!is.null(extrapolation$location))
    shared <- cbind(shared, extrapolation$location)
  shared[!is.finite(shared)] <- 0
  means <- neighbour_mean_residual(residuals, neighbours,
                                   c(length(near), ncol(neighbours)))
  list(shared = shared, sharp = log(means[[1]] + tiny),
       smooth = log(means[[2]] + tiny))
}

# The mean absolute residual of each row's first counts[k] neighbours
# (index matrix, nearest first), per response and count: for each count,
# rows x responses x counts (the array alone for a single count). Summed in
# neighbour order by the native helper, the shorter counts' sums on the
# way to the longer's: in R, a gather of rows x responses x counts per
# neighbour made up a fifth of an interval prediction's cost.
neighbour_mean_residual <- function(residuals, neighbours, counts) {
  dims <- dim(residuals)
  means <- .Call(`_korvane_neighbour_means_cpp`,
                 matrix(abs(residuals), dims[1]), neighbours,
                 as.double(counts))
  shape <- c(nrow(neighbours), dims[2], dims[3])
  if (length(counts) == 1) return(array(means, shape))
  lapply(seq_along(counts), function(k) array(means[, , k], shape))
}

# The design matrix of response j and count a.
difficulty_design <- function(features, j, a) {
  cbind(intercept = rep(1, nrow(features$shared)), features$shared,
        sharp = features$sharp[, j, a],
        smooth = features$smooth[, j, a])
}

# Coefficients of the regression of |residual| on a design, or NULL when
# it does not fit.
difficulty_coefficients <- function(design, absolute) {
  fit <- tryCatch(suppressWarnings(stats::glm.fit(
    design, absolute, family = stats::quasipoisson(),
    control = stats::glm.control(maxit = 50))),
    error = function(e) NULL)
  if (is.null(fit) || !fit$converged) return(NULL)
  b <- fit$coefficients
  b[is.na(b)] <- 0
  b
}

# The coefficients that give the plain score: the smooth view times the
# leverage factor, for a regression that does not fit.
plain_coefficients <- function(design) {
  b <- stats::setNames(numeric(ncol(design)), colnames(design))
  b[c("leverage", "smooth")] <- 1
  b
}

# Everything the queries' adaptive difficulty needs, and the calibration
# rows' own difficulty (out of fold) and normalised scores. `residuals` is
# rows x responses x counts of the calibration's rows: every training row,
# or the held-out ones (`rows`), whose folds `fold_of` gives. The location
# basis is the whole library's.
fit_adaptive <- function(object, residuals, neighbours, reliability,
                         fold_of, rows = NULL) {
  coords <- calibration_coordinates(object, rows)
  space <- gh_space(object)
  x_library <- model_predictors(object)
  x_model <- if (is.null(rows)) x_library
             else x_library[rows, , drop = FALSE]
  extrapolation <- library_distance(space, x_model)
  basis <- location_basis(x_library)
  extrapolation$location <- location_scores(basis, x_model)
  distance <- neighbour_distance(coords, coords, neighbours)
  features <- difficulty_features(residuals, neighbours, distance,
                                  leverage_factor(reliability), extrapolation)
  limits <- shift_limits(distance, extrapolation)
  shift <- shift_factor(distance, extrapolation, limits)
  dims <- dim(residuals)
  difficulty <- array(NA_real_, dims)
  coefficients <- array(NA_real_, c(ncol(features$shared) + 3L, dims[2], dims[3]))
  for (j in seq_len(dims[2])) for (a in seq_len(dims[3])) {
    design <- difficulty_design(features, j, a)
    absolute <- abs(residuals[, j, a])
    b <- difficulty_coefficients(design, absolute)
    if (is.null(b)) b <- plain_coefficients(design)
    coefficients[, j, a] <- b
    for (v in unique(fold_of)) {
      out <- fold_of == v
      bv <- difficulty_coefficients(design[!out, , drop = FALSE],
                                    absolute[!out])
      if (is.null(bv)) bv <- b
      difficulty[out, j, a] <- exp(design[out, , drop = FALSE] %*% bv)
    }
  }
  dimnames(coefficients) <- list(colnames(difficulty_design(features, 1, 1)),
                                 NULL, NULL)
  floor <- difficulty_floor(difficulty * shift)
  difficulty <- sweep_floor(widen_beyond(difficulty, shift, floor), floor)
  regions <- difficulty_regions(difficulty)
  list(coefficients = coefficients, floor = floor, limits = limits,
       cuts = regions$cuts, region = regions$region, shift = shift,
       difficulty = difficulty,
       ranges = feature_ranges(features),
       # A model measures GH in its own PCA space; any other model's
       # global PCA is kept here, so that intervals do not fit it again on
       # every call (a raw model holds none of its own).
       space = if (object$distance$type != "pca") space, basis = basis,
       scores = abs(residuals) / difficulty)
}

# The smallest and largest value of every feature over the calibration
# rows, per response and count for the residual features.
feature_ranges <- function(features) {
  list(shared = apply(features$shared, 2, range),
       sharp = apply(features$sharp, c(2, 3), range),
       smooth = apply(features$smooth, c(2, 3), range))
}

# The features held within the calibration rows' ranges (feature_ranges()).
clamp_features <- function(features, ranges) {
  for (part in c("shared", "sharp", "smooth"))
    features[[part]] <- clamp_columns(features[[part]], ranges[[part]])
  features
}

# Each column of `values` (rows x the rest of its dimensions) held within
# its own range (`range`: 2 x those dimensions): one pass over the whole
# array, the first row of `range` repeated down each column.
clamp_columns <- function(values, range) {
  bounds <- matrix(range, nrow = 2L)
  rows <- dim(values)[1]
  pmin(pmax(values, rep(bounds[1L, ], each = rows)),
       rep(bounds[2L, ], each = rows))
}

# Where the queries lie relative to the library: their GH and SPE off the
# global PCA and their mean distance to their nearest training rows.
# `x_query` is on the model's predictor scale; the distances run on
# `threads` threads.
query_extent <- function(object, neighbours, d_query, x_query, threads) {
  model <- object$calibration$adaptive
  space <- if (!is.null(model$space)) model$space else gh_space(object)
  list(extrapolation = library_distance(space, x_query),
       distance = neighbour_distance(d_query, calibration_coordinates(object),
                                     neighbours, threads))
}

# The queries' difficulty at count `a` (queries x responses x 1) under an
# adaptive calibration: the regression on their clamped features, times
# their shift factor, at least the calibration's floor. Only the count
# asked for is computed: the features of all counts cost a prediction's
# intervals more than their regression.
adaptive_difficulty <- function(object, neighbours, d_query, x_query,
                                reliability, a, threads) {
  cal <- object$calibration
  model <- cal$adaptive
  extent <- query_extent(object, neighbours, d_query, x_query, threads)
  extrapolation <- extent$extrapolation
  extrapolation$location <- location_scores(model$basis, x_query)
  features <- clamp_features(
    difficulty_features(cal$residuals[, , a, drop = FALSE], neighbours,
                        extent$distance, leverage_factor(reliability),
                        extrapolation),
    count_ranges(model$ranges, a))
  shift <- shift_factor(extent$distance, extrapolation, model$limits)
  responses <- dim(cal$residuals)[2]
  difficulty <- array(NA_real_, c(nrow(neighbours), responses, 1L))
  for (j in seq_len(responses))
    difficulty[, j, 1] <- exp(difficulty_design(features, j, 1) %*%
                                model$coefficients[, j, a])
  floor <- model$floor[, a, drop = FALSE]
  structure(sweep_floor(widen_beyond(difficulty, shift, floor), floor),
            shift = shift)
}

# The feature ranges of count `a` alone, as clamp_features() reads them.
count_ranges <- function(ranges, a) {
  list(shared = ranges$shared, sharp = ranges$sharp[, , a, drop = FALSE],
       smooth = ranges$smooth[, , a, drop = FALSE])
}

# The queries' plain difficulty at count `a` (the neighbours' mean absolute
# residual times the leverage, at least the floor) times their shift
# factor: the score of a calibration that chose the plain one, which still
# widens queries beyond the library.
shifted_plain_difficulty <- function(object, neighbours, d_query, x_query,
                                     reliability, a, threads) {
  cal <- object$calibration
  extent <- query_extent(object, neighbours, d_query, x_query, threads)
  plain <- plain_difficulty(cal, neighbours, reliability, a)
  shift <- shift_factor(extent$distance, extent$extrapolation,
                        cal$adaptive$limits)
  structure(widen_beyond(plain, shift, cal$difficulty_floor[, a, drop = FALSE]),
            shift = shift)
}

# The plain difficulty of queries at count `a` (queries x responses x 1):
# their neighbours' mean absolute residual at that count times their
# leverage, at least the calibration's floor.
plain_difficulty <- function(cal, neighbours, reliability, a) {
  sweep_floor(neighbour_difficulty(cal$residuals[, , a, drop = FALSE],
                                   neighbours, leverage_factor(reliability)),
              cal$difficulty_floor[, a, drop = FALSE])
}

# Which score a calibration's intervals use: "plain" for calibrations
# saved before the adaptive score (or with too few rows for it), else the
# one the calibration chose ("adaptive" for those saved before the
# choice).
difficulty_kind <- function(cal) {
  if (is.null(cal$adaptive)) return("legacy")
  if (identical(cal$difficulty, "plain")) "plain" else "adaptive"
}

# Levels at which the calibration compares the two scores' widths; the
# first also tests the plain score's coverage.
choice_levels <- c(0.9, 0.95)

# Significance below which the plain score's coverage counts as uneven
# across the thirds of the adaptive difficulty.
uneven_p <- 0.001

# The adaptive score fixes coverage where the error level varies across
# the library, but where it hardly varies its regression only adds noise
# to the plain score: on gasoline and NIRsoil its intervals came out about
# 15% wider. Both keep marginal coverage, so the calibration keeps the
# plain one unless
#   - the adaptive one's intervals are narrower on the calibration rows
#     (each row's half-width at the levels above from the quantile of the
#     other folds' normalised scores, by region of difficulty for the
#     adaptive score as a query gets it; mean widths at the calibrated
#     count, their ratio averaged in logs over responses and levels), or
#   - the plain one's coverage is uneven: its rows' misses at the first
#     level differ across the thirds of the adaptive difficulty (a
#     chi-squared test of homogeneity below `uneven_p`). Width alone
#     cannot see this, since the plain score is cheap precisely by
#     under-covering the hard rows: with noise 8x larger in half of a
#     simulated library it covered 98% of the easiest third and 83% of the
#     hardest at 0.9, with 7% narrower intervals than the adaptive score.
# Returns the choice, the adaptive/plain width ratio and the plain score's
# coverage at the first level in the easiest and hardest third, with the
# test's p-value (of the least even response).
choose_difficulty <- function(plain, adaptive, residuals, fold_of) {
  a <- dim(residuals)[3]
  plain_scores <- abs(residuals) / plain
  ratios <- numeric(0)
  uneven <- c(easiest = NA_real_, hardest = NA_real_, p = 1)
  for (j in seq_len(dim(residuals)[2])) for (level in choice_levels) {
    w_plain <- oof_half_widths(plain_scores, plain, fold_of, j, a, level)
    w_adaptive <- oof_half_widths(adaptive$scores, adaptive$difficulty,
                                  fold_of, j, a, level, adaptive)
    ratio <- mean(w_adaptive) / mean(w_plain)
    if (is.finite(ratio) && ratio > 0) ratios <- c(ratios, log(ratio))
    if (level == choice_levels[1]) {
      test <- coverage_evenness(abs(residuals[, j, a]) <= w_plain,
                                adaptive$difficulty[, j, a])
      if (test[["p"]] <= uneven[["p"]]) uneven <- test
    }
  }
  ratio <- if (length(ratios) == 0) Inf else exp(mean(ratios))
  adaptive_wins <- ratio < 1 || uneven[["p"]] < uneven_p
  list(kind = if (adaptive_wins) "adaptive" else "plain",
       width_ratio = ratio, plain_coverage = uneven)
}

# Coverage of rows in the easiest and the hardest third by `difficulty`,
# and the p-value of a chi-squared test that coverage is the same in all
# three thirds (1 when every row or none is covered).
coverage_evenness <- function(covered, difficulty) {
  third <- cut(rank(difficulty, ties.method = "first"), 3, labels = FALSE)
  share <- tapply(covered, third, mean)
  p <- if (all(covered) || !any(covered)) 1
       else suppressWarnings(stats::chisq.test(table(third, covered))$p.value)
  c(easiest = share[[1]], hardest = share[[3]], p = p)
}

# The calibration rows' half-widths at `level` (response j, count a),
# each row's from the quantile of the other folds' scores; with
# `adaptive`, by region of difficulty as regional_half() gives a query's.
oof_half_widths <- function(scores, difficulty, fold_of, j, a, level,
                            adaptive = NULL) {
  width <- numeric(length(fold_of))
  for (v in unique(fold_of)) {
    out <- fold_of == v
    rest <- scores[!out, j, a]
    half <- conformal_half(rest, level)
    if (!is.null(adaptive) && is.finite(half))
      half <- regional_half(
        list(cuts = adaptive$cuts,
             region = adaptive$region[!out, , , drop = FALSE]),
        rest, j, a, level, difficulty[out, j, a], half)
    width[out] <- half * difficulty[out, j, a]
  }
  width
}

# The conformal quantile of normalised scores at `level`: the
# ceiling(level (n + 1))-th smallest, infinite beyond n.
conformal_half <- function(scores, level) {
  rank <- ceiling(level * (length(scores) + 1))
  if (rank > length(scores)) Inf else sort(scores, partial = rank)[rank]
}

# Mean Euclidean distance from each row of `from` to its nearest few
# neighbours (columns of `neighbours`, nearest first) among `train`, on
# `threads` threads (the same numbers on any count).
neighbour_distance <- function(from, train, neighbours, threads = 1L) {
  as.vector(.Call(`_korvane_neighbour_distance_cpp`, as_doubles(from),
                  as_doubles(train), neighbours,
                  as.integer(min(near_count, ncol(neighbours))),
                  as.integer(threads)))
}

as_doubles <- function(x) {
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# GH and SPE of rows (on the model's predictor scale) in the global PCA
# `space`: the squared Mahalanobis distance from the centre within the
# components, over their number, and the squared distance off them. NA
# without a global PCA.
library_distance <- function(space, x) {
  if (is.null(space))
    return(list(GH = rep(NA_real_, nrow(x)), SPE = rep(NA_real_, nrow(x))))
  # One native pass instead of R's sweep(), products and row sums, which
  # cost an interval prediction a twentieth of a plain one: the same
  # products and sums.
  out <- .Call(`_korvane_extrapolation_cpp`, as_doubles(unname(x)),
               as.double(space$center), unname(space$rotation),
               as.double(space$sdev), as.double(space$ncomp))
  list(GH = as.vector(out$GH), SPE = as.vector(out$SPE), scores = out$scores)
}

# The calibration rows' 99th percentiles of the neighbour distance and of
# the global GH and SPE: the edge of the library.
shift_limits <- function(distance, extrapolation) {
  edge <- function(v) {
    v <- v[is.finite(v)]
    if (length(v) == 0) NA_real_ else unname(stats::quantile(v, 0.99))
  }
  c(distance = edge(distance), GH = edge(extrapolation$GH),
    SPE = edge(extrapolation$SPE))
}

# How far beyond the library's edge a row lies, as a factor on its
# difficulty: the largest of its neighbour distance over the edge's and
# the square roots of its GH and SPE over theirs (distances, not squared
# distances), at least 1. Inside the library it is 1; a query twice as far
# from the library as its farthest rows gets an interval twice as wide.
shift_factor <- function(distance, extrapolation, limits) {
  ratio <- function(value, limit) {
    r <- value / limit
    r[!is.finite(r)] <- 1
    r
  }
  pmax(1, ratio(distance, limits[["distance"]]),
       sqrt(ratio(extrapolation$GH, limits[["GH"]])),
       sqrt(ratio(extrapolation$SPE, limits[["SPE"]])))
}

# Difficulty (rows x responses x counts) widened beyond the library's
# edge: a row with a shift factor above 1 has its difficulty raised to at
# least the training rows' median (from the calibration's `floor`,
# responses x counts) before the factor multiplies it. Inside the library
# the regression's reading stands; beyond it the regression only sees
# features held at the edge of their range, where a row with quiet
# neighbours or a coefficient of the wrong sign can read lower than an
# ordinary row: spectra of another set, seven times as far from the
# library as its edge, came out with a median interval 2.4 times an
# ordinary one while their errors were 160 times larger. Calibration rows
# and queries are widened alike, so their normalised scores stay
# comparable.
widen_beyond <- function(difficulty, shift, floor) {
  outside <- which(shift > 1)
  if (length(outside) == 0) return(difficulty * shift)
  ordinary <- ordinary_difficulty(floor)
  for (j in seq_len(dim(difficulty)[2])) for (a in seq_len(dim(difficulty)[3]))
    difficulty[outside, j, a] <- pmax(difficulty[outside, j, a], ordinary[j, a])
  difficulty * shift
}

# A query whose shift factor exceeds this lies so far beyond the library
# that no calibration row speaks for its error: its interval is infinite,
# with a warning. Held-out rows of the real sets (gasoline, yarn, NIRsoil,
# cassav, tecator, default tuning, 5 splits each) reached at most 3.8;
# spectra of another set in the coverage study, 4.2 to 10.7.
far_beyond_factor <- 5

# Where in the library a row lies, for the regression: the leading
# principal components of the training predictors, as many as a fiftieth
# of the rows allows (up to `location_count`). The distance space can be
# too coarse for this (a PCA with the 99% rule kept 5 components of
# spectra made of 6 bands and a baseline, blurring the band that decided
# the noise), so the basis is its own.
location_count <- 10L

location_basis <- function(x) {
  count <- min(location_count, floor(nrow(x) / 50))
  if (count < 1) return(NULL)
  pca <- fit_pca(x, function(pca) count)
  if (is.null(pca)) return(NULL)
  keep <- seq_len(min(count, pca$rank))
  list(center = pca$center, rotation = pca$rotation[, keep, drop = FALSE],
       sdev = pca$sdev[keep])
}

location_scores <- function(basis, x) {
  if (is.null(basis)) return(NULL)
  scores <- sweep(centred_product(x, basis$center, basis$rotation), 2,
                  basis$sdev, "/")
  colnames(scores) <- paste0("PC", seq_len(ncol(scores)))
  scores
}

# Fewest calibration rows for conformal quantiles by region of difficulty,
# a hundred per region.
regions_min_rows <- 300L

# Regions of difficulty for `n` calibration rows: thirds, or fifths from
# 500 rows on (a hundred rows per region or more). On six heteroscedastic
# simulations (1,500 calibration rows, bench/coverage.sh --reps=6) fifths
# raised the noisy/quiet width ratio from 0.61-0.79 to 0.77-0.96 of the
# error-quantile ratio, with the halves' coverage about as even (noisy
# 89.2-95.3 against 91.0-94.6, quiet 95.1-97.7 against 95.5-98.3).
region_count <- function(n) if (n >= 500) 5L else 3L

# Regions of the calibration rows by their difficulty (equal shares per
# response and count, region_count() of them), each with its own
# conformal quantile (Mondrian conformal prediction): a regression of the
# error level is never exact, and a query of the hardest region then gets
# the quantile of that region's own normalised residuals, so that coverage
# holds within each region of the widths, not only over all of them. NULL
# cuts with too few rows.
difficulty_regions <- function(difficulty) {
  dims <- dim(difficulty)
  if (dims[1] < regions_min_rows) return(list(cuts = NULL, region = NULL))
  n_regions <- region_count(dims[1])
  cuts <- apply(difficulty, c(2, 3), stats::quantile,
                seq_len(n_regions - 1) / n_regions, names = FALSE)
  region <- array(0L, dims)
  for (j in seq_len(dims[2])) for (a in seq_len(dims[3]))
    region[, j, a] <- findInterval(difficulty[, j, a], cuts[, j, a]) + 1L
  list(cuts = cuts, region = region)
}

# The conformal half-width factor of queries with difficulty `difficulty`
# (response j, count a): the quantile of the normalised scores of the
# calibration rows in the query's region of difficulty, or `pooled`, the
# quantile of all rows, when the calibration has no regions or a region
# has too few rows for the level.
regional_half <- function(adaptive, scores, j, a, level, difficulty, pooled) {
  if (is.null(adaptive$cuts)) return(pooled)
  region <- adaptive$region[, j, a]
  n_regions <- dim(adaptive$cuts)[1] + 1L
  halves <- vapply(seq_len(n_regions), function(r) {
    s <- scores[region == r]
    rank <- ceiling(level * (length(s) + 1))
    if (rank > length(s)) NA_real_ else sort(s, partial = rank)[rank]
  }, numeric(1))
  if (anyNA(halves)) return(pooled)
  halves[findInterval(difficulty, adaptive$cuts[, j, a]) + 1L]
}
