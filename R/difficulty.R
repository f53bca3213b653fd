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
# A localised conformal quantile (calibration residuals weighted by the
# query's similarity to their rows) and Mondrian conformal by regions were
# the other candidates; the regression reached the conditional coverage
# targets on the heteroscedastic simulations with one quantile for all
# queries, and needs no per-query sort of the calibration rows.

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
  sharp <- neighbour_difficulty(residuals, neighbours[, near, drop = FALSE], 1)
  smooth <- neighbour_difficulty(residuals, neighbours, 1)
  list(shared = shared, sharp = log(sharp + tiny), smooth = log(smooth + tiny))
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
# rows x responses x counts.
fit_adaptive <- function(object, residuals, neighbours, reliability,
                         fold_of) {
  coords <- training_coordinates(object)
  space <- gh_space(object)
  x_model <- model_predictors(object)
  extrapolation <- library_distance(space, x_model)
  basis <- location_basis(x_model)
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
  difficulty <- difficulty * shift
  floor <- difficulty_floor(difficulty)
  difficulty <- sweep_floor(difficulty, floor)
  regions <- difficulty_regions(difficulty)
  list(coefficients = coefficients, floor = floor, limits = limits,
       cuts = regions$cuts, region = regions$region,
       ranges = feature_ranges(features),
       space = if (object$distance$type == "user") space, basis = basis,
       scores = abs(residuals) / difficulty)
}

# The smallest and largest value of every feature over the calibration
# rows, per response and count for the residual features.
feature_ranges <- function(features) {
  list(shared = apply(features$shared, 2, range),
       sharp = apply(features$sharp, c(2, 3), range),
       smooth = apply(features$smooth, c(2, 3), range))
}

clamp_features <- function(features, ranges) {
  for (f in seq_len(ncol(features$shared)))
    features$shared[, f] <- pmin(pmax(features$shared[, f],
                                      ranges$shared[1, f]),
                                 ranges$shared[2, f])
  for (part in c("sharp", "smooth")) {
    values <- features[[part]]
    for (j in seq_len(dim(values)[2])) for (a in seq_len(dim(values)[3]))
      values[, j, a] <- pmin(pmax(values[, j, a], ranges[[part]][1, j, a]),
                             ranges[[part]][2, j, a])
    features[[part]] <- values
  }
  features
}

# The queries' difficulty (queries x responses x counts) under an adaptive
# calibration: the regression on their clamped features, times their shift
# factor, at least the calibration's floor. `x_query` is on the model's
# predictor scale.
adaptive_difficulty <- function(object, neighbours, d_query, x_query,
                                reliability) {
  cal <- object$calibration
  model <- cal$adaptive
  space <- if (!is.null(model$space)) model$space else gh_space(object)
  extrapolation <- library_distance(space, x_query)
  extrapolation$location <- location_scores(model$basis, x_query)
  distance <- neighbour_distance(d_query, training_coordinates(object),
                                 neighbours)
  features <- clamp_features(
    difficulty_features(cal$residuals, neighbours, distance,
                        leverage_factor(reliability), extrapolation),
    model$ranges)
  shift <- shift_factor(distance, extrapolation, model$limits)
  dims <- dim(cal$residuals)
  difficulty <- array(NA_real_, c(nrow(neighbours), dims[2], dims[3]))
  for (j in seq_len(dims[2])) for (a in seq_len(dims[3]))
    difficulty[, j, a] <- exp(difficulty_design(features, j, a) %*%
                                model$coefficients[, j, a]) * shift
  sweep_floor(difficulty, model$floor)
}

# Mean Euclidean distance from each row of `from` to its nearest few
# neighbours (columns of `neighbours`, nearest first) among `train`.
neighbour_distance <- function(from, train, neighbours) {
  near <- seq_len(min(near_count, ncol(neighbours)))
  total <- numeric(nrow(from))
  for (j in near)
    total <- total + sqrt(rowSums((from - train[neighbours[, j], ,
                                                drop = FALSE])^2))
  total / length(near)
}

# GH and SPE of rows (on the model's predictor scale) in the global PCA
# `space`: the squared Mahalanobis distance from the centre within the
# components, over their number, and the squared distance off them. NA
# without a global PCA.
library_distance <- function(space, x) {
  if (is.null(space))
    return(list(GH = rep(NA_real_, nrow(x)), SPE = rep(NA_real_, nrow(x))))
  centred <- sweep(x, 2, space$center)
  scores <- centred %*% space$rotation
  residual <- centred - tcrossprod(scores, space$rotation)
  std <- sweep(scores, 2, space$sdev, "/")
  list(GH = unname(rowSums(std^2) / space$ncomp),
       SPE = unname(rowSums(residual^2)), scores = unname(std))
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

# Regions of the calibration rows by their difficulty (terciles per
# response and count), each with its own conformal quantile (Mondrian
# conformal prediction): a regression of the error level is never exact,
# and a query of the hardest third then gets the quantile of the hardest
# third's own normalised residuals, so that coverage holds within each
# third of the widths, not only over all of them. NULL cuts with too few
# rows.
difficulty_regions <- function(difficulty) {
  dims <- dim(difficulty)
  if (dims[1] < regions_min_rows) return(list(cuts = NULL, region = NULL))
  cuts <- apply(difficulty, c(2, 3), stats::quantile, c(1, 2) / 3,
                names = FALSE)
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
  halves <- vapply(1:3, function(r) {
    s <- scores[region == r]
    rank <- ceiling(level * (length(s) + 1))
    if (rank > length(s)) NA_real_ else sort(s, partial = rank)[rank]
  }, numeric(1))
  if (anyNA(halves)) return(pooled)
  halves[findInterval(difficulty, adaptive$cuts[, j, a]) + 1L]
}
