test_that("similarity weights follow the kernel over the k nearest rows", {
  harness <- load_harness("weighting_harness.cpp")
  set.seed(2)
  dist <- rexp(30)
  for (case in list(list(k = 30, width = 1, robust = FALSE),
                    list(k = 12, width = 0.3, robust = FALSE),
                    list(k = 12, width = 0.3, robust = TRUE),
                    list(k = 1, width = 1, robust = TRUE),
                    list(k = 25, width = 0.01, robust = FALSE))) {
    res <- harness$harness_similarity_weights(dist, case$k, case$width, case$robust)
    expected <- reference_weights(dist, case$k, case$width, case$robust)
    expect_equal(res$weights, expected, tolerance = 1e-14)
    expect_identical(res$count, as.numeric(sum(expected > 0)))
    expect_setequal(res$index[seq_len(case$k)], order(dist)[seq_len(case$k)] - 1)
    expect_identical(max(res$weights), 1)
  }
})

test_that("degenerate spreads fall back as documented", {
  harness <- load_harness("weighting_harness.cpp")
  # All selected distances equal: every selected row weighs 1.
  for (robust in c(FALSE, TRUE)) {
    res <- harness$harness_similarity_weights(c(2, 2, 2, 5, 9), 3, 1, robust)
    expect_identical(res$weights, c(1, 1, 1, 0, 0))
    expect_identical(res$count, 3)
  }
  # More than half the distances at their median: the MAD is 0 and the
  # standard deviation takes over.
  dist <- c(1, 1, 1, 1, 3, 4)
  res <- harness$harness_similarity_weights(dist, 6, 1, TRUE)
  expect_equal(res$weights, exp(-(dist - 1) / sd(dist)))
  # Infinite distances give an unusable scale; ties beyond k are dropped.
  res <- harness$harness_similarity_weights(c(0, Inf, 1), 3, 1, FALSE)
  expect_identical(res$weights, c(1, 1, 1))
  res <- harness$harness_similarity_weights(c(3, 1, 2, 2, 2, 7), 3, 1, FALSE)
  expect_identical(res$weights[c(1, 2, 6)], c(0, 1, 0))
  expect_identical(sum(res$weights[3:5] > 0), 2L)
  # Kernel values below the double epsilon are not stored or counted.
  res <- harness$harness_similarity_weights(c(0, 0.1, 100), 3, 1e-5, FALSE)
  expect_identical(res$weights, c(1, 0, 0))
  expect_identical(res$count, 1)
  # A NaN kernel width stores nothing.
  expect_identical(harness$harness_similarity_weights(c(0, 1, 2), 3, NaN, FALSE)$count, 0)
})

test_that("median and block size", {
  harness <- load_harness("weighting_harness.cpp")
  for (values in list(c(3, 1, 2), c(4, 1, 3, 2), 7, c(5, 5, 1, 9, 2, 8)))
    expect_identical(harness$harness_median(values), median(values))
  expect_identical(harness$harness_block_size(1000, 100, 1, 100, 10), 256)
  expect_identical(harness$harness_block_size(1e5, 1000, 5, 50, 20), 48)
  expect_identical(harness$harness_block_size(1e7, 10, 1, 10, 5), 1)
  expect_identical(harness$harness_block_size(1, 1, 1, 1, 1), 256)
  # The R layer chunks queries on the same group and block boundaries.
  expect_identical(korvane:::query_group_size,
                   as.integer(harness$harness_query_group_size()))
  shapes <- expand.grid(n = c(1, 50, 2000, 1e5), p = c(1, 401, 5000),
                        q = c(1, 3), r = c(2, 40), comp = c(1, 15, 200))
  for (i in seq_len(nrow(shapes))) {
    s <- shapes[i, ]
    expect_identical(korvane:::predict_block_size(s$n, s$p, s$q, s$r, s$comp),
                     as.integer(harness$harness_block_size(s$n, s$p, s$q, s$r,
                                                           s$comp)),
                     label = paste(unlist(s), collapse = " "))
  }
})

test_that("rows tied at the k-th distance are selected lowest row number first", {
  harness <- load_harness("weighting_harness.cpp")
  set.seed(4)
  # Few distinct values over many rows put the k-th place inside a run of
  # ties, in buffers long enough for the selection to partition them.
  cases <- list(
    list(dist = c(3, 1, 2, 2, 2, 7), k = 2:4),
    list(dist = c(2, 2, 2, 2), k = 1:3),
    list(dist = sample(c(0.5, 1, 1.5, Inf), 200, TRUE), k = c(1, 37, 100, 199)),
    list(dist = rep(5:1, each = 40), k = c(20, 41, 139)),
    list(dist = c(rep(1, 90), rexp(60), rep(0.25, 50))[sample(200)],
         k = c(30, 60, 120)))
  for (case in cases) {
    for (k in case$k) {
      for (robust in c(FALSE, TRUE)) {
        info <- sprintf("n = %d, k = %d, robust = %s", length(case$dist), k, robust)
        res <- harness$harness_similarity_weights(case$dist, k, 1, robust)
        expect_identical(sort(res$index[seq_len(k)]) + 1,
                         as.numeric(sort(order(case$dist)[seq_len(k)])), info = info)
        expect_equal(res$weights, reference_weights(case$dist, k, 1, robust),
                     tolerance = 1e-14, info = info)
      }
    }
  }
})

