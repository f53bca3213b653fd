# The space in which query-to-training distances are measured: the raw
# predictors, the scores of a global PCA of the training predictors
# (optionally scaled to unit variance, which makes Euclidean distance in
# score space a Mahalanobis distance), the unit-variance scores of a global
# PLS model of the responses on the predictors, rows normalised so that
# Euclidean distance is a correlation or cosine dissimilarity, or
# coordinates the user supplies. `x` here is already scaled when the model
# scales its predictors.

distance_types <- c("pca", "raw", "pls", "correlation", "cosine")

build_distance_space <- function(x, distance, pca_ncomp, pca_scale, y = NULL,
                                 pls_ncomp = NULL) {
  # Checked whatever the space, so that a bad value is never silently
  # ignored; a space rebuilt on a fold passes only the options it uses.
  pca_ncomp <- check_space_ncomp(pca_ncomp, "pca_ncomp")
  if (!is.null(pca_scale)) check_flag(pca_scale, "pca_scale")
  if (is.matrix(distance) || is.data.frame(distance)) {
    coords <- as_numeric_matrix(distance, "distance")
    if (nrow(coords) != nrow(x))
      stop_input("`distance` must have one row per training row: x has ",
                 nrow(x), " rows but distance has ", nrow(coords))
    if (ncol(coords) < 1)
      stop_input("`distance` must have at least one column")
    return(list(type = "user", train = unname(coords), r = ncol(coords)))
  }
  if (!is.character(distance) || length(distance) != 1 ||
      !distance %in% distance_types)
    stop_input("`distance` must be \"pca\", \"raw\", \"pls\", ",
               "\"correlation\", \"cosine\" or a numeric matrix with one row ",
               "per training row, not ", describe_value(distance))
  if (distance == "raw")
    return(list(type = "raw", train = NULL, r = ncol(x)))
  if (distance %in% c("correlation", "cosine")) {
    space <- list(type = distance, r = ncol(x))
    space$train <- normalised_rows(x, distance, "x")
    return(space)
  }
  if (distance == "pls")
    return(build_pls_space(x, y, pls_ncomp))

  requested_ncomp <- pca_ncomp
  if (nrow(x) < 2)
    stop_input("`distance = \"pca\"` needs at least two training rows; ",
               "use distance = \"raw\"")
  pca <- fit_pca(x)
  if (is.null(pca))
    stop_input("`distance = \"pca\"` needs training predictors that vary; ",
               "use distance = \"raw\"")
  sdev <- pca$sdev
  rank <- pca$rank
  if (is.null(pca_ncomp)) {
    # Enough components for 99% of the variance: the remaining directions
    # are mostly noise, which unit-variance scaling would otherwise inflate.
    explained <- cumsum(sdev^2) / sum(sdev^2)
    pca_ncomp <- which(explained >= 0.99 - 1e-12)[1]
  } else if (identical(pca_ncomp, "nn")) {
    candidates <- seq_len(min(nn_max_ncomp, rank))
    scores <- sweep(x, 2, pca$center) %*% pca$rotation[, candidates,
                                                       drop = FALSE]
    if (pca_scale) scores <- sweep(scores, 2, sdev[candidates], "/")
    pca_ncomp <- nn_agreement_ncomp(scores, y, "pca_ncomp")
  }
  k <- min(pca_ncomp, rank)
  space <- list(type = "pca", center = pca$center,
                rotation = pca$rotation[, seq_len(k), drop = FALSE],
                sdev = sdev[seq_len(k)], scale = pca_scale, ncomp = k,
                requested_ncomp = requested_ncomp,
                explained = sum(sdev[seq_len(k)]^2) / sum(sdev^2), r = k)
  space$train <- project_to_space(space, x)
  space
}

