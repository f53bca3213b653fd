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

test_that("the nearest-row screen leaves every neighbour and distance as the full search has them", {
  # The screen runs where the distance space is the training matrix itself
  # (one object as x_train and d_train) of 4,000 rows or more; a copy of the
  # matrix as d_train takes the full search. Neighbours and their order must
  # be the same bit for bit; the kernel's spread is summed in another order,
  # so weights and predictions agree to rounding.
  separate <- function(x) {
    d <- x
    d[1] <- x[1] + 1
    d[1] <- x[1]
    d
  }
  spectra <- simulate_spectra(n = 4040, p = 80, n_bands = 4, noise = 0.002,
                              seed = 31)
  x <- spectra$x[1:4000, ]
  y <- spectra$y[1:4000, , drop = FALSE]
  xq <- spectra$x[4001:4040, ]
  repeats <- x
  repeats[101:160, ] <- x[rep(1:6, 10), ]
  # Centring rows 10,000 away from the origin turns the weights' last bits
  # into the predictions' eleventh digit, whichever search found the rows.
  cases <- list(
    # k = 40: each query gathers its rows; 100: the group's 40 queries share
    # a table of their rows; 500: the call transposes the training rows.
    plain = list(x = x, xq = xq, k = c(40L, 100L, 500L), tolerance = 1e-12),
    offset = list(x = x + 1e4, xq = xq + 1e4, k = 40L, tolerance = 1e-8),
    repeated_rows_and_queries = list(x = repeats, xq = rbind(x[1:6, ], xq),
                                     k = c(5L, 12L), tolerance = 1e-12),
    # Rows far from the others leave the screen unable to tell the near
    # ones apart: the queries fall back to the full search.
    far_rows = list(x = rbind(x[1:3000, ], x[3001:4000, ] + 1e5),
                    xq = xq, k = 20L, tolerance = 1e-12))
  for (name in names(cases)) {
    case <- cases[[name]]
    for (k in case$k) {
      info <- paste(name, "k =", k)
      full <- separate(case$x)
      for (difficulty in c(k, 2L * k)) {
        screened <- intervals_cpp(case$x, y, case$xq, n_neighbors = k,
                                  difficulty_neighbors = difficulty)
        plain <- intervals_cpp(case$x, y, case$xq, d_train = full,
                               n_neighbors = k, difficulty_neighbors = difficulty)
        expect_identical(screened$neighbors, plain$neighbors, info = info)
        expect_equal(screened$pred, plain$pred, tolerance = case$tolerance,
                     info = info)
        expect_identical(intervals_cpp(case$x, y, case$xq, n_neighbors = k,
                                       difficulty_neighbors = difficulty,
                                       threads = 3L),
                         screened, info = info)
      }
      screened <- local_cpp(case$x, y, case$xq, n_neighbors = k, n_comp = 4L)
      plain <- local_cpp(case$x, y, case$xq, d_train = full, n_neighbors = k,
                         n_comp = 4L)
      # Column 2: the distance to the nearest training row.
      expect_identical(screened$reliability[, 2], plain$reliability[, 2],
                       info = info)
      expect_equal(screened$pred, plain$pred, tolerance = case$tolerance,
                   info = info)
      for (robust in c(0L, 1L)) {
        screened <- general(case$x, y, case$xq, comp_list = 1:4,
                            n_neighbors = k, robust_method = robust)
        expect_equal(screened, general(case$x, y, case$xq, d_train = full,
                                       comp_list = 1:4, n_neighbors = k,
                                       robust_method = robust),
                     tolerance = case$tolerance, info = info)
        # Threaded entries against each other: the registered adapter
        # leaves a robust fit's larger products to a BLAS that may use its
        # own threads, and so its last bits.
        expect_identical(general(case$x, y, case$xq, comp_list = 1:4,
                                 n_neighbors = k, robust_method = robust,
                                 threads = 3L),
                         general(case$x, y, case$xq, comp_list = 1:4,
                                 n_neighbors = k, robust_method = robust,
                                 threads = 1L), info = info)
      }
    }
  }
})

test_that("queries screened in rounds over several threads give one thread's bits", {
  # On several threads the screen passes over the library once per round of
  # groups, each thread a block of its rows; 500 queries on 2 threads make
  # two rounds of two groups. Every routine must give the bits of one thread.
  spectra <- simulate_spectra(n = 4500, p = 60, n_bands = 4, noise = 0.002,
                              seed = 32)
  x <- spectra$x[1:4000, ]
  y <- spectra$y[1:4000, , drop = FALSE]
  xq <- spectra$x[4001:4500, ]
  runs <- function(threads) list(
    general = general(x, y, xq, comp_list = 1:3, n_neighbors = 30L,
                      threads = threads),
    local = local_cpp(x, y, xq, n_neighbors = 30L, n_comp = 3L,
                      threads = threads),
    counts = count_stats_cpp(x, y, xq, n_neighbors = 30L, threads = threads),
    intervals = intervals_cpp(x, y, xq, n_neighbors = 30L,
                              difficulty_neighbors = 60L, threads = threads))
  one <- runs(1L)
  expect_identical(runs(2L), one)
  expect_identical(runs(3L), one)
})
