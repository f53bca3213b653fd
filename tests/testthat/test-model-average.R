# Weighted averaging of each query's local predictions over a range of
# component counts (ncomp_average).

average_data <- function(q = 1, sparse = FALSE, seed = 5) {
  d <- make_data(n = 45, p = 7, q = q, m = 8, r = 3, seed = seed)
  d$args <- list(kernel_width = 1, n_neighbors = 30,
                 sparsity = if (sparse) 0.3 else 0)
  d
}

average_cases <- list(
  list(name = "dense, one response", q = 1, sparse = FALSE),
  list(name = "dense, two responses", q = 2, sparse = FALSE),
  list(name = "sparse, one response", q = 1, sparse = TRUE),
  list(name = "sparse, two responses", q = 2, sparse = TRUE))

test_that("the statistics routine's predictions are the general routine's, bit for bit", {
  cases <- list(
    list(name = "dense", q = 2, robust = 0L, sparsity = 0, k = 30),
    list(name = "sparse", q = 1, robust = 0L, sparsity = 0.3, k = 30),
    list(name = "fair", q = 1, robust = 1L, sparsity = 0, k = 30),
    list(name = "hampel, median", q = 2, robust = 2L, sparsity = 0, k = 30,
         mean_center = FALSE),
    list(name = "counts above the local cap", q = 1, robust = 0L,
         sparsity = 0, k = 4),
    list(name = "robust, counts above the cap", q = 1, robust = 1L,
         sparsity = 0, k = 4))
  for (case in cases) {
    d <- make_data(n = 45, p = 7, q = case$q, m = 20, seed = 2)
    mean_center <- if (is.null(case$mean_center)) TRUE else case$mean_center
    stats <- count_stats_cpp(d$x, d$y, d$xq, d$d, d$dq, comp_min = 2,
                             comp_max = 5, n_neighbors = case$k,
                             sparsity = case$sparsity,
                             robust_method = case$robust,
                             mean_center = mean_center)
    general_pred <- general(d$x, d$y, d$xq, d$d, d$dq, comp_list = 2:5,
                            n_neighbors = case$k, sparsity = case$sparsity,
                            robust_method = case$robust,
                            mean_center = mean_center)
    expect_identical(stats$pred, general_pred[, , 2:5, drop = FALSE],
                     label = case$name)
    expect_true(all(stats$resid_size >= 0 & stats$coef_norm >= 0),
                label = case$name)
  }
})

test_that("residual sizes and coefficient norms per count match a slow weighted PLS", {
  for (case in average_cases) {
    d <- average_data(case$q, case$sparse)
    stats <- count_stats_cpp(d$x, d$y, d$xq, d$d, d$dq, comp_min = 1,
                             comp_max = 4, kernel_width = d$args$kernel_width,
                             n_neighbors = d$args$n_neighbors,
                             sparsity = d$args$sparsity)
    ref <- reference_average(d$x, d$y, d$xq, d$d, d$dq, d$args$n_neighbors,
                             d$args$kernel_width, c(1, 4), d$args$sparsity)
    expect_equal(stats$pred, ref$pred, tolerance = 1e-8, label = case$name)
    expect_equal(stats$resid_size, ref$resid_size, tolerance = 1e-8,
                 label = case$name)
    expect_equal(stats$coef_norm, ref$coef_norm, tolerance = 1e-8,
                 label = case$name)
  }
})

test_that("averaged predictions and count weights match the slow reference", {
  for (case in average_cases) {
    d <- average_data(case$q, case$sparse)
    fit <- do.call(korvane, c(list(d$x, d$y, ncomp = 5, distance = d$d,
                                   ncomp_average = c(2, 5)), d$args))
    pred <- predict(fit, d$xq, newdist = d$dq)
    local <- predict(fit, d$xq, newdist = d$dq, type = "local")
    ref <- reference_average(d$x, d$y, d$xq, d$d, d$dq, d$args$n_neighbors,
                             d$args$kernel_width, c(2, 5), d$args$sparsity)
    expect_equal(dim(pred), c(nrow(d$xq), case$q, 1L))
    expect_identical(dimnames(pred)[[3]], "avg 2-5 comps")
    expect_equal(unname(pred[, , 1]), drop(ref$average), tolerance = 1e-8,
                 label = case$name)
    expect_equal(unname(local$count_weights), ref$weights, tolerance = 1e-8,
                 label = case$name)
    expect_identical(dimnames(local$count_weights)[[3]],
                     paste(2:5, "comps"))
    expect_equal(apply(local$count_weights, 1:2, sum),
                 matrix(1, nrow(d$xq), case$q, dimnames = list(NULL, colnames(fit$y))),
                 tolerance = 1e-14, label = case$name)
    expect_identical(unname(local$predictions), unname(matrix(pred[, , 1], nrow(d$xq))))
    # The other diagnostics are those of the local model at a_max.
    plain <- do.call(korvane, c(list(d$x, d$y, ncomp = 5, distance = d$d),
                                d$args))
    plain_local <- predict(plain, d$xq, newdist = d$dq, type = "local")
    expect_identical(local$coefficients, plain_local$coefficients)
    expect_identical(local$reliability, plain_local$reliability)
  }
})

