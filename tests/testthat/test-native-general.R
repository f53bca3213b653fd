# ---- plain mode -------------------------------------------------------

test_that("sparsity of 1 or more extracts nothing: every slice is the weighted mean", {
  d <- random_data(30, 5, 2, seed = 3)
  for (sparsity in c(1, 2.5)) {
    res <- general(d$x, d$y, d$xq, comp_list = 1:3, sparsity = sparsity)
    for (i in 1:3) {
      w <- reference_weights(euclidean_to(d$x, d$xq[i, ]), 30, 1)
      centre <- colSums(w * d$y) / sum(w)
      for (a in 1:3) expect_equal(res[i, , a], centre, tolerance = 1e-10)
    }
  }
})

# ---- layout of the result ---------------------------------------------

test_that("comp_list (2, 5) fills every slice in plain mode, only 2 and 5 in robust mode", {
  d <- random_data(20, 5, 2, seed = 4)
  # Four neighbours: cap 3.
  plain <- general(d$x, d$y, d$xq, comp_list = c(2, 5), n_neighbors = 4)
  up_to_cap <- general(d$x, d$y, d$xq, comp_list = 1:3, n_neighbors = 4)
  expect_equal(plain[, , 1:3], up_to_cap)
  expect_identical(plain[, , 4], plain[, , 3])
  expect_identical(plain[, , 5], plain[, , 3])
  # The three counts really differ, so the slices above are not trivially equal.
  expect_false(isTRUE(all.equal(up_to_cap[, , 2], up_to_cap[, , 3])))

  for (method in c(1L, 2L)) {
    robust <- general(d$x, d$y, d$xq, comp_list = c(2, 5), n_neighbors = 4,
                      robust_method = method, hampel_probs = c(0.9, 0.95, 0.99))
    expect_true(all(is.nan(robust[, , c(1, 3, 4)])))
    expect_false(any(is.na(robust[, , c(2, 5)])))
    two <- general(d$x, d$y, d$xq, comp_list = 2, n_neighbors = 4,
                   robust_method = method, hampel_probs = c(0.9, 0.95, 0.99))
    three <- general(d$x, d$y, d$xq, comp_list = 3, n_neighbors = 4,
                     robust_method = method, hampel_probs = c(0.9, 0.95, 0.99))
    expect_identical(robust[, , 2], two[, , 2])
    expect_identical(robust[, , 5], three[, , 3])
    repeated <- general(d$x, d$y, d$xq, comp_list = c(5, 2, 5), n_neighbors = 4,
                        robust_method = method, hampel_probs = c(0.9, 0.95, 0.99))
    expect_identical(repeated, robust)
  }
})

test_that("a single neighbour gives cap 0 and that row's responses everywhere", {
  d <- random_data(15, 4, 2, seed = 5)
  for (method in c(0L, 1L, 2L)) {
    res <- general(d$x, d$y, d$xq, comp_list = c(1, 3), n_neighbors = 1,
                   robust_method = method, mean_center = FALSE)
    slices <- if (method == 0) 1:3 else c(1, 3)
    for (i in 1:3) {
      nearest <- d$y[nearest_rows(d$x, d$xq[i, ], 1), ]
      for (a in slices) expect_equal(res[i, , a], nearest)
    }
    if (method != 0) expect_true(all(is.nan(res[, , 2])))
  }
})

test_that("no queries give an empty cube, no training rows a NaN cube", {
  d <- random_data(10, 3, 2, seed = 7)
  empty <- general(d$x, d$y, d$xq[0, , drop = FALSE], comp_list = c(1, 4))
  expect_identical(dim(empty), c(0L, 2L, 4L))
  no_train <- general(d$x[0, ], d$y[0, ], d$xq, comp_list = c(1, 4))
  expect_identical(dim(no_train), c(3L, 2L, 4L))
  # NaN, which R keeps apart from NA.
  expect_true(all(is.nan(no_train)))
})

# ---- argument limits ----------------------------------------------------

