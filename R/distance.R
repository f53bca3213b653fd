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
                                 pls_ncomp = NULL,
                                 crossprod_of = native_crossprod) {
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
  if (distance %in% c("correlation", "cosine"))
    return(row_direction_space(distance, normalised_rows(x, distance, "x")))
  if (distance == "pls")
    return(build_pls_space(x, y, pls_ncomp, crossprod_of))

  requested_ncomp <- pca_ncomp
  if (n_rows(x) < 2)
    stop_input("`distance = \"pca\"` needs at least two training rows; ",
               "use distance = \"raw\"")
  # Components the space uses, before the cap at the rank.
  wanted <- function(pca) {
    if (is.null(pca_ncomp)) ncomp_for_99(pca)
    else if (identical(pca_ncomp, "nn")) nn_max_ncomp
    else pca_ncomp
  }
  pca <- fit_pca(x, wanted, crossprod_of)
  if (is.null(pca))
    stop_input("`distance = \"pca\"` needs training predictors that vary; ",
               "use distance = \"raw\"")
  sdev <- pca$sdev
  k <- min(wanted(pca), pca$rank)
  if (identical(pca_ncomp, "nn")) {
    # Only the rows the rule judges are projected onto every candidate
    # count: at 100,000 rows the others' 40 scores would cost more than the
    # rule itself.
    candidates <- seq_len(k)
    judged <- nn_judged_rows(n_rows(x))
    some <- length(judged) < n_rows(x)
    scores <- centred_product(if (some) subset_rows(x, judged) else x,
                              pca$center,
                              pca$rotation[, candidates, drop = FALSE])
    if (some && !is.null(y)) y <- as.matrix(y)[judged, , drop = FALSE]
    if (pca_scale) scores <- sweep(scores, 2, sdev[candidates], "/")
    k <- nn_agreement_ncomp(scores, y, "pca_ncomp")
  }
  space <- list(type = "pca", center = pca$center,
                rotation = pca$rotation[, seq_len(k), drop = FALSE],
                sdev = sdev[seq_len(k)], scale = pca_scale, ncomp = k,
                requested_ncomp = requested_ncomp,
                explained = sum(sdev[seq_len(k)]^2) / pca$total, r = k)
  space$train <- project_to_space(space, x)
  space
}

# The fewest components that explain 99% of the variance (of the total,
# the trace of the covariance, so that the directions not computed count
# too): the remaining directions are mostly noise, which unit-variance
# scaling would otherwise inflate.
ncomp_for_99 <- function(pca) {
  explained <- cumsum(pca$sdev^2) / pca$total
  k <- which(explained >= 0.99 - 1e-12)[1]
  if (is.na(k)) Inf else min(k, pca$rank)
}

# Centre, loadings and score standard deviations of the leading principal
# components of the rows of `x`, the total variance (`total`) and the
# centred matrix's numerical rank (`rank`); NULL when there are fewer than
# two rows or the rows do not vary. `needed(pca)` says how many components
# the caller uses (Inf when the components given do not settle it).
#
# With at least as many rows as columns the loadings are the eigenvectors
# of the p x p cross-product of the centred rows: one pass over `x` and a
# p x p eigen decomposition, where a singular value decomposition of the
# n x p matrix costs several times more (0.4 s against 4.9 s of CPU at
# n = 20,000, p = 700; truncated decompositions by Lanczos iterations are
# fast for a handful of components but slower than the cross-product for
# 40, and the count of the 99% rule is not known before). Squaring the
# singular values loses the small ones, so only the eigenvalues above
# `resolved_share` of the total are taken as resolved; the numerical rank
# is then at least their number. When the caller needs more components
# than that (rank-deficient data, an explicit count beyond the resolved
# directions), or with fewer rows than columns, the singular value
# decomposition decides, with the rank from the singular values as before.
# `crossprod_of(x)` gives the uncentred cross-product X'X: a caller that
# already holds it (or can have it cheaper, see space_store()) passes its
# own, called only when the cross-product is used.
fit_pca <- function(x, needed, crossprod_of = native_crossprod) {
  if (n_rows(x) < 2) return(NULL)
  center <- column_means(x)
  if (n_rows(x) >= n_cols(x)) {
    pca <- pca_from_crossprod(x, center, crossprod_of)
    if (!is.null(pca) && needed(pca) <= pca$rank) return(pca)
  }
  decomposition <- svd(sweep(rows_matrix(x), 2, center), nu = 0)
  rank <- sum(decomposition$d > max(decomposition$d) * 1e-10)
  if (rank < 1) return(NULL)
  sdev <- decomposition$d / sqrt(max(n_rows(x) - 1, 1))
  list(center = center, rotation = decomposition$v, rank = rank,
       sdev = sdev, total = sum(sdev^2))
}