test_that("repeated distance rows point to their first equal row; NaN rows equal nothing", {
  harness <- load_harness("weighting_harness.cpp")
  # Each row's first equal row the slow way; a comparison with NaN or NA is
  # not equality.
  first_equal <- function(d) {
    vapply(seq_len(nrow(d)), function(i) {
      for (j in seq_len(i - 1)) if (isTRUE(all(d[j, ] == d[i, ]))) return(j)
      i
    }, 0)
  }
  set.seed(9)
  cases <- list(
    runs = matrix(sample(0:2, 600, TRUE), 300, 2),
    one_column = matrix(c(2, 1, 2, 2, 1, 3)),
    later_column = rbind(c(1, 2, 3), c(1, 2, 4), c(1, 2, 3), c(0, 2, 3)),
    signed_zero_and_inf = rbind(c(0, Inf), c(-0, Inf), c(0, -Inf), c(-0, -Inf)),
    nan_and_na = rbind(c(1, NaN), c(1, NaN), c(NA, 2), c(1, 2), c(NA, 2), c(1, 2)),
    distinct = matrix(rnorm(40), 20, 2),
    no_columns = matrix(0, 5, 0))
  for (name in names(cases)) {
    d <- cases[[name]]
    first <- first_equal(d)
    repeated <- which(first < seq_len(nrow(d)))
    res <- harness$harness_repeated_rows(d)
    expect_identical(res$rows, as.numeric(repeated), info = name)
    expect_identical(res$first, first[repeated], info = name)
  }
})

test_that("the global PCA's cross-product is crossprod(x), exactly symmetric, on either kernel", {
  harness <- load_harness("weighting_harness.cpp")
  set.seed(32)
  # One row, one column, fewer rows than columns, and column counts off both
  # tile widths (8 and 6) with more rows than one pass sums (256) and more
  # columns than one panel holds (96).
  shapes <- list(c(1, 1), c(1, 9), c(5, 1), c(3, 50), c(257, 13),
                 c(600, 101), c(300, 203))
  for (shape in shapes) {
    x <- matrix(rnorm(prod(shape), 3), shape[1], shape[2])
    expected <- crossprod(x)
    info <- paste(shape, collapse = " x ")
    helper <- korvane:::native_crossprod(x)
    expect_equal(helper, expected, tolerance = 1e-12, info = info)
    expect_identical(helper, t(helper), info = info)
    expect_equal(harness$harness_column_cross_product(x, "portable"),
                 expected, tolerance = 1e-12, info = info)
    # Two AVX2 tiles at once (where the processor has AVX-512) give their
    # bits.
    expect_identical(harness$harness_column_cross_product(x, "best"),
                     harness$harness_column_cross_product(x, "avx2"),
                     info = info)
  }
  named <- matrix(1:6 + 0.5, 3, dimnames = list(NULL, c("a", "b")))
  expect_identical(dimnames(korvane:::native_crossprod(named)),
                   dimnames(crossprod(named)))
  expect_identical(korvane:::native_crossprod(matrix(0, 0, 3)), matrix(0, 3, 3))
  expect_identical(korvane:::native_crossprod(matrix(0, 4, 0)), matrix(0, 0, 0))
})

