# The interval routine: one pass with the local routine's predictions and
# leverage, and each query's nearest training rows.

test_that("predictions, T2 and effective neighbours are the local routine's bits", {
  set.seed(21)
  n <- 150; p <- 30
  x <- matrix(rnorm(n * p), n)
  y <- cbind(x[, 1] + 0.3 * x[, 2]^2 + rnorm(n, sd = 0.2), rnorm(n))
  xq <- matrix(rnorm(40 * p), 40)
  settings <- list(
    list(n_neighbors = 50L, kernel_width = 1),
    list(n_neighbors = n, kernel_width = Inf, sparsity = 0.3),
    list(n_neighbors = 60L, kernel_width = 2, robust_method = 1L,
         mean_center = FALSE),
    list(n_neighbors = 60L, kernel_width = 2, robust_method = 2L),
    list(n_neighbors = 40L, kernel_width = 1, pls_method = 1L),
    list(n_neighbors = 2L, kernel_width = 1))  # one row of model: no component
  for (s in settings) {
    args <- c(list(x, y, xq, x[, 1:5], xq[, 1:5], n_comp = 4L), s)
    got <- do.call(intervals_cpp, c(args, list(difficulty_neighbors = 12L,
                                               threads = 2L)))
    local <- do.call(local_cpp, c(args, list(threads = 1L)))
    info <- paste(names(s), unlist(s), collapse = " ")
    expect_identical(got$pred, local$pred, info = info)
    expect_identical(as.vector(got$T2), local$reliability[, 4], info = info)
    expect_identical(as.vector(got$effective_neighbors), local$reliability[, 1],
                     info = info)
    # The nearest rows of the distance space, as the calibration finds them.
    expect_identical(matrix(as.integer(got$neighbors), nrow(xq)),
                     korvane:::nearest_rows(xq[, 1:5], x[, 1:5], 12L), info = info)
    expect_identical(
      got, do.call(intervals_cpp, c(args, list(difficulty_neighbors = 12L,
                                               threads = 1L))), info = info)
  }
})

test_that("the neighbour count is clamped to the rows and must be positive", {
  set.seed(3)
  x <- matrix(rnorm(60), 12)
  y <- matrix(rnorm(12))
  got <- intervals_cpp(x, y, x[1:3, ], difficulty_neighbors = 50L)
  expect_identical(dim(got$neighbors), c(3L, 12L))
  # A training row is its own nearest row.
  expect_identical(as.vector(got$neighbors[, 1]), c(1, 2, 3))
  expect_error(intervals_cpp(x, y, x[1:3, ], difficulty_neighbors = 0L),
               "difficulty_neighbors must be at least 1")
  empty <- intervals_cpp(x, y, x[0, ])
  expect_identical(dim(empty$pred), c(0L, 1L))
})