# Share of the total variance above which an eigenvalue of the
# cross-product counts as resolved: the cross-product's rounding (a few
# times 1e-16 of the uncentred sums of squares, which are at most 1e3
# times the total, see centred_crossprod()) stays over three orders of
# magnitude below it, while the noise directions of spectra (near 1e-7 of
# the total) remain resolved.
resolved_share <- 1e-9

# The principal components resolved by the eigen decomposition of the
# centred cross-product (`rank` is their number, a lower bound of the
# numerical rank); NULL when none is.
pca_from_crossprod <- function(x, center, crossprod_of = native_crossprod) {
  cross <- centred_crossprod(x, center, crossprod_of)
  total <- sum(diag(cross))
  if (!(total > 0)) return(NULL)
  decomposition <- eigen(cross, symmetric = TRUE)
  values <- decomposition$values
  resolved <- sum(values > resolved_share * total)
  if (resolved < 1) return(NULL)
  keep <- seq_len(resolved)
  scale <- max(n_rows(x) - 1, 1)
  list(center = center, rotation = decomposition$vectors[, keep, drop = FALSE],
       rank = resolved, sdev = sqrt(values[keep] / scale),
       total = total / scale)
}

# Rows centred a block at a time: bounded working memory whatever the
# number of rows.
centring_block_rows <- 4096L

row_blocks <- function(n) {
  starts <- seq.int(1L, n, by = centring_block_rows)
  lapply(starts, function(s) seq.int(s, min(n, s + centring_block_rows - 1L)))
}

centred_rows <- function(x, rows, center)
  x[rows, , drop = FALSE] - rep(center, each = length(rows))

# The cross-product of the centred rows of `x` without a centred copy of
# `x`. X'X - n m m' costs one product but loses to cancellation the digits
# by which the uncentred sums of squares exceed the centred ones: up to
# three are accepted (spectra lose about one; the product then costs half
# of the centring by blocks), beyond that the rows are centred block by
# block. `crossprod_of(x)` gives X'X (see fit_pca()); the blocks are always
# multiplied here.
centred_crossprod <- function(x, center, crossprod_of = native_crossprod) {
  cross <- crossprod_of(x)
  centred <- cross - n_rows(x) * tcrossprod(center)
  if (sum(diag(cross)) <= 1e3 * sum(diag(centred))) return(centred)
  x <- rows_matrix(x)
  cross[] <- 0
  for (rows in row_blocks(nrow(x)))
    cross <- cross + native_crossprod(centred_rows(x, rows, center))
  cross
}

# crossprod(x) by the package's own product kernel, whose speed does not
# depend on the BLAS R was linked with (the reference BLAS takes several
# seconds at n = 20,000, p = 700). Equal to crossprod(x) to rounding, and
# exactly symmetric.
native_crossprod <- function(x) {
  x <- rows_matrix(x)
  cross <- .Call(`_korvane_cross_product_cpp`, x)
  if (!is.null(colnames(x))) dimnames(cross) <- list(colnames(x), colnames(x))
  cross
}