test_that("an infinite width and absent Hampel probabilities where none are read are valid", {
  # (Arguments outside the routine's contract are refused: see
  # test-input-errors.R.)
  d <- random_data(12, 3, 1, seed = 8)
  call <- function(comp_list = 1:2, ...)
    general(d$x, d$y, d$xq, comp_list = comp_list, ...)
  expect_false(anyNA(call(kernel_width = Inf)))
  expect_false(anyNA(call(robust_method = 1L, hampel_probs = numeric(0))))
  expect_false(anyNA(call(hampel_probs = numeric(0))))
})

# ---- robust statistics (through the C++ harness) ------------------------

test_that("weighted median and robust scale follow their tie and fall-back rules", {
  h <- load_harness("robust_harness.cpp")
  median_cases <- list(
    list(x = c(1, 2, 3), w = c(1, 1, 1), expected = 2),
    list(x = c(4, 1, 3, 2), w = c(1, 1, 1, 1), expected = 2.5),
    list(x = 5, w = 3, expected = 5),
    list(x = c(1, 2, 3), w = c(1, 1, 10), expected = 3),
    list(x = c(7, 3, 9, 3), w = c(0, 0, 0, 0), expected = 3),
    list(x = c(7, 1, 9, 3), w = c(0, 0, 0, 0), expected = 2),
    list(x = 4, w = 0, expected = 4),
    # Half the weight exactly after the tied 2s: average with the next value.
    list(x = c(2, 5, 2, 9), w = c(1, 1, 1, 1), expected = 3.5),
    list(x = c(2, 5, 2, 9), w = c(1, 2, 0.5, 0.5), expected = 5)
  )
  for (cs in median_cases)
    expect_equal(h$harness_weighted_median(cs$x, cs$w), cs$expected,
                 info = paste(cs$x, collapse = ","))
  expect_error(h$harness_weighted_median(c(1, NaN, 2), c(1, 1, 1)),
               "sort_index(): detected NaN", fixed = TRUE)

  expect_identical(h$harness_robust_scale(c(0, 0, 0), c(1, 1, 1)), 1)
  expect_equal(h$harness_robust_scale(c(0, 0, 0, 2, 4), rep(1, 5)), 3)
  expect_equal(h$harness_robust_scale(c(0, 4, 0, 2, 0), c(1, 1, 1, 1, 5)), 3)
  expect_equal(h$harness_robust_scale(c(1, 2, 3), c(1, 1, 1)), 2)
})

test_that("spatial median: coincident rows, two rows, one column, optimality", {
  h <- load_harness("robust_harness.cpp")
  same <- matrix(c(1.5, -2, 3), 4, 3, byrow = TRUE)
  expect_equal(drop(h$harness_spatial_median(same, 1:4)), c(1.5, -2, 3))
  expect_equal(drop(h$harness_spatial_median(rbind(c(0, 2), c(4, -2)), c(1, 1))),
               c(2, 0))
  # One column: the weighted median, not the weighted mean.
  expect_identical(drop(h$harness_spatial_median(matrix(c(1, 2, 10)), c(1, 1, 1))),
                   h$harness_weighted_median(c(1, 2, 10), c(1, 1, 1)))
  # The starting mean sits on a data row: no division by zero.
  on_row <- rbind(c(0, 0), c(1, 0), c(-1, 0), c(0, 3), c(0, -3))
  expect_equal(drop(h$harness_spatial_median(on_row, rep(1, 5))), c(0, 0))
  # At the result, the weighted unit vectors towards the rows cancel.
  set.seed(9)
  x <- matrix(rnorm(60), 20, 3)
  w <- runif(20)
  centre <- drop(h$harness_spatial_median(x, w))
  diff <- sweep(x, 2, centre)
  pull <- colSums(w * diff / sqrt(rowSums(diff^2)))
  expect_lt(max(abs(pull)), 1e-8)
})

