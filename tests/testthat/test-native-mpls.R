# Modified PLS (correlation directions) in every routine that fits local
# models, against the slow weighted PLS of helper-korvane.R.

# Predictors of very different spreads, so that covariance and correlation
# directions part ways, with one nearly constant column that deflation
# spends early.
mpls_data <- function(q = 1, seed = 11) {
  set.seed(seed)
  n <- 50; p <- 9
  x <- matrix(rnorm(n * p), n) %*% diag(c(20, 5, 1, 1, 0.2, 1, 3, 1, 1e-3))
  y <- cbind(0.05 * x[, 1] + x[, 3] - 2 * x[, 5] + rnorm(n, sd = 0.1))
  if (q == 2) y <- cbind(y, x[, 4] - 0.2 * x[, 2] + rnorm(n, sd = 0.1))
  xq <- matrix(rnorm(7 * p), 7) %*% diag(c(20, 5, 1, 1, 0.2, 1, 3, 1, 1e-3))
  list(x = x, y = y, xq = xq)
}

# Each query's predictions with 1..A components from the slow reference,
# on the query's similarity-weighted rows.
reference_mpls <- function(d, k, kernel_width, A, sparsity = 0) {
  out <- array(NA_real_, c(nrow(d$xq), ncol(d$y), A))
  for (i in seq_len(nrow(d$xq))) {
    w <- reference_weights(euclidean_to(d$x, d$xq[i, ]), k, kernel_width)
    rows <- which(w > 0)
    ref <- reference_pls(d$x[rows, , drop = FALSE], d$y[rows, , drop = FALSE],
                         w[rows], d$xq[i, ], A, sparsity, modified = TRUE)
    out[i, , ] <- ref$pred
  }
  out
}

test_that("modified PLS matches the slow reference in the general, per-count and local routines", {
  cases <- list(
    list(name = "all rows, equal weights", q = 1, k = 50, width = Inf, sparsity = 0),
    list(name = "neighbours, similarity weights", q = 1, k = 30, width = 1, sparsity = 0),
    list(name = "two responses", q = 2, k = 35, width = 2, sparsity = 0),
    list(name = "sparse directions", q = 1, k = 40, width = 1, sparsity = 0.3))
  for (case in cases) {
    d <- mpls_data(case$q)
    ref <- reference_mpls(d, case$k, case$width, 4, case$sparsity)
    pred <- general(d$x, d$y, d$xq, comp_list = 1:4, kernel_width = case$width,
                    n_neighbors = case$k, sparsity = case$sparsity,
                    pls_method = 1L)
    expect_equal(pred, ref, tolerance = 1e-8, label = case$name)
    stats <- count_stats_cpp(d$x, d$y, d$xq, comp_min = 2, comp_max = 4,
                             kernel_width = case$width, n_neighbors = case$k,
                             sparsity = case$sparsity, pls_method = 1L)
    expect_identical(stats$pred, pred[, , 2:4, drop = FALSE], label = case$name)
    local <- local_cpp(d$x, d$y, d$xq, n_comp = 4L, kernel_width = case$width,
                       n_neighbors = case$k, sparsity = case$sparsity,
                       tol = 1e-12, pls_method = 1L)
    expect_equal(unname(local$pred), matrix(ref[, , 4], nrow(d$xq)),
                 tolerance = 1e-8, label = case$name)
  }
})

test_that("modified PLS gives other directions than ordinary PLS and stays finite with a spent predictor", {
  d <- mpls_data()
  ordinary <- general(d$x, d$y, d$xq, comp_list = 1:6, kernel_width = Inf)
  modified <- general(d$x, d$y, d$xq, comp_list = 1:6, kernel_width = Inf,
                      pls_method = 1L)
  expect_true(all(is.finite(modified)))
  expect_gt(max(abs(ordinary[, , 1] - modified[, , 1])), 0.1)
  # With as many components as predictors both span the whole space and
  # agree (the last components have little left to choose from).
  full_o <- general(d$x, d$y, d$xq, comp_list = 9, kernel_width = Inf)
  full_m <- general(d$x, d$y, d$xq, comp_list = 9, kernel_width = Inf,
                    pls_method = 1L)
  expect_equal(full_m[, , 9], full_o[, , 9], tolerance = 1e-6)
})

test_that("robust modified PLS runs, and the routine with ordinary PLS is its adapter", {
  d <- mpls_data()
  robust <- general(d$x, d$y, d$xq, comp_list = 1:3, robust_method = 2L,
                    n_neighbors = 40L, pls_method = 1L)
  expect_true(all(is.finite(robust)))
  expect_identical(general(d$x, d$y, d$xq, comp_list = 1:3, threads = 2L),
                   general(d$x, d$y, d$xq, comp_list = 1:3))
})

test_that("the query's predictor residual per count matches the slow reference", {
  d <- mpls_data()
  for (modified in c(FALSE, TRUE)) {
    stats <- count_stats_cpp(d$x, d$y, d$xq, comp_min = 1, comp_max = 4,
                             kernel_width = 1, n_neighbors = 30L,
                             pls_method = as.integer(modified))
    for (i in seq_len(nrow(d$xq))) {
      w <- reference_weights(euclidean_to(d$x, d$xq[i, ]), 30, 1)
      rows <- which(w > 0)
      ref <- reference_pls(d$x[rows, ], d$y[rows, , drop = FALSE], w[rows],
                           d$xq[i, ], 4, modified = modified)
      expect_equal(stats$query_resid[i, ], ref$query_resid, tolerance = 1e-8)
    }
  }
})
