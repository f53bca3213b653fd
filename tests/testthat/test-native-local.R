result_names <- c("pred", "coef", "vip", "selected", "reliability", "omega_sum",
                  "omega_robust_sum", "selected_comp", "comp_count")

test_that("the result list has its documented names, shapes and types", {
  dat <- make_data(n = 25, p = 4, q = 2, m = 3, seed = 21)
  res <- local_cpp(dat$x, dat$y, dat$xq, dat$d, dat$dq, n_comp = 3L)
  expect_identical(names(res), result_names)
  dims <- list(c(3L, 2L), c(3L, 4L, 2L), c(3L, 4L), c(3L, 4L), c(3L, 11L),
               c(25L, 1L), c(25L, 1L), c(4L, 3L), c(3L, 1L))
  for (k in seq_along(result_names)) {
    expect_identical(typeof(res[[k]]), "double")
    expect_identical(attributes(res[[k]]), list(dim = dims[[k]]))
  }
  # No queries: empty per-query results, zero accumulators; n_comp <= 0 means 1.
  empty <- local_cpp(dat$x, dat$y, dat$xq[0, ], dat$d, dat$dq[0, ], n_comp = -2L)
  expect_identical(lapply(empty, dim),
                   setNames(list(c(0L, 2L), c(0L, 4L, 2L), c(0L, 4L), c(0L, 4L),
                                 c(0L, 11L), c(25L, 1L), c(25L, 1L), c(4L, 1L),
                                 c(1L, 1L)), result_names))
  expect_true(all(empty$omega_sum == 0) && all(empty$comp_count == 0))
})

test_that("coefficients reproduce the predictions and equal PLS coefficients", {
  dat <- make_data(n = 50, p = 6, q = 2, m = 4, r = 3, seed = 22)
  k <- 20L
  res <- local_cpp(dat$x, dat$y, dat$xq, dat$d, dat$dq, n_comp = 4L,
                   n_neighbors = k)
  for (i in seq_len(nrow(dat$xq))) {
    nearest <- order(euclidean_to(dat$d, dat$dq[i, ]))[seq_len(k)]
    train <- data.frame(y = I(dat$y[nearest, ]), x = I(dat$x[nearest, ]))
    fit <- pls::plsr(y ~ x, data = train, ncomp = 4, method = "kernelpls")
    expect_equal(res$coef[i, , ], unname(coef(fit, ncomp = 4)[, , 1]),
                 tolerance = 1e-8)
  }
  # Finite weights: prediction = weighted centre + centred query times B.
  for (i in 1:2) {
    one <- local_cpp(dat$x, dat$y, dat$xq[i, , drop = FALSE], dat$d,
                     dat$dq[i, , drop = FALSE], n_comp = 4L, kernel_width = 0.8,
                     n_neighbors = 30L)
    w <- one$omega_sum[, 1]
    expect_equal(w, reference_weights(euclidean_to(dat$d, dat$dq[i, ]), 30, 0.8),
                 tolerance = 1e-14)
    x_centre <- colSums(w * dat$x) / sum(w)
    y_centre <- colSums(w * dat$y) / sum(w)
    expect_equal(one$pred[1, ],
                 y_centre + drop((dat$xq[i, ] - x_centre) %*% one$coef[1, , ]),
                 tolerance = 1e-10)
    expect_equal(one$pred[1, ],
                 reference_pls(dat$x, dat$y, w, dat$xq[i, ], 4)$pred[, 4],
                 tolerance = 1e-8)
  }
})

test_that("variable importance and selection counts", {
  dat <- make_data(n = 40, p = 8, q = 1, m = 6, seed = 23)
  dense <- local_cpp(dat$x, dat$y, dat$xq, n_comp = 3L, kernel_width = 1,
                     n_neighbors = 30L)
  expect_equal(rowSums(dense$vip^2), rep(8, 6), tolerance = 1e-10)
  expect_true(all(dense$selected == 1))
  expect_identical(dense$comp_count[, 1], c(6, 6, 6))
  expect_identical(dense$selected_comp, matrix(6, 8, 3))

  sparse <- local_cpp(dat$x, dat$y, dat$xq, n_comp = 3L, kernel_width = 1,
                      n_neighbors = 30L, sparsity = 0.6)
  expect_true(any(sparse$selected == 0))
  expect_true(all(sparse$vip[sparse$selected == 0] == 0))
  expect_equal(rowSums(sparse$vip^2), rep(8, 6), tolerance = 1e-10)
  expect_true(all(sparse$selected_comp <= rep(sparse$comp_count, each = 8)))
  expect_identical(colSums(sparse$selected_comp > 0) > 0, sparse$comp_count[, 1] > 0)

  # Local sets of three rows allow two components.
  capped <- local_cpp(dat$x, dat$y, dat$xq, n_comp = 4L, n_neighbors = 3L)
  expect_identical(capped$comp_count[, 1], c(6, 6, 0, 0))
  expect_true(all(capped$reliability[, 3] == 2))
})