test_that("Fair and Hampel weights at their boundaries, cut-offs with df raised to 1", {
  h <- load_harness("robust_harness.cpp")
  c0 <- 1.7
  expect_identical(h$harness_fair_weight(0, c0), 1)
  expect_equal(h$harness_fair_weight(c0, c0), 0.25)
  expect_equal(h$harness_fair_weight(-3 * c0, c0), 1 / 16)

  hampel <- function(r) h$harness_hampel_weight(r, 1, 2, 3)
  expect_identical(hampel(1), 1)
  expect_lt(hampel(1 + 1e-9), 1)
  expect_gt(hampel(1 + 1e-9), 1 - 1e-8)
  expect_equal(hampel(2), 0.5)
  expect_equal(hampel(2 + 1e-12), 0.5, tolerance = 1e-9)
  expect_equal(hampel(2.5), 0.5 / 2.5)
  expect_identical(hampel(3), 0)
  expect_identical(hampel(7), 0)
  expect_identical(hampel(NaN), 0)

  probs <- c(0.9, 0.95, 0.99)
  expect_equal(drop(h$harness_chi_cutoffs(probs, 3)), sqrt(qchisq(probs, 3)))

  set.seed(10)
  e <- matrix(rnorm(21), 21, 1)
  w <- rep(1, 21)
  centred <- abs(e[, 1] - median(e[, 1]))
  mad_raw <- median(centred)
  for (method in 2:3) {
    spread <- if (method == 2) 1.4826 * mad_raw else mad_raw
    cut <- sqrt(qchisq(probs, 1))
    expected <- vapply(centred / spread, h$harness_hampel_weight, 0,
                       cut[1], cut[2], cut[3])
    expect_equal(drop(h$harness_residual_weights(e, w, method, 1, probs, 1)), expected)
    # A single mean-centred response has df 0, taken as 1.
    expect_identical(h$harness_residual_weights(e, w, method, 1, probs, 0),
                     h$harness_residual_weights(e, w, method, 1, probs, 1))
  }
  lengths <- centred / mad_raw
  fair <- vapply(lengths / median(lengths), h$harness_fair_weight, 0, c = c0)
  expect_equal(drop(h$harness_residual_weights(e, w, 1, c0, probs, 1)), fair)
  # A residual column with no spread at all: scale 1, no division by zero.
  flat <- h$harness_residual_weights(matrix(2, 5, 1), rep(1, 5), 2, 1, probs, 1)
  expect_identical(drop(flat), rep(1, 5))
})

test_that("robust local sets start from leverage weights around the spatial median", {
  h <- load_harness("robust_harness.cpp")
  probs <- c(0.9, 0.95, 0.99)
  t <- qnorm(probs)
  a <- (t[2] + t[3]) / 2
  b <- t[3] + 1
  # Symmetric about the origin, so the spatial median is 0 and the weighted
  # median leverage (the robust scale) is 1.
  x <- rbind(c(1, 0), c(-1, 0), c(0, 1), c(0, -1),
             c(1, 0), c(-1, 0), c(0, 1), c(0, -1),
             c(a, 0), c(-a, 0), c(0, b), c(0, -b))
  y <- cbind(seq_len(12), (1:12)^2)
  n <- nrow(x)
  dist <- seq(0.5, 2, length.out = n)
  query <- c(0.3, -0.2)

  hampel <- h$harness_prepare_local_set(x, y, dist, query,
    harness_settings(n, robust_method = 2L, hampel_probs = probs))
  expect_equal(drop(hampel$query_centered), query, tolerance = 1e-12)
  expect_equal(drop(hampel$robust_weights),
               c(rep(1, 8), rep(t[1] / (t[2] + t[3]), 2), 1e-6, 1e-6))
  expect_equal(drop(hampel$y_center), colMeans(y))
  expect_identical(hampel$max_comp, 2)

  fair <- h$harness_prepare_local_set(x, y, dist, query,
    harness_settings(n, robust_method = 1L, fair_constant = 2))
  expect_equal(drop(fair$robust_weights),
               1 / (abs(c(rep(1, 8), a, a, b, b) / 2) + 1)^2)

  # Median centring adds response-side weights and centres on the median.
  median_set <- h$harness_prepare_local_set(x, y, dist, query,
    harness_settings(n, robust_method = 1L, fair_constant = 2,
                     mean_center = FALSE, resid_df = 2))
  expect_equal(drop(median_set$y_center), c(6.5, 42.5))
  response <- h$harness_residual_weights(median_set$y_centered, rep(1, n), 1L, 2,
                                   probs, 2)
  expect_equal(drop(median_set$robust_weights),
               pmax(drop(fair$robust_weights) * drop(response), 1e-6))

  # All rows on the centre: scale 1 and every weight 1.
  flat <- h$harness_prepare_local_set(matrix(3, 6, 2), y[1:6, ], dist[1:6], query,
    harness_settings(6L))
  expect_identical(drop(flat$robust_weights), rep(1, 6))
})

