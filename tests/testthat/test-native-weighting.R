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
    expect_identical(korvane:::basic_block_size(s$n, s$p, s$q, s$r, s$comp),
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
    expect_equal(harness$harness_column_cross_product(x, TRUE), expected,
                 tolerance = 1e-12, info = info)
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
  for (portable in c(FALSE, TRUE)) {
    full <- cross(train, queries, portable)
    expect_equal(full, train %*% queries, tolerance = 1e-12)
    for (j in c(1, 6, 7, 97, 101))
      expect_identical(cross(train, queries[, j, drop = FALSE], portable),
                       full[, j, drop = FALSE], info = paste(portable, j))
    expect_identical(cross(train, queries[, 50:58], portable), full[, 50:58])
    # Dropping the first rows moves every other row to another tile lane.
    expect_identical(cross(train[-(1:3), ], queries, portable), full[-(1:3), ])
  }
  # The portable kernel sums as R does, one rounded product at a time, in
  # coordinate order (unless its build fuses multiply-adds).
  if (!harness$harness_portable_fuses()) {
    small <- queries[1:300, 1:7]
    slow <- matrix(0, nrow(train), ncol(small))
    for (j in seq_len(ncol(small)))
      for (k in seq_len(ncol(train)))
        slow[, j] <- slow[, j] + train[, k] * small[k, j]
    expect_identical(cross(train, small, TRUE), slow)
  }
  expect_identical(dim(cross(train[0, ], queries, FALSE)), c(0L, 101L))
  expect_identical(cross(train[, 0], queries[0, ], TRUE), matrix(0, 203, 101))
})