test_that("reliability statistics of equally weighted models", {
  dat <- make_data(n = 60, p = 6, q = 1, m = 3, r = 3, seed = 24)
  k <- 25L
  res <- local_cpp(dat$x, dat$y, dat$xq, dat$d, dat$dq, n_comp = 3L,
                   n_neighbors = k, conf_level = 0.9)
  for (i in seq_len(nrow(dat$xq))) {
    dist <- euclidean_to(dat$d, dat$dq[i, ])
    nearest <- order(dist)[seq_len(k)]
    expect_equal(res$reliability[i, 1:3], c(k, min(dist), 3), tolerance = 1e-12)
    expect_equal(res$reliability[i, 4:11],
                 reference_reliability(dat$x[nearest, ], dat$y[nearest, ],
                                       dat$xq[i, ], 3, 0.9),
                 tolerance = 1e-8)
  }

  # conf_level moves only the limits and the quantiles.
  other <- local_cpp(dat$x, dat$y, dat$xq, dat$d, dat$dq, n_comp = 3L,
                     n_neighbors = k, conf_level = 0.99)
  moved <- c(5, 7, 8, 9)
  expect_identical(other$reliability[, -moved], res$reliability[, -moved])
  expect_true(all(other$reliability[, moved] != res$reliability[, moved]))
  other$reliability <- res$reliability <- NULL
  expect_identical(other, res)

  # Three rows and two components: no T^2 limit, everything else filled.
  small <- local_cpp(dat$x, dat$y, dat$xq, dat$d, dat$dq, n_comp = 5L,
                     n_neighbors = 3L)
  expect_true(all(is.nan(small$reliability[, 5])))
  expect_false(anyNA(small$reliability[, -5]))
})

test_that("queries without a model keep their initial rows", {
  dat <- make_data(n = 20, p = 4, q = 2, m = 3, seed = 25)
  res <- local_cpp(dat$x, dat$y, dat$xq, dat$d, dat$dq, n_comp = 2L,
                   kernel_width = 1, n_neighbors = 1L)
  nearest <- apply(dat$dq, 1, function(row) which.min(euclidean_to(dat$d, row)))
  expect_identical(res$pred, dat$y[nearest, ])
  expect_true(all(res$coef == 0) && all(is.nan(res$vip)) && all(res$selected == 0))
  expect_identical(res$reliability[, 1], c(1, 1, 1))
  expect_identical(res$reliability[, 3], c(0, 0, 0))
  expect_true(all(is.nan(res$reliability[, 4:11])))
  expect_identical(res$omega_sum[, 1], tabulate(nearest, 20) + 0)
  expect_identical(res$omega_robust_sum, res$omega_sum)
  expect_identical(res$comp_count[, 1], c(0, 0))

  # All responses zero: a model without components still adds its weights.
  zero <- local_cpp(dat$x, 0 * dat$y, dat$xq, dat$d, dat$dq, n_comp = 2L,
                    n_neighbors = 10L)
  expect_identical(zero$pred, matrix(0, 3, 2))
  expect_identical(sum(zero$omega_sum), 30)
  expect_true(all(is.nan(zero$vip)) && all(zero$comp_count == 0))
})

test_that("robust weights enter the robust weight sums only", {
  dat <- make_data(n = 40, p = 5, q = 1, m = 4, seed = 26)
  y <- dat$y
  y[c(3, 17)] <- y[c(3, 17)] + 25  # gross outliers
  for (method in 1:3) {
    res <- local_cpp(dat$x, y, dat$xq, n_comp = 3L, kernel_width = 1,
                     n_neighbors = 30L, robust_method = method,
                     mean_center = FALSE)
    plain <- local_cpp(dat$x, y, dat$xq, n_comp = 3L, kernel_width = 1,
                       n_neighbors = 30L)
    expect_true(all(res$omega_robust_sum <= res$omega_sum + 1e-12))
    expect_lt(max(res$omega_robust_sum[c(3, 17)] / pmax(res$omega_sum[c(3, 17)], 1e-300)),
              0.2)
    expect_false(isTRUE(all.equal(res$pred, plain$pred)))
  }
})

test_that("fair weights need no Hampel probabilities and Inf is a valid width", {
  # (Arguments outside the contract are refused: see test-input-errors.R.)
  dat <- make_data(n = 20, p = 4, m = 3, seed = 27)
  expect_no_error(local_cpp(dat$x, dat$y, dat$xq, dat$d, dat$dq, robust_method = 1L,
                            hampel_probs = numeric(0), kernel_width = Inf))
})
