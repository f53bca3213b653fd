# The space in which query-to-training distances are measured: the raw
# predictors, the scores of a global PCA of the training predictors
# (optionally scaled to unit variance, which makes Euclidean distance in
# score space a Mahalanobis distance), or coordinates the user supplies.

build_distance_space <- function(x, distance, pca_ncomp, pca_scale) {
  if (!is.null(pca_ncomp)) pca_ncomp <- check_count(pca_ncomp, "pca_ncomp")
  check_flag(pca_scale, "pca_scale")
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
      !distance %in% c("pca", "raw"))
    stop_input("`distance` must be \"pca\", \"raw\" or a numeric matrix ",
               "with one row per training row")
  if (distance == "raw")
    return(list(type = "raw", train = NULL, r = ncol(x)))

  requested_ncomp <- pca_ncomp
  if (nrow(x) < 2)
    stop_input("`distance = \"pca\"` needs at least two training rows; ",
               "use distance = \"raw\"")
  center <- colMeans(x)
  decomposition <- svd(sweep(x, 2, center), nu = 0)
  rank <- sum(decomposition$d > max(decomposition$d) * 1e-10)
  if (rank < 1)
    stop_input("`distance = \"pca\"` needs training predictors that vary; ",
               "use distance = \"raw\"")
  sdev <- decomposition$d / sqrt(max(nrow(x) - 1, 1))
  if (is.null(pca_ncomp)) {
    # Enough components for 99% of the variance: the remaining directions
    # are mostly noise, which unit-variance scaling would otherwise inflate.
    explained <- cumsum(sdev^2) / sum(sdev^2)
    pca_ncomp <- which(explained >= 0.99 - 1e-12)[1]
  }
  k <- min(pca_ncomp, rank)
  space <- list(type = "pca", center = center,
                rotation = decomposition$v[, seq_len(k), drop = FALSE],
                sdev = sdev[seq_len(k)], scale = pca_scale, ncomp = k,
                requested_ncomp = requested_ncomp,
                explained = sum(sdev[seq_len(k)]^2) / sum(sdev^2), r = k)
  space$train <- project_to_space(space, x)
  space
}

# Coordinates of new rows in a PCA space: centred with the training means,
# rotated onto the training loadings, and scaled like the training scores.
project_to_space <- function(space, x) {
  scores <- sweep(x, 2, space$center) %*% space$rotation
  if (space$scale) scores <- sweep(scores, 2, space$sdev, "/")
  unname(scores)
}

# The raw space keeps no copy of the training predictors: they are the
# coordinates. (The native routines ignore dimnames, so nothing is unnamed
# on the way in either.)
training_coordinates <- function(object) {
  if (object$distance$type == "raw") object$x else object$distance$train
}

query_coordinates <- function(space, x_query, newdist) {
  switch(space$type,
    raw = x_query,
    pca = project_to_space(space, x_query),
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
  switch(space$type,
    raw = sprintf("raw predictors (%d columns)", space$r),
    user = sprintf("user-supplied coordinates (%d columns)", space$r),
    pca = sprintf("%s of a global PCA, %d components (%.1f%% of the variance)",
                  if (space$scale) "unit-variance scores" else "scores",
                  space$ncomp, 100 * space$explained))
}
