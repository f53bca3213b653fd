# Shared fixtures and slow, obviously correct reference implementations.

# Random regression data with a distance space of its own.
make_data <- function(n = 40, p = 8, q = 1, m = 6, r = 3, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  xq <- matrix(rnorm(m * p), m, p)
  beta <- matrix(rnorm(p * q), p, q)
  y <- x %*% beta + matrix(rnorm(n * q, sd = 0.3), n, q)
  list(x = x, y = y, xq = xq,
       d = matrix(rnorm(n * r), n, r), dq = matrix(rnorm(m * r), m, r))
}

# Random regression data without a distance space of their own (the
# routines measure distances on the predictors).
random_data <- function(n, p, q, m = 3, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  y <- x %*% matrix(rnorm(p * q), p, q) + matrix(rnorm(n * q, sd = 0.3), n, q)
  list(x = x, y = y, xq = matrix(rnorm(m * p), m, p))
}

nearest_rows <- function(x, query, k) {
  order(sqrt(rowSums(sweep(x, 2, query)^2)))[seq_len(k)]
}

plsr_predictions <- function(x, y, xq, ncomp) {
  train <- data.frame(y = I(as.matrix(y)), x = I(x))
  fit <- pls::plsr(y ~ x, data = train, ncomp = ncomp, method = "kernelpls")
  pred <- predict(fit, newdata = data.frame(x = I(xq)), ncomp = seq_len(ncomp))
  array(pred, dim = c(nrow(xq), ncol(as.matrix(y)), ncomp))
}

euclidean_to <- function(d, dq_row) sqrt(colSums((t(d) - dq_row)^2))

# Similarity weights by their definition: the k nearest rows weighted by an
# exponential kernel scaled by the spread of their distances.
reference_weights <- function(dist, k, kernel_width, robust = FALSE) {
  n <- length(dist)
  k <- min(max(k, 1), n)
  selected <- order(dist)[seq_len(k)]
  d <- dist[selected]
  w <- numeric(n)
  scale <- if (k > 1) sd(d) else 0
  if (robust && k > 1) {
    mad_scale <- 1.4826 * median(abs(d - median(d)))
    if (mad_scale > 0) scale <- mad_scale
  }
  if (!(scale > 0) || !is.finite(scale)) {
    w[selected] <- 1
    return(w)
  }
  v <- exp(-(d - min(d)) / (kernel_width * scale))
  v[v < .Machine$double.eps] <- 0
  w[selected] <- v
  w
}

# Weighted PLS the slow way: weighted centring (unless the data come centred),
# weighted cross-products and explicit deflation of predictors, responses
# and the query row. Returns the uncentred query predictions for 1..ncomp
# components (q x ncomp) and the fitted scores and response loadings.
reference_pls <- function(x, y, w, query, ncomp, sparsity = 0, center = TRUE,
                          modified = FALSE) {
  x <- as.matrix(x); y <- as.matrix(y)
  x_mean <- if (center) colSums(w * x) / sum(w) else rep(0, ncol(x))
  y_mean <- if (center) colSums(w * y) / sum(w) else rep(0, ncol(y))
  xr <- sweep(x, 2, x_mean); yr <- sweep(y, 2, y_mean); x0 <- query - x_mean
  selected <- rep(FALSE, ncol(x))
  yhat <- rep(0, ncol(y))
  pred <- matrix(0, ncol(y), ncomp)
  scores <- matrix(0, nrow(x), ncomp); yload <- matrix(0, ncol(y), ncomp)
  query_resid <- numeric(ncomp)
  start_ss <- colSums(w * xr^2)
  for (a in seq_len(ncomp)) {
    cross <- crossprod(xr, w * yr)
    if (modified) {
      # Weighted correlations: each predictor's row over its deflated
      # weighted spread, measured afresh; spent predictors get none.
      col_ss <- colSums(w * xr^2)
      live <- col_ss > start_ss * 2^-26 & col_ss > 0
      cross <- cross / ifelse(live, sqrt(col_ss), Inf)
    }
    dir <- if (ncol(y) == 1) cross[, 1] else
      cross %*% eigen(crossprod(cross), symmetric = TRUE)$vectors[, 1]
    dir <- dir / sqrt(sum(dir^2))
    if (sparsity > 0) {
      cut <- sparsity * max(abs(dir))
      keep <- abs(dir) >= cut
      selected <- selected | keep
      dir <- ifelse(keep, sign(dir) * (abs(dir) - cut), 0)
      dir <- dir / sqrt(sum(dir^2))
    }
    score <- drop(xr %*% dir)
    ss <- sum(w * score^2)
    xload <- drop(crossprod(xr, w * score)) / ss
    ql <- drop(crossprod(yr, w * score)) / ss
    if (sparsity > 0) xload[!selected] <- 0
    t0 <- sum(x0 * dir)
    yhat <- yhat + t0 * ql
    x0 <- x0 - t0 * xload
    xr <- xr - score %o% xload
    yr <- yr - score %o% ql
    pred[, a] <- y_mean + yhat
    scores[, a] <- score; yload[, a] <- ql
    query_resid[a] <- sqrt(mean(x0^2))
  }
  list(pred = pred, scores = scores, y_loadings = yload,
       query_resid = query_resid)
}