# ---- weighted PLS kernel (through the C++ harness) ----------------------

test_that("the kernel ignores the weights' scale and rows of weight zero", {
  h <- load_harness("robust_harness.cpp")
  set.seed(11)
  x <- scale(matrix(rnorm(60), 15, 4), scale = FALSE)
  y <- scale(matrix(rnorm(30), 15, 2), scale = FALSE)
  w <- runif(15, 0.2, 1)
  x0 <- rnorm(4)
  fit <- h$harness_fit_weighted_pls(x, y, w, 3, 0, x0, 1e-12, FALSE)
  expect_identical(fit$n_fitted, 3)
  for (factor in c(1e-3, 1e4)) {
    scaled <- h$harness_fit_weighted_pls(x, y, factor * w, 3, 0, x0, 1e-12, FALSE)
    expect_equal(scaled$pred_path, fit$pred_path, tolerance = 1e-10)
    expect_equal(scaled$y_loadings, fit$y_loadings, tolerance = 1e-10)
  }
  # An extra row of weight zero, however extreme, changes nothing but gets
  # a score of its own.
  with_zero <- h$harness_fit_weighted_pls(rbind(x, c(50, -80, 3, 9)),
                                    rbind(y, c(1e3, -1e3)), c(w, 0), 3, 0, x0,
                                    1e-12, FALSE)
  expect_equal(with_zero$pred_path, fit$pred_path, tolerance = 1e-10)
  expect_equal(with_zero$score_ss, fit$score_ss, tolerance = 1e-10)
  expect_equal(dim(with_zero$scores), c(16L, 3L))

  none <- h$harness_fit_weighted_pls(x, y, 0 * w, 3, 0, x0, 1e-12, FALSE)
  expect_identical(none$n_fitted, 0)
  expect_identical(dim(none$scores), c(15L, 0L))
  expect_identical(none$pred_path, matrix(0, 2, 3))
})

test_that("the kernel stops early, repeats the last prediction and keeps diagnostics", {
  h <- load_harness("robust_harness.cpp")
  set.seed(12)
  # Rank 2 predictors: a third component has nothing left to explain.
  base <- matrix(rnorm(24), 12, 2)
  x <- scale(base %*% matrix(rnorm(8), 2, 4), scale = FALSE)
  y <- scale(matrix(rnorm(12)), scale = FALSE)
  w <- runif(12, 0.5, 1)
  x0 <- rnorm(4)
  fit <- h$harness_fit_weighted_pls(x, y, w, 4, 0, x0, 1e-10, TRUE)
  expect_identical(fit$n_fitted, 2)
  expect_identical(fit$pred_path[, 3], fit$pred_path[, 2])
  expect_identical(fit$pred_path[, 4], fit$pred_path[, 2])
  ref <- reference_pls(x, y, w, x0, 2, center = FALSE)
  expect_equal(drop(fit$pred_path[, 1:2]), drop(ref$pred), tolerance = 1e-8)

  expect_identical(dim(fit$x_weights), c(4L, 2L))
  expect_identical(dim(fit$x_loadings), c(4L, 2L))
  expect_length(fit$query_scores, 2)
  deflated <- x - fit$scores %*% t(fit$x_loadings)
  expect_equal(drop(fit$x_resid_ss), rowSums(deflated^2), tolerance = 1e-10)
  query_left <- x0 - fit$x_loadings %*% fit$query_scores
  expect_equal(fit$query_resid_ss, sum(query_left^2), tolerance = 1e-10)

  plain <- h$harness_fit_weighted_pls(x, y, w, 4, 0, x0, 1e-10, FALSE)
  expect_identical(plain$pred_path, fit$pred_path)
  expect_length(plain$x_weights, 0)
  expect_length(plain$x_resid_ss, 0)
  expect_identical(plain$query_resid_ss, 0)

  # Sparse directions: predictors never selected keep a zero loading.
  sparse <- h$harness_fit_weighted_pls(x, y, w, 2, 0.9, x0, 1e-10, TRUE)
  never <- rowSums(sparse$x_weights != 0) == 0
  expect_true(any(never))
  expect_true(all(sparse$x_loadings[never, ] == 0))
})

