test_that("coefficients are W (P'W)^-1 Q', with a silent pseudo-inverse fall-back", {
  harness <- load_harness("diagnostics_harness.cpp")
  set.seed(31)
  w <- qr.Q(qr(matrix(rnorm(12), 6, 2)))
  loadings <- matrix(rnorm(12), 6, 2)
  for (q in c(2, 9)) {  # both associations of the triple product
    y_loadings <- matrix(rnorm(2 * q), q, 2)
    expect_equal(harness$harness_coefficients(w, loadings, y_loadings),
                 w %*% solve(crossprod(loadings, w)) %*% t(y_loadings))
  }
  # P'W of rank one is singular: the pseudo-inverse takes over.
  singular <- cbind(loadings[, 1], 2 * loadings[, 1])
  r <- crossprod(singular, w)
  s <- svd(r)
  r_pinv <- s$v[, 1, drop = FALSE] %*% t(s$u[, 1, drop = FALSE]) / s$d[1]
  y_loadings <- matrix(rnorm(4), 2, 2)
  expect_silent(b <- harness$harness_coefficients(w, singular, y_loadings))
  expect_equal(b, w %*% r_pinv %*% t(y_loadings))
})

test_that("importance and selection from the component weights", {
  harness <- load_harness("diagnostics_harness.cpp")
  w <- cbind(c(0.6, 0, 0.8, 0), c(0, NaN, 0, 1))
  res <- harness$harness_importance(w, matrix(c(2, 1), 1), c(1, 4), 3L)
  explained <- c(1 * 4, 4 * 1)
  expect_equal(res$vip[1, c(1, 3, 4)],
               sqrt(4 * c(explained[1] * 0.36, explained[1] * 0.64, explained[2]) /
                      sum(explained)))
  expect_true(is.nan(res$vip[1, 2]))
  expect_identical(res$selected[1, ], c(1, 1, 1, 1))  # a NaN weight counts
  expect_identical(res$selected_comp, cbind(c(1, 0, 1, 0), c(0, 1, 0, 1), 0))
  expect_identical(res$comp_count[, 1], c(1, 1, 0))
  # Nothing explained: VIP 0, selection still from the nonzero weights.
  none <- harness$harness_importance(w[, 1, drop = FALSE], matrix(0, 1, 1), 1, 1L)
  expect_identical(none$vip[1, ], c(0, 0, 0, 0))
  expect_identical(none$selected[1, ], c(1, 0, 1, 0))
})

test_that("weighted quantile walks the cumulative weights", {
  harness <- load_harness("diagnostics_harness.cpp")
  quantile_of <- harness$harness_weighted_quantile
  expect_identical(quantile_of(c(3, 1, 2), c(1, 1, 1), 0.5), 2)
  expect_identical(quantile_of(c(3, 1, 2), c(1, 1, 1), 2 / 3), 2)
  expect_identical(quantile_of(c(3, 1, 2), c(1, 1, 1), 1.5), 3)
  expect_identical(quantile_of(c(3, 1, 2), c(1, 1, 1), 0), 1)
  expect_identical(quantile_of(c(3, 1, 2), c(5, 0, 0), 0.5), 3)
  expect_identical(quantile_of(c(5, 5, 1), c(1, 2, 1), 0.9), 5)
  expect_error(quantile_of(c(1, NaN), c(1, 1), 0.5), "sort_index(): detected NaN",
               fixed = TRUE)
})