# (x[rows, ] - 1 m') %*% rotation (every row of x when `rows` is NULL): the
# native kernel centres a block of rows at a time into a buffer of its own
# and multiplies it, with no centred or row-selected copy of x (in R the
# copies of blocks cost a 20,000-row tuning more time than its local fits).
centred_product <- function(x, center, rotation, rows = NULL) {
  if (is_training_subset(x)) {
    rows <- x$rows
    x <- x$x
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  .Call(`_korvane_centred_product_cpp`, x,
        if (is.null(rows)) numeric(0) else as.double(rows),
        as.double(center), unname(as.matrix(rotation)))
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
# training row and its nearest other row, per number of score columns. A
# library of more than `nn_max_rows` rows is judged on that many rows
# spread evenly over it (no random draw): the work grows with the square
# of the rows (n^2 distances per count), and at 100,000 rows it would take
# hours, while the count it picks is a property of the space that a few
# thousand rows show as well.
nn_agreement <- function(scores, y) {
  y <- as.matrix(y)
  spread <- apply(y, 2, stats::sd)
  spread[!(spread > 0)] <- 1
  y <- sweep(y, 2, spread, "/")
  rows <- nn_judged_rows(nrow(scores))
  total <- .Call(`_korvane_nn_agreement_cpp`,
                 unname(scores[rows, , drop = FALSE]),
                 unname(y[rows, , drop = FALSE]))
  drop(total) / (length(rows) * ncol(y))
}

# Most rows the nearest-neighbour agreement compares (n^2 distances per
# count: 2,000 rows take about 0.2 s for 40 counts, and 32 MiB).
nn_max_rows <- 2000L

# The rows of n that the agreement judges: all of them, or nn_max_rows
# spread evenly over the library.
nn_judged_rows <- function(n) {
  if (n > nn_max_rows) unique(round(seq(1, n, length.out = nn_max_rows)))
  else seq_len(n)
}

# A correlation or cosine space on its training rows' directions (see
# normalised_rows()).
row_direction_space <- function(type, train)
  list(type = type, r = ncol(train), train = train)

# Rows centred on their own mean (correlation) or left as they are
# (cosine), then scaled to unit length: the squared Euclidean distance
# between two such rows is 2 (1 - r), with r their Pearson correlation or
# their cosine similarity.
normalised_rows <- function(x, type, what) {
  x <- row_directions(x, type)
  length <- attr(x, "length")
  bad <- !(length > 0)
  if (any(bad))
    stop_input("`distance = \"", type, "\"` needs rows of `", what, "` ",
               if (type == "correlation") "that vary" else "that are not all zero",
               ": row", if (sum(bad) > 1) "s", " ",
               first_few(which(bad)), " ",
               if (sum(bad) > 1) "do" else "does", " not")
  unname(x / length)
}

# Rows as the correlation (centred) or cosine (as they are) space sees them,
# with their lengths as attribute "length": a row of length 0 (flat, or all
# zero) has no direction, and no distance from any other.
row_directions <- function(x, type) {
  if (type == "correlation") x <- x - rowMeans(x)
  structure(x, length = sqrt(rowSums(x^2)))
}

# Complete query rows (in the training predictors' layout) that have no
# coordinates in the space of one of `models`: flat rows in a correlation
# space, zero rows in a cosine space. predict() gives them NA rows, with a
# warning, in place of stopping the whole batch.
undefined_queries <- function(models, x_query) {
  complete <- stats::complete.cases(x_query)
  undefined <- logical(nrow(x_query))
  for (model in models) {
    type <- model$distance$type
    if (!type %in% c("correlation", "cosine")) next
    rows <- complete & !undefined
    length <- attr(row_directions(
      model_predictors(model, x_query[rows, , drop = FALSE]), type), "length")
    flat <- which(rows)[!(length > 0)]
    if (length(flat) == 0) next
    undefined[flat] <- TRUE
    several <- length(flat) > 1
    state <- if (type == "correlation") c("does not vary", "do not vary")
             else c("is all zero", "are all zero")
    warn_korvane("korvane_undefined_query",
                 "`newdata` row", if (several) "s", " ",
                 first_few(flat), " ", state[several + 1L],
                 ": the ", type, " distance to ", if (several) "them" else "it",
                 " is undefined, so ", if (several) "their" else "its",
                 " predictions are NA")
  }
  undefined
}

# Unit-variance scores of a global PLS model of the (centred) responses on
# the (centred) predictors: the scores' projection matrix
# R = W (P'W)^-1 turns centred rows into scores, so queries are projected
# with the training model exactly as the training rows are.
build_pls_space <- function(x, y, pls_ncomp, crossprod_of = native_crossprod) {
  pls_ncomp <- check_space_ncomp(pls_ncomp, "pls_ncomp")
  if (is.null(y)) stop_input("`distance = \"pls\"` needs the training responses")
  if (n_rows(x) < 3)
    stop_input("`distance = \"pls\"` needs at least three training rows; ",
               "use distance = \"raw\"")
  requested <- pls_ncomp
  cap <- if (is.numeric(pls_ncomp)) pls_ncomp else nn_max_ncomp
  model <- global_pls(x, y, min(cap, n_rows(x) - 2L, n_cols(x)), crossprod_of)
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
  # The training rows' coordinates are the model's scores, scaled: the same
  # products as projecting the rows again, to rounding, at half the passes
  # over the library.
  space$train <- unname(sweep(model$scores[, seq_len(k), drop = FALSE], 2,
                              space$sdev, "/"))
  space
}

# A global PLS regression of y on x (both centred) by the kernel form of
# NIPALS on the cross-products: X'X (from `crossprod_of`, see fit_pca(),
# centred) and X'Y are made once, each weight vector is the dominant
# direction of the deflated X'Y (for one response, X'y itself), and the
# weights r in terms of the undeflated predictors, the loadings and X'Y's
# deflation follow from X'X alone, so that no deflated copy of X is ever
# made: a component costs p^2 operations, not several passes over n x p
# (at 10,000 rows the deflated copies took most of a tuning's time). The
# same components as NIPALS on the deflated matrices, to rounding. Stops
# early when the deflated predictors or their covariance with the responses
# vanish. NULL without any component.
global_pls <- function(x, y, ncomp, crossprod_of = native_crossprod) {
  center <- column_means(x)
  y <- as.matrix(y)
  yr <- sweep(y, 2, colMeans(y))
  cross_x <- centred_crossprod(x, center, crossprod_of)
  cross <- rows_crossprod(x, yr) - tcrossprod(center, colSums(yr))
  y_ss <- sum(yr^2)
  p <- n_cols(x)
  weights <- loadings <- rotation <- matrix(0, p, 0)
  size <- sqrt(sum(diag(cross_x)))
  for (a in seq_len(max(0L, ncomp))) {
    direction <- if (ncol(yr) == 1) cross[, 1] else
      drop(cross %*% eigen(crossprod(cross), symmetric = TRUE)$vectors[, 1])
    norm <- sqrt(sum(direction^2))
    if (!(norm > 1e-10 * size * max(sqrt(max(y_ss, 0)), 1e-300))) break
    direction <- direction / norm
    # The score t = X r of the undeflated predictors.
    r <- direction - drop(rotation %*% crossprod(loadings, direction))
    product <- drop(cross_x %*% r)
    ss <- sum(r * product)
    if (!(ss > (1e-10 * size)^2)) break
    loading <- product / ss
    y_loading <- drop(crossprod(cross, r)) / ss
    cross <- cross - tcrossprod(product, y_loading)
    y_ss <- y_ss - ss * sum(y_loading^2)
    weights <- cbind(weights, direction)
    loadings <- cbind(loadings, loading)
    rotation <- cbind(rotation, r)
  }
  if (ncol(weights) == 0) return(NULL)
  projection <- weights %*% solve(crossprod(loadings, weights))
  dimnames(projection) <- NULL
  scores <- centred_product(x, center, projection)
  list(center = center, projection = projection, scores = scores,
       sdev = sqrt(colSums(scores^2) / (n_rows(x) - 1)))
}

# Coordinates of new rows in a PCA (or PLS) space: centred with the
# training means, rotated onto the training loadings (or PLS projection),
# and scaled like the training scores.
project_to_space <- function(space, x) {
  scores <- centred_product(x, space$center, space$rotation)
  if (space$scale) scores <- sweep(scores, 2, space$sdev, "/")
  unname(scores)
}

# Predictors as the native routines see them: divided by the training
# standard deviations when the model scales its predictors.
scale_predictors <- function(x, scaling) {
  # The same quotients as sweep(), in half its time.
  if (is.null(scaling)) x else x / rep(scaling, each = nrow(x))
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

# Without `x`, the training predictors: a scaling model keeps them scaled
# from the start (`x_model`), so that no call copies the training matrix;
# models saved before it did scale them here.
model_predictors <- function(object, x = NULL) {
  if (is.null(x)) {
    if (!is.null(object$x_model)) return(object$x_model)
    x <- object$x
  }
  scale_predictors(x, object$scaling)
}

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
# predictors with the 99% rule (raw models saved by earlier versions hold
# one too), or for raw predictors and user coordinates one made now. NULL
# when the training predictors admit none.
gh_space <- function(object) {
  if (object$distance$type == "pca") return(object$distance)
  if (!is.null(object$global_pca)) return(object$global_pca)
  global_pca_space(model_predictors(object))
}

global_pca_space <- function(x, crossprod_of = native_crossprod) {
  pca <- fit_pca(x, ncomp_for_99, crossprod_of)
  if (is.null(pca)) return(NULL)
  k <- ncomp_for_99(pca)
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

# The training rows of a fold as the library and the rows' numbers, in
# place of a copy of them (at 100,000 rows x 700, 560 MB a fold): the
# PCA and PLS spaces read them through the helpers below, which take a
# plain matrix as well. Only a space fitted from the library's stored
# cross-product (see fold_coordinates()) is given them.
training_subset <- function(x, rows)
  structure(list(x = x, rows = rows), class = "korvane_training_subset")

is_training_subset <- function(x) inherits(x, "korvane_training_subset")

# Rows `rows` (numbered within `x`) of a matrix or of a training subset, as
# a training subset of the same library.
subset_rows <- function(x, rows) {
  if (is_training_subset(x)) training_subset(x$x, x$rows[rows])
  else training_subset(x, rows)
}

# The rows as a matrix: copied only where a step needs one (a singular
# value decomposition, centring by blocks).
rows_matrix <- function(x)
  if (is_training_subset(x)) x$x[x$rows, , drop = FALSE] else x

n_rows <- function(x) if (is_training_subset(x)) length(x$rows) else nrow(x)

n_cols <- function(x) if (is_training_subset(x)) ncol(x$x) else ncol(x)

# Column means: of library rows, one product of the library with the rows'
# weights 1/n (0 elsewhere), equal to colMeans() of their copy to rounding.
column_means <- function(x) {
  if (!is_training_subset(x)) return(colMeans(x))
  weights <- numeric(nrow(x$x))
  weights[x$rows] <- 1 / length(x$rows)
  drop(crossprod(x$x, weights))
}

# crossprod(x, y) for `y` with one row per row of `x`.
rows_crossprod <- function(x, y) {
  if (!is_training_subset(x)) return(crossprod(x, y))
  spread <- matrix(0, nrow(x$x), ncol(y))
  spread[x$rows, ] <- y
  crossprod(x$x, spread)
}