# ---- robust model driver -------------------------------------------------

test_that("robust models match a step-by-step reweighting, also through the routine", {
  h <- load_harness("robust_harness.cpp")
  d <- random_data(40, 5, 2, seed = 13)
  d$y[3, ] <- d$y[3, ] + 8   # an outlier to give the weights something to do
  probs <- c(0.9, 0.95, 0.99)
  cases <- expand.grid(method = 1:3, mean_center = c(TRUE, FALSE),
                       max_iter = c(1L, 4L), q = c(1, 2))
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    y <- d$y[, seq_len(cs$q), drop = FALSE]
    settings <- harness_settings(30L, robust_method = cs$method,
                                 kernel_width = 1, hampel_probs = probs,
                                 max_iter = cs$max_iter,
                                 mean_center = cs$mean_center,
                                 resid_df = cs$q - cs$mean_center)
    dist <- sqrt(rowSums(sweep(d$x, 2, d$xq[1, ])^2))
    local <- h$harness_prepare_local_set(d$x, y, dist, d$xq[1, ], settings)
    model <- h$harness_fit_query_model(local, 3, settings)
    ref <- reference_robust_model(h, local, 3, settings)
    info <- paste(names(cs), unlist(cs), collapse = " ")
    expect_equal(drop(model$prediction), ref$prediction, tolerance = 1e-8,
                 info = info)
    expect_equal(drop(model$fit_weights), ref$fit_weights, tolerance = 1e-8,
                 info = info)
    routine <- general(d$x, y, d$xq[1, , drop = FALSE], comp_list = 3,
                       n_neighbors = 30, robust_method = cs$method,
                       hampel_probs = probs, max_iter = cs$max_iter,
                       mean_center = cs$mean_center)
    expect_equal(routine[1, , 3], ref$prediction, tolerance = 1e-8, info = info)
  }
})

test_that("a fit without components gives the centre plus the residual location", {
  h <- load_harness("robust_harness.cpp")
  local <- list(weights = c(1, 1, 2), x_centered = matrix(c(1, -1, 0, 0, 1, -1), 3),
                y_centered = matrix(c(-1, 0, 4), 3), y_center = 10,
                query_centered = c(0.5, 0.5), robust_weights = c(1, 0.5, 0.25))
  for (mean_center in c(TRUE, FALSE)) {
    s <- harness_settings(3L, mean_center = mean_center, sparsity = 1,
                          max_iter = 5L)
    model <- h$harness_fit_query_model(local, 2, s)
    expect_identical(model$n_fitted, 0)
    expect_equal(drop(model$fit_weights), c(1, 0.5, 0.5))
    # Median: half the weight is reached exactly at 0, so 0 and 4 are averaged.
    location <- if (mean_center) (-1 + 0 + 2) / 2 else 2
    expect_equal(drop(model$prediction), 10 + location)
  }
})