test_that("a single averaged count gives that count's prediction exactly", {
  for (case in average_cases) {
    d <- average_data(case$q, case$sparse)
    for (count in c(1, 3)) {
      fit <- do.call(korvane, c(list(d$x, d$y, ncomp = 5, distance = d$d,
                                     ncomp_average = c(count, count)),
                                d$args))
      pred <- predict(fit, d$xq, newdist = d$dq)
      general_pred <- general(d$x, d$y, d$xq, d$d, d$dq, comp_list = count,
                              kernel_width = d$args$kernel_width,
                              n_neighbors = d$args$n_neighbors,
                              sparsity = d$args$sparsity, tol = 1e-10)
      expect_identical(unname(pred), general_pred[, , count, drop = FALSE],
                       label = paste(case$name, count))
      local <- predict(fit, d$xq, newdist = d$dq, type = "local")
      expect_true(all(local$count_weights == 1))
    }
  }
})

test_that("count weights follow their definition, zero products sharing the weight", {
  cases <- list(
    list(name = "plain", resid = c(1, 2, 4), norm = c(1, 1, 0.5),
         weights = c(1, 0.5, 0.5) / 2),
    list(name = "one perfect fit", resid = c(1, 0, 2), norm = c(3, 2, 1),
         weights = c(0, 1, 0)),
    list(name = "no coefficients anywhere", resid = c(2, 2, 2),
         norm = c(0, 0, 0), weights = c(1, 1, 1) / 3),
    list(name = "two zero products", resid = c(0, 1, 1), norm = c(1, 1, 0),
         weights = c(0.5, 0, 0.5)))
  for (case in cases) {
    w <- korvane:::count_weights(array(case$resid, c(1, 1, 3)),
                                 array(case$norm, c(1, 1, 3)))
    expect_equal(drop(w), case$weights, tolerance = 1e-15, label = case$name)
  }
  # A query with a single weighted row has no component: every count is its
  # neighbour's response, with equal weights. korvane() refuses such a
  # model, so the routines get the single neighbour directly.
  d <- average_data()
  fit <- korvane(d$x, d$y, ncomp = 4, n_neighbors = 2, distance = d$d,
                 ncomp_average = c(1, 4))
  fit$settings$n_neighbors <- 1
  local <- predict(fit, d$xq, newdist = d$dq, type = "local")
  expect_true(all(local$count_weights == 0.25))
  nearest <- apply(d$dq, 1, function(row) which.min(euclidean_to(d$d, row)))
  expect_equal(unname(local$predictions[, 1]), d$y[nearest, 1],
               tolerance = 1e-14)
})

test_that("chunking leaves averaged predictions and weights unchanged", {
  d <- make_data(n = 60, p = 7, q = 2, m = 50, seed = 8)
  fit <- korvane(d$x, d$y, ncomp = 5, n_neighbors = 30, distance = d$d,
                 sparsity = 0.2, ncomp_average = c(2, 4))
  whole <- predict(fit, d$xq, newdist = d$dq, type = "local")
  for (size in c(1, 16, 17)) {
    chunked <- predict(fit, d$xq, newdist = d$dq, type = "local",
                       chunk_size = size)
    expect_identical(chunked$predictions, whole$predictions)
    expect_identical(chunked$count_weights, whole$count_weights)
    expect_identical(predict(fit, d$xq, newdist = d$dq, chunk_size = size),
                     predict(fit, d$xq, newdist = d$dq))
  }
})

test_that("ncomp_average is clamped with ncomp and printed", {
  d <- average_data()
  # ncomp is clamped to p = 7 predictors here, and the range with it.
  clamped <- list(list(c(3, 10), c(3L, 7L)), list(c(9, 10), c(7L, 7L)),
                  list(c(2, 4), c(2L, 4L)))
  for (case in clamped) {
    expect_warning(fit <- korvane(d$x, d$y, ncomp = 10,
                                  ncomp_average = case[[1]]),
                   "clamped to 7", class = "korvane_ncomp_clamped")
    expect_identical(fit$settings$ncomp_average, case[[2]])
  }
  expect_null(korvane(d$x, d$y, ncomp = 5)$settings$ncomp_average)
  expect_output(print(korvane(d$x, d$y, ncomp = 5, ncomp_average = c(2, 4))),
                "predictions averaged over 2 to 4 components")
})