# Compiles the test-only C++ entry points from the package sources; skips
# where the source tree is not at hand (as under R CMD check).
harness_cache <- new.env()
load_harness <- function(file) {
  if (!is.null(harness_cache[[file]])) return(harness_cache[[file]])
  src <- normalizePath(file.path("..", "..", "src"), mustWork = FALSE)
  harness <- normalizePath(file.path("..", "cpp", file), mustWork = FALSE)
  if (!dir.exists(src) || !file.exists(harness))
    testthat::skip("package source tree not available")
  testthat::skip_if_not_installed("RcppArmadillo")
  env <- new.env()
  withr::with_envvar(c(PKG_CPPFLAGS = paste0("-I", src)),
                     Rcpp::sourceCpp(harness, env = env, showOutput = FALSE))
  harness_cache[[file]] <- env
  env
}

# Cross-validated predictions the slow way: one korvane() model per fold,
# made on the other folds, each building its own distance space.
loop_cv <- function(x, y, folds, ncomp, coordinates = NULL, ...) {
  y <- as.matrix(y)
  cv <- array(NA_real_, c(nrow(x), ncol(y), ncomp))
  for (v in unique(folds)) {
    out <- folds == v
    if (is.null(coordinates)) {
      fit <- korvane(x[!out, , drop = FALSE], y[!out, , drop = FALSE],
                     ncomp = ncomp, ...)
      newdist <- NULL
    } else {
      fit <- korvane(x[!out, , drop = FALSE], y[!out, , drop = FALSE],
                     ncomp = ncomp, distance = coordinates[!out, , drop = FALSE],
                     ...)
      newdist <- coordinates[out, , drop = FALSE]
    }
    cv[out, , ] <- predict(fit, x[out, , drop = FALSE], ncomp = seq_len(ncomp),
                           newdist = newdist)
  }
  cv
}

# Training rows with exact repeats: rows 13 and 14 repeat row 3, rows 15 and
# 16 repeat row 5, rows 17 and 18 repeat row 7, each with responses of its
# own.
# Each of the three `tied` queries lies nearest to a distinct row (1, 2 or
# 4) and next nearest to one of those groups, so at k = 2 and k = 3 the k-th
# place falls inside a group of equal distances while the selected rows are
# never all equal. `filler` queries make up batches of any size. Rows of a
# hundred entries are long enough for the BLAS products behind the distances
# to round some of the equal rows differently, depending on their position
# and on the number of queries in the product.
tied_data <- function(p = 100, seed = 11) {
  set.seed(seed)
  base <- matrix(rnorm(12 * p), 12, p)
  x <- rbind(base, base[c(3, 3, 5, 5, 7, 7), ])
  y <- matrix(rnorm(nrow(x)), ncol = 1)
  tied <- 0.55 * base[c(1, 2, 4), ] + 0.45 * base[c(3, 5, 7), ] +
    matrix(rnorm(3 * p, sd = 0.05), 3)
  list(x = x, y = y, tied = tied, filler = matrix(rnorm(300 * p), 300, p))
}
