# Shared fixtures and slow, obviously correct reference implementations.

predict_cpp <- function(x_train, y_train, x_query, d_train = x_train,
                        d_query = x_query, n_comp = 5L, kernel_width = Inf,
                        n_neighbors = nrow(x_train), tol = 1e-10) {
  .Call(korvane:::`_korvane_korvane_predict_cpp`, x_train, y_train, x_query,
        d_train, d_query, n_comp, kernel_width, n_neighbors, tol)
}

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

# Weighted PLS by explicit deflation of the weighted-centred data; returns
# the q x ncomp matrix of query predictions after 1..ncomp components.
reference_weighted_pls <- function(x, y, w, xq, ncomp) {
  y <- as.matrix(y)
  x_mean <- colSums(w * x) / sum(w)
  y_mean <- colSums(w * y) / sum(w)
  xr <- sweep(x, 2, x_mean)
  yr <- sweep(y, 2, y_mean)
  x0 <- xq - x_mean
  y_hat <- y_mean
  path <- matrix(NA_real_, ncol(y), ncomp)
  for (a in seq_len(ncomp)) {
    cross <- crossprod(xr, w * yr)
    dir <- if (ncol(y) == 1) {
      cross[, 1]
    } else {
      cross %*% eigen(crossprod(cross), symmetric = TRUE)$vectors[, 1]
    }
    dir <- as.vector(dir) / sqrt(sum(dir^2))
    t_score <- as.vector(xr %*% dir)
    ss <- sum(w * t_score^2)
    x_load <- as.vector(crossprod(xr, w * t_score)) / ss
    y_load <- as.vector(crossprod(yr, w * t_score)) / ss
    t0 <- sum(x0 * dir)
    y_hat <- y_hat + t0 * y_load
    x0 <- x0 - t0 * x_load
    xr <- xr - outer(t_score, x_load)
    yr <- yr - outer(t_score, y_load)
    path[, a] <- y_hat
  }
  path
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