test_that("a query's distance cross-products do not depend on its block or its rows' tiles", {
  harness <- load_harness("weighting_harness.cpp")
  cross <- harness$harness_cross_products
  set.seed(31)
  # More coordinates than one pass sums (256) and more queries than one
  # panel holds (96); row and query counts off the 8 x 6 register tile.
  train <- matrix(rnorm(203 * 300), 203, 300)
  queries <- matrix(rnorm(300 * 101), 300, 101)
  for (portable in c("best", "avx2", "portable")) {
    full <- cross(train, queries, portable)
    expect_equal(full, train %*% queries, tolerance = 1e-12)
    for (j in c(1, 6, 7, 97, 101))
      expect_identical(cross(train, queries[, j, drop = FALSE], portable),
                       full[, j, drop = FALSE], info = paste(portable, j))
    expect_identical(cross(train, queries[, 50:58], portable), full[, 50:58])
    # Dropping the first rows moves every other row to another tile lane.
    expect_identical(cross(train[-(1:3), ], queries, portable), full[-(1:3), ])
    # Rows are packed in chunks (432 rows at 300 coordinates): rows across
    # the first two chunks and of the last, partial one give the bits they
    # give alone.
    tall <- rbind(train, train, train, train[1:5, ])
    by_chunks <- cross(tall, queries[, 1:13], portable)
    expect_identical(by_chunks[407:609, ], full[, 1:13], info = portable)
    expect_identical(by_chunks[610:614, ], full[1:5, 1:13], info = portable)
  }
  # Two AVX2 tiles at once (where the processor has AVX-512) give their bits.
  expect_identical(cross(train, queries, "best"), cross(train, queries, "avx2"))
  # The portable kernel sums as R does, one rounded product at a time, in
  # coordinate order (unless its build fuses multiply-adds).
  if (!harness$harness_portable_fuses()) {
    small <- queries[1:300, 1:7]
    slow <- matrix(0, nrow(train), ncol(small))
    for (j in seq_len(ncol(small)))
      for (k in seq_len(ncol(train)))
        slow[, j] <- slow[, j] + train[, k] * small[k, j]
    expect_identical(cross(train, small, "portable"), slow)
  }
  expect_identical(dim(cross(train[0, ], queries, "best")), c(0L, 101L))
  expect_identical(cross(train[, 0], queries[0, ], "portable"),
                   matrix(0, 203, 101))
})

test_that("rows copied into a group table are the library's rows, in any count and width", {
  harness <- load_harness("weighting_harness.cpp")
  set.seed(33)
  # Counts and widths off the kernel's 4 x 4 blocks, rows in any order and
  # repeated, the first and last rows included.
  x <- matrix(rnorm(23 * 11), 23, 11)
  for (p in c(1, 4, 7, 11))
    for (rows in list(integer(0), 5L, c(23L, 1L, 7L), c(1:9, 23L, 9L)))
      expect_identical(harness$harness_copy_rows_transposed(x[, 1:p, drop = FALSE], rows),
                       t(x[rows, 1:p, drop = FALSE]),
                       info = paste(p, length(rows)))
})

test_that("the local fits' row sums of squares add each square, rounded, in column order", {
  harness <- load_harness("weighting_harness.cpp")
  set.seed(33)
  # Row counts around the kernel's four rows per instruction, column counts
  # around its four columns per sweep; R's own arithmetic rounds each square
  # and each sum.
  slow <- function(r) {
    sums <- numeric(nrow(r))
    for (j in seq_len(ncol(r))) sums <- sums + r[, j] * r[, j]
    sums
  }
  for (h in c(1, 3, 4, 7, 203)) for (cols in c(1, 3, 4, 9)) {
    x <- matrix(rnorm(h * cols, mean = 2), h)
    fitted <- x + matrix(rnorm(h * cols, sd = 1e-3), h)
    info <- paste(h, "rows,", cols, "columns")
    expect_identical(drop(harness$harness_row_squares(x, matrix(0, 0, 0))),
                     slow(x), info = info)
    expect_identical(drop(harness$harness_row_squares(x, fitted)),
                     slow(x - fitted), info = info)
  }
})

# Robust statistics and robust local sets (weighting/robust.cpp,
# weighting/local_set.cpp).

test_that("local sets gathered from the transposed table or a group's table are the column-wise gather's bits", {
  h <- load_harness("robust_harness.cpp")
  set.seed(31)
  # Widths across the gather's bands of columns and its four-row and
  # four-column blocks, local sets of 1 to 203 rows.
  for (shape in list(c(300, 7), c(300, 96), c(300, 97), c(250, 203))) {
    x <- matrix(rnorm(shape[1] * shape[2], mean = 3), shape[1])
    y <- matrix(rnorm(shape[1] * 2), shape[1])
    query <- rnorm(shape[2], mean = 3)
    dist <- sqrt(colSums((t(x) - query)^2))
    for (k in c(1L, 6L, 203L)) {
      settings <- harness_settings(k, kernel_width = 1, robust_method = 0L)
      columns <- h$harness_prepare_local_set(x, y, dist, query, settings)
      rows <- h$harness_prepare_local_set(x, y, dist, query, settings,
                                          transposed = TRUE)
      table <- h$harness_prepare_local_set(x, y, dist, query, settings,
                                           table = TRUE)
      info <- paste(shape[2], "columns,", k, "rows")
      expect_identical(rows, columns, info = info)
      expect_identical(table, columns, info = info)
      chosen <- drop(columns$row_index) + 1
      w <- drop(columns$weights)
      centre <- colSums(x[chosen, , drop = FALSE] * w) / sum(w)
      expect_equal(columns$x_centered,
                   sweep(x[chosen, , drop = FALSE], 2, centre),
                   tolerance = 1e-12, info = info)
    }
  }
  # A robust local set reads its rows from the table too.
  settings <- harness_settings(40L, kernel_width = 1, robust_method = 1L)
  expect_identical(h$harness_prepare_local_set(x, y, dist, query, settings,
                                               table = TRUE),
                   h$harness_prepare_local_set(x, y, dist, query, settings))
})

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