test_that("calibration and intervals of an averaged model use its averaged predictions", {
  d <- make_data(n = 80, p = 7, q = 2, m = 10, seed = 13)
  fit <- korvane(d$x, d$y, ncomp = 5, n_neighbors = 40, distance = d$d,
                 ncomp_average = c(2, 5))
  fit <- korvane_calibrate(fit, folds = 4, seed = 2)
  cal <- fit$calibration
  expect_equal(dim(cal$residuals), c(80L, 2L, 1L))
  expect_identical(dimnames(cal$residuals)[[3]], "avg 2-5 comps")
  expect_identical(cal$ncomp, 5L)
  # Out-of-fold averaged predictions, one model per fold.
  cv <- array(NA_real_, c(80, 2, 1))
  for (v in unique(cal$folds)) {
    out <- cal$folds == v
    fold_fit <- korvane(d$x[!out, ], d$y[!out, ], ncomp = 5, n_neighbors = 40,
                        distance = d$d[!out, ], ncomp_average = c(2, 5))
    cv[out, , ] <- predict(fold_fit, d$x[out, ], newdist = d$d[out, ])
  }
  expect_equal(unname(cal$residuals), cv - as.vector(d$y), tolerance = 1e-10)

  intervals <- predict(fit, d$xq, newdist = d$dq, interval = "prediction",
                       level = 0.8)
  averaged <- predict(fit, d$xq, newdist = d$dq)
  local <- predict(fit, d$xq, newdist = d$dq, type = "local",
                   interval = "prediction", level = 0.8)
  expect_true(local$calibrated)
  expect_identical(local$intervals, intervals)
  for (j in 1:2) {
    expect_identical(unname(intervals[[j]][, "fit"]), unname(averaged[, j, 1]))
    width <- intervals[[j]][, "upr"] - intervals[[j]][, "fit"]
    expect_true(all(is.finite(width) & width > 0))
    expect_equal(intervals[[j]][, "fit"] - intervals[[j]][, "lwr"], width,
                 tolerance = 1e-12)
  }
  expect_output(print(fit), "intervals for the average over 2 to 5 components")
})

test_that("korvane_tune takes ncomp_average as a fixed setting", {
  d <- make_data(n = 80, p = 7, q = 1, m = 5, seed = 17)
  tuned <- korvane_tune(d$x, d$y, ncomp = 5, n_neighbors = c(30, 50),
                        kernel_width = 1, folds = 4, distance = d$d,
                        ncomp_average = c(2, 4), calibrate = TRUE)
  expect_identical(tuned$model$settings$ncomp_average, c(2L, 4L))
  expect_identical(tuned$model$settings$ncomp, 5L)
  expect_equal(dim(tuned$predictions), c(80L, 1L, 1L))
  best <- tuned$best
  cv <- array(NA_real_, c(80, 1, 1))
  for (v in unique(tuned$folds)) {
    out <- tuned$folds == v
    fold_fit <- korvane(d$x[!out, ], d$y[!out, ], ncomp = 5,
                        n_neighbors = best$n_neighbors, kernel_width = 1,
                        distance = d$d[!out, ], ncomp_average = c(2, 4))
    cv[out, , ] <- predict(fold_fit, d$x[out, ], newdist = d$d[out, ])
  }
  expect_equal(unname(tuned$predictions), cv, tolerance = 1e-10)
  expect_equal(best$rmsecv, sqrt(mean((cv[, 1, 1] - d$y)^2)), tolerance = 1e-10)
  expect_identical(dim(tuned$model$calibration$residuals), c(80L, 1L, 1L))
  intervals <- predict(tuned$model, d$xq, newdist = d$dq,
                       interval = "prediction")
  expect_identical(unname(intervals[, "fit"]),
                   unname(predict(tuned$model, d$xq, newdist = d$dq)[, 1, 1]))
})

test_that("query-residual weights and modified PLS averaging match the slow reference", {
  cases <- list(
    list(name = "query weights", weights = "query", method = "pls", sparse = FALSE),
    list(name = "query weights, sparse", weights = "query", method = "pls", sparse = TRUE),
    list(name = "query weights, modified PLS", weights = "query", method = "mpls",
         sparse = FALSE, q = 2),
    list(name = "training weights, modified PLS", weights = "training",
         method = "mpls", sparse = FALSE))
  for (case in cases) {
    q <- if (is.null(case$q)) 1 else case$q
    d <- average_data(q, case$sparse)
    fit <- do.call(korvane, c(list(d$x, d$y, ncomp = 5, distance = d$d,
                                   ncomp_average = c(2, 5),
                                   average_weights = case$weights,
                                   pls_method = case$method), d$args))
    local <- predict(fit, d$xq, newdist = d$dq, type = "local")
    ref <- reference_average(d$x, d$y, d$xq, d$d, d$dq, d$args$n_neighbors,
                             d$args$kernel_width, c(2, 5), d$args$sparsity,
                             weights = case$weights,
                             modified = case$method == "mpls")
    expect_equal(unname(predict(fit, d$xq, newdist = d$dq)[, , 1]),
                 drop(ref$average), tolerance = 1e-8, label = case$name)
    expect_equal(unname(local$count_weights), ref$weights, tolerance = 1e-8,
                 label = case$name)
  }
})