# Centre, loadings and score standard deviations of a PCA of the rows of
# `x` (all singular directions) and the centred matrix's numerical rank;
# NULL when there are fewer than two rows or the rows do not vary.
fit_pca <- function(x) {
  if (nrow(x) < 2) return(NULL)
  center <- colMeans(x)
  decomposition <- svd(sweep(x, 2, center), nu = 0)
  rank <- sum(decomposition$d > max(decomposition$d) * 1e-10)
  if (rank < 1) return(NULL)
  list(center = center, rotation = decomposition$v, rank = rank,
       sdev = decomposition$d / sqrt(max(nrow(x) - 1, 1)))
}

# NULL (the space's default rule), "nn" (nearest-neighbour agreement in the
# responses) or a whole number of components.
check_space_ncomp <- function(value, name) {
  if (is.null(value) || identical(value, "nn")) return(value)
  if (is.character(value))
    stop_input("`", name, "` must be NULL, \"nn\" or a whole number of at ",
               "least 1, not \"", paste(value, collapse = "\", \""), "\"")
  check_count(value, name)
}

# Largest number of components that the nearest-neighbour agreement rule
# tries.
nn_max_ncomp <- 40L

# The number of score columns (1, 2, ... up to ncol(scores)) whose space
# puts each training row nearest to the row with the most similar
# responses: for every count, each row's nearest other row (Euclidean, in
# the first columns of `scores`; ties to the lower row number) is found,
# and the count with the smallest mean absolute difference between the
# standardised responses of the rows and of their nearest rows wins (ties
# to fewer components). Distances are accumulated column by column over
# blocks of rows, so memory stays bounded.
nn_agreement_ncomp <- function(scores, y, name) {
  if (is.null(y))
    stop_input("`", name, " = \"nn\"` needs the training responses")
  n <- nrow(scores)
  if (n < 3)
    stop_input("`", name, " = \"nn\"` needs at least three training rows")
  agreement <- nn_agreement(scores, y)
  which.min(agreement)
}

# The mean absolute difference of the standardised responses between every
# training row and its nearest other row, per number of score columns.
nn_agreement <- function(scores, y) {
  n <- nrow(scores)
  y <- as.matrix(y)
  spread <- apply(y, 2, stats::sd)
  spread[!(spread > 0)] <- 1
  y <- sweep(y, 2, spread, "/")
  counts <- ncol(scores)
  total <- numeric(counts)
  block <- max(1L, as.integer(4e6 %/% n))
  for (start in seq(1L, n, by = block)) {
    rows <- seq.int(start, min(n, start + block - 1L))
    d2 <- matrix(0, length(rows), n)
    self <- cbind(seq_along(rows), rows)
    for (a in seq_len(counts)) {
      d2 <- d2 + outer(scores[rows, a], scores[, a], "-")^2
      masked <- d2
      masked[self] <- Inf
      nearest <- max.col(-masked, ties.method = "first")
      total[a] <- total[a] +
        sum(abs(y[rows, , drop = FALSE] - y[nearest, , drop = FALSE]))
    }
  }
  total / (n * ncol(y))
}

# Rows centred on their own mean (correlation) or left as they are
# (cosine), then scaled to unit length: the squared Euclidean distance
# between two such rows is 2 (1 - r), with r their Pearson correlation or
# their cosine similarity.
normalised_rows <- function(x, type, what) {
  if (type == "correlation") x <- x - rowMeans(x)
  length <- sqrt(rowSums(x^2))
  bad <- !(length > 0)
  if (any(bad))
    stop_input("`distance = \"", type, "\"` needs rows of `", what, "` ",
               if (type == "correlation") "that vary" else "that are not all zero",
               ": row", if (sum(bad) > 1) "s", " ",
               paste(utils::head(which(bad), 5), collapse = ", "),
               if (sum(bad) > 5) ", ...", " ",
               if (sum(bad) > 1) "do" else "does", " not")
  unname(x / length)
}