test_that("robust reweighting with median centring resists gross response outliers", {
  set.seed(14)
  x <- matrix(rnorm(120), 40, 3)
  truth <- function(x) drop(x %*% c(1, -2, 0.5))
  y <- matrix(truth(x))
  xq <- matrix(rnorm(6), 2, 3)
  # Corrupt the training rows nearest to each query.
  for (i in 1:2) y[nearest_rows(x, xq[i, ], 2), 1] <- 50
  common <- list(x, y, xq, comp_list = 3, kernel_width = 2, n_neighbors = 25)
  plain_error <- abs(do.call(general, common)[, 1, 3] - truth(xq))
  expect_gt(min(plain_error), 5)
  # The local model has no intercept of its own, so even clean rows leave a
  # small offset after the median centring; the outliers' pull is what goes.
  for (method in 1:3) {
    robust <- do.call(general, c(common, list(robust_method = method,
                                              max_iter = 30L,
                                              mean_center = FALSE)))[, 1, 3]
    expect_lt(max(abs(robust - truth(xq)) / plain_error), 0.2)
  }
})

test_that("the basic and general routines agree on plain dense models", {
  # Two engines of the same model: a change to one alone shows here.
  cases <- expand.grid(q = c(1, 3), k = c(5, 25, 40), width = c(0.5, 2, Inf),
                       ncomp = c(1, 4))
  d <- make_data(n = 40, p = 12, q = 3, m = 9, seed = 23)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    y <- d$y[, seq_len(case$q), drop = FALSE]
    basic <- predict_cpp(d$x, y, d$xq, d$d, d$dq, n_comp = case$ncomp,
                         kernel_width = case$width, n_neighbors = case$k,
                         tol = 1e-12)
    general_cube <- general(d$x, y, d$xq, d$d, d$dq,
                            comp_list = seq_len(case$ncomp),
                            kernel_width = case$width, n_neighbors = case$k)
    expect_equal(general_cube, basic, tolerance = 1e-8,
                 label = paste(names(case), unlist(case), collapse = " "))
  }
})

test_that("gathering local rows with or without the transposed copy gives the same bits", {
  # 60 training rows, 10 neighbours: a call of 16 queries gathers 160 rows
  # (below 3 n, no copy), one of 32 gathers 320 (the row-major copy). The
  # first group of 16 is the same in both calls, so its results must be
  # identical whichever way its rows were gathered.
  dat <- make_data(n = 60, p = 12, q = 2, m = 16, seed = 5)
  doubled <- rbind(dat$xq, dat$xq)
  first <- seq_len(16)
  leading_rows <- function(a, rows) {
    if (is.null(dim(a))) return(a[rows])
    index <- rep(list(TRUE), length(dim(a)))
    index[[1]] <- rows
    do.call(`[`, c(list(a), index, drop = FALSE))
  }
  for (robust in c(0L, 1L)) {
    label <- paste("robust method", robust)
    small <- general(dat$x, dat$y, dat$xq, comp_list = 1:4, n_neighbors = 10L,
                     robust_method = robust)
    large <- general(dat$x, dat$y, doubled, comp_list = 1:4,
                     n_neighbors = 10L, robust_method = robust)
    expect_identical(large[first, , , drop = FALSE], small, label = label)
    # The robust local routine's weight sums can move in the last bit with
    # where its buffers land, whichever way the rows are gathered: the
    # local routine is held to the plain fit.
    if (robust != 0L) next
    small <- local_cpp(dat$x, dat$y, dat$xq, n_comp = 4L, n_neighbors = 10L,
                       robust_method = robust)
    large <- local_cpp(dat$x, dat$y, doubled, n_comp = 4L, n_neighbors = 10L,
                       robust_method = robust)
    for (part in names(small)) {
      value <- large[[part]]
      # Per-query parts by their rows; the counts over all queries double.
      per_query <- NROW(value) == nrow(doubled)
      expect_identical(if (per_query) leading_rows(value, first) else value,
                       if (per_query) small[[part]] else 2 * small[[part]],
                       label = paste(label, part))
    }
  }
})