test_that("the screen's products are the same from two tiles at once, in any blocks of rows", {
  harness <- load_harness("weighting_harness.cpp")
  set.seed(22)
  # Row counts off the 16-row tile and its pairs, more coordinates than one
  # pass sums (256), query counts off the 6-query tile, and a library of
  # several chunks (1,488 rows at 700 coordinates) passed whole and in
  # blocks that cut chunks.
  cases <- list(list(n = 203, r = 300, m = 13, blocks = c(0, 50)),
                list(n = 3100, r = 700, m = 7, blocks = c(0, 1488, 1000)),
                list(n = 40, r = 5, m = 6, blocks = 0))
  for (case in cases) {
    train <- matrix(rnorm(case$n * case$r, 2), case$n)
    queries <- matrix(rnorm(case$m * case$r, 2), case$m)
    for (blocks in case$blocks) {
      best <- harness$harness_screen_products(train, queries, "best", blocks)
      if (is.null(best)) skip("this processor has no screen")
      info <- paste(case$n, case$r, blocks)
      expect_identical(
        best, harness$harness_screen_products(train, queries, "avx2", 0),
        info = info)
      # The centre: the mean of at most 256 rows spread over the library.
      taken <- min(case$n, 256)
      centre <- colMeans(train[floor((seq_len(taken) - 1) * case$n / taken) + 1, ,
                               drop = FALSE])
      expect_equal(best$cross,
                   sweep(train, 2, centre) %*% t(sweep(queries, 2, centre)),
                   tolerance = 1e-5, info = info)
    }
  }
})

test_that("the nearest-row screen keeps every row at or within the k-th distance, and few others", {
  harness <- load_harness("weighting_harness.cpp")
  set.seed(21)
  spectra <- simulate_spectra(n = 3020, p = 100, n_bands = 4, noise = 0.002,
                              seed = 21)$x
  near_copies <- function() {
    # Rows at the queries, rows a few units in the last place away from
    # them and from each other, and exact repeats: ties and near-ties at
    # the k-th place that single precision cannot tell apart.
    q <- matrix(rnorm(5 * 64), 5)
    base <- q[rep(1:5, each = 40), ]
    base <- base + outer(rep(c(0, 1, 2, 3) * 2^-50, 50), rep(1, 64)) * base
    list(train = rbind(base, matrix(rnorm(2000 * 64, sd = 0.01), 2000) +
                         q[rep(1:5, 400), ]),
         queries = q, k = c(1, 40, 41, 100))
  }
  far_cluster <- function() {
    # A tight cluster beside rows far away: the far rows set the centre and
    # the bound, which then keeps many rows, but never loses one.
    tight <- matrix(rnorm(1500 * 40, sd = 1e-3), 1500)
    list(train = rbind(tight, matrix(1e5 + rnorm(500 * 40), 500)),
         queries = tight[1:10, ] + 1e-4, k = c(5, 60))
  }
  cases <- list(
    spectra = list(train = spectra[1:3000, ], queries = spectra[3001:3020, ],
                   k = c(1, 50, 200), few = TRUE),
    offset = list(train = spectra[1:3000, ] + 1e4,
                  queries = spectra[3001:3020, ] + 1e4, k = 50, few = TRUE),
    queries_in_library = list(train = spectra[c(1:3000, 1:50), ],
                              queries = spectra[1:20, ], k = c(1, 2, 3, 30),
                              few = TRUE),
    near_copies = near_copies(),
    far_cluster = far_cluster())
  for (name in names(cases)) {
    case <- cases[[name]]
    for (k in case$k) {
      res <- harness$harness_screen(case$train, case$queries, k)
      if (is.null(res)) skip("this processor has no screen")
      info <- paste(name, "k =", k)
      kept <- mapply(function(cand, near) all(near %in% cand),
                     res$candidates, res$nearest)
      expect_true(all(kept), info = info)
      expect_false(any(vapply(res$candidates, is.unsorted, TRUE,
                              strictly = TRUE)), info = info)
      if (isTRUE(case$few))
        expect_lt(mean(lengths(res$candidates)), 4 * k + 10, label = info)
    }
  }
})