# Unit-variance scores of a global PLS model of the (centred) responses on
# the (centred) predictors: the scores' projection matrix
# R = W (P'W)^-1 turns centred rows into scores, so queries are projected
# with the training model exactly as the training rows are.
build_pls_space <- function(x, y, pls_ncomp) {
  pls_ncomp <- check_space_ncomp(pls_ncomp, "pls_ncomp")
  if (is.null(y)) stop_input("`distance = \"pls\"` needs the training responses")
  if (nrow(x) < 3)
    stop_input("`distance = \"pls\"` needs at least three training rows; ",
               "use distance = \"raw\"")
  requested <- pls_ncomp
  cap <- if (is.numeric(pls_ncomp)) pls_ncomp else nn_max_ncomp
  model <- global_pls(x, y, min(cap, nrow(x) - 2L, ncol(x)))
  if (is.null(model))
    stop_input("`distance = \"pls\"` needs training predictors that vary ",
               "together with the responses; use distance = \"raw\"")
  if (!is.numeric(pls_ncomp)) {
    scores <- sweep(model$scores, 2, model$sdev, "/")
    pls_ncomp <- nn_agreement_ncomp(scores, y, "pls_ncomp")
  }
  k <- min(pls_ncomp, ncol(model$projection))
  space <- list(type = "pls", center = model$center,
                rotation = model$projection[, seq_len(k), drop = FALSE],
                sdev = model$sdev[seq_len(k)], scale = TRUE, ncomp = k,
                requested_ncomp = requested, r = k)
  space$train <- project_to_space(space, x)
  space
}

# A global PLS regression of y on x (both centred) by the kernel form of
# NIPALS: each weight vector is the dominant direction of X'Y for the
# deflated X (for one response, X'y itself), the scores t = X w, and X and
# Y are deflated by t. Stops early when the deflated predictors or their
# covariance with the responses vanish. NULL without any component.
global_pls <- function(x, y, ncomp) {
  center <- colMeans(x)
  xr <- sweep(x, 2, center)
  yr <- sweep(as.matrix(y), 2, colMeans(as.matrix(y)))
  p <- ncol(x)
  weights <- loadings <- matrix(0, p, 0)
  size <- sqrt(sum(xr^2))
  for (a in seq_len(max(0L, ncomp))) {
    cross <- crossprod(xr, yr)
    direction <- if (ncol(yr) == 1) cross[, 1] else
      drop(cross %*% eigen(crossprod(cross), symmetric = TRUE)$vectors[, 1])
    norm <- sqrt(sum(direction^2))
    if (!(norm > 1e-10 * size * max(sqrt(sum(yr^2)), 1e-300))) break
    direction <- direction / norm
    score <- drop(xr %*% direction)
    ss <- sum(score^2)
    if (!(ss > (1e-10 * size)^2)) break
    loading <- drop(crossprod(xr, score)) / ss
    xr <- xr - score %o% loading
    yr <- yr - score %o% (drop(crossprod(yr, score)) / ss)
    weights <- cbind(weights, direction)
    loadings <- cbind(loadings, loading)
  }
  if (ncol(weights) == 0) return(NULL)
  projection <- weights %*% solve(crossprod(loadings, weights))
  dimnames(projection) <- NULL
  scores <- sweep(x, 2, center) %*% projection
  list(center = center, projection = projection, scores = scores,
       sdev = sqrt(colSums(scores^2) / (nrow(x) - 1)))
}

# Coordinates of new rows in a PCA (or PLS) space: centred with the
# training means, rotated onto the training loadings (or PLS projection),
# and scaled like the training scores.
project_to_space <- function(space, x) {
  scores <- sweep(x, 2, space$center) %*% space$rotation
  if (space$scale) scores <- sweep(scores, 2, space$sdev, "/")
  unname(scores)
}

# Predictors as the native routines see them: divided by the training
# standard deviations when the model scales its predictors.
scale_predictors <- function(x, scaling) {
  if (is.null(scaling)) x else sweep(x, 2, scaling, "/")
}

# The training standard deviation of every predictor column; a column
# without variation (or a single training row) keeps the divisor 1, so it
# stays as it is.
predictor_scaling <- function(x) {
  spread <- if (nrow(x) > 1) apply(x, 2, stats::sd) else rep(0, ncol(x))
  names(spread) <- colnames(x)
  spread[!(spread > 0) | !is.finite(spread)] <- 1
  spread
}

model_predictors <- function(object, x = object$x)
  scale_predictors(x, object$scaling)

# The raw space keeps no copy of the training predictors: they are the
# coordinates (scaled when the model scales its predictors). The native
# routines ignore dimnames, so nothing is unnamed on the way in either.
training_coordinates <- function(object) {
  if (object$distance$type == "raw") model_predictors(object)
  else object$distance$train
}

# `x_query` is on the model's predictor scale (scaled when it scales).
query_coordinates <- function(space, x_query, newdist) {
  switch(space$type,
    raw = x_query,
    pca = , pls = project_to_space(space, x_query),
    correlation = , cosine = normalised_rows(x_query, space$type, "newdata"),
    user = {
      if (is.null(newdist))
        stop_input("`newdist` is required: the model measures distances in ",
                   "coordinates supplied by the user")
      coords <- as_numeric_matrix(newdist, "newdist")
      if (nrow(coords) != nrow(x_query) || ncol(coords) != space$r)
        stop_input("`newdist` must be ", nrow(x_query), " x ", space$r,
                   " (one row per query, the training coordinates' columns), ",
                   "not ", nrow(coords), " x ", ncol(coords))
      unname(coords)
    })
}

describe_distance_space <- function(space) {
  by_rule <- identical(space$requested_ncomp, "nn") ||
    (space$type == "pls" && is.null(space$requested_ncomp))
  rule <- if (by_rule) ", count by nearest-neighbour agreement" else ""
  switch(space$type,
    raw = sprintf("raw predictors (%s)", count_text(space$r, "column")),
    user = sprintf("user-supplied coordinates (%s)",
                   count_text(space$r, "column")),
    correlation = "1 - Pearson correlation between rows (as 2 (1 - r))",
    cosine = "1 - cosine similarity between rows (as 2 (1 - cos))",
    pls = sprintf("unit-variance scores of a global PLS model, %s%s",
                  count_text(space$ncomp, "component"), rule),
    pca = sprintf("%s of a global PCA, %s (%.1f%% of the variance)%s",
                  if (space$scale) "unit-variance scores" else "scores",
                  count_text(space$ncomp, "component"),
                  100 * space$explained, rule))
}

# The global PCA behind the GH extrapolation score: the distance space when
# it is a PCA, otherwise the model's stored PCA of its (scaled) training
# predictors with the 99% rule, or for user coordinates one made now. NULL
# when the training predictors admit none.
gh_space <- function(object) {
  if (object$distance$type == "pca") return(object$distance)
  if (!is.null(object$global_pca)) return(object$global_pca)
  global_pca_space(model_predictors(object))
}

global_pca_space <- function(x) {
  pca <- fit_pca(x)
  if (is.null(pca)) return(NULL)
  explained <- cumsum(pca$sdev^2) / sum(pca$sdev^2)
  k <- min(which(explained >= 0.99 - 1e-12)[1], pca$rank)
  list(center = pca$center, rotation = pca$rotation[, seq_len(k), drop = FALSE],
       sdev = pca$sdev[seq_len(k)], ncomp = k)
}

# GH: each query's squared Mahalanobis distance from the training centre in
# the global PCA score space, divided by the number of components, so that
# the training rows average (n - 1) / n; above 3 counts as extrapolation.
# `x_query` is on the model's predictor scale. NA without a global PCA.
global_h <- function(object, x_query) {
  space <- gh_space(object)
  if (is.null(space)) return(rep(NA_real_, nrow(x_query)))
  scores <- sweep(x_query, 2, space$center) %*% space$rotation
  scores <- sweep(scores, 2, space$sdev, "/")
  unname(rowSums(scores^2) / space$ncomp)
}
