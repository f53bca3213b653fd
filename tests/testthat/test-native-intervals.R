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

# The R expressions the difficulty's native helpers replace: their sums in
# the same order, so the helpers must give the same numbers bit for bit.
r_neighbour_means <- function(values, neighbours, count) {
  total <- matrix(0, nrow(neighbours), ncol(values))
  for (j in seq_len(count))
    total <- total + values[neighbours[, j], , drop = FALSE]
  total / count
}
r_neighbour_distance <- function(from, train, neighbours, count) {
  total <- numeric(nrow(from))
  for (j in seq_len(count))
    total <- total + sqrt(rowSums((from - train[neighbours[, j], ,
                                                drop = FALSE])^2))
  total / count
}
r_library_distance <- function(space, x) {
  centred <- sweep(x, 2, space$center)
  scores <- centred %*% space$rotation
  residual <- centred - tcrossprod(scores, space$rotation)
  std <- sweep(scores, 2, space$sdev, "/")
  list(GH = unname(rowSums(std^2) / space$ncomp),
       SPE = unname(rowSums(residual^2)), scores = unname(std))
}

test_that("the difficulty's native helpers give R's own sums bit for bit", {
  set.seed(8)
  n <- 320; p <- 30
  x <- matrix(rnorm(n * p), n) %*% diag(seq(3, 0.1, length.out = p))
  xq <- matrix(rnorm(300 * p), 300)  # more rows than one extrapolation block
  values <- matrix(abs(rnorm(n * 6)), n)
  for (coords in list(pca = 1:4, raw = seq_len(p))) {
    nb <- korvane:::nearest_rows(xq[, coords], x[, coords], 25L)
    for (count in c(1L, 10L, 25L)) {
      got <- .Call(korvane:::`_korvane_neighbour_means_cpp`, values, nb,
                   as.double(count))
      expect_identical(got[, , 1], r_neighbour_means(values, nb, count))
      # Each row summed alone: the same on one thread as on three.
      for (threads in c(1L, 3L))
        expect_identical(
          as.vector(.Call(korvane:::`_korvane_neighbour_distance_cpp`,
                          xq[, coords], x[, coords], nb, count, threads)),
          r_neighbour_distance(xq[, coords], x[, coords], nb, count),
          info = threads)
    }
    # Several counts in one pass: each the prefix of the longest sum.
    both <- .Call(korvane:::`_korvane_neighbour_means_cpp`, values, nb,
                  c(10, 25))
    expect_identical(both[, , 1], r_neighbour_means(values, nb, 10))
    expect_identical(both[, , 2], r_neighbour_means(values, nb, 25))
  }
  pca <- prcomp(x)
  for (k in c(1L, 5L)) {
    space <- list(center = pca$center, rotation = pca$rotation[, 1:k, drop = FALSE],
                  sdev = pca$sdev[1:k], ncomp = k)
    expect_identical(korvane:::library_distance(space, xq),
                     r_library_distance(space, xq), info = k)
  }
  expect_error(.Call(korvane:::`_korvane_neighbour_means_cpp`, values,
                     matrix(c(1, n + 1), 1), 1),
               "neighbours must be row numbers")
  expect_error(.Call(korvane:::`_korvane_neighbour_means_cpp`, values, nb, 26),
               "count must be between 1")
  # Fewer query rows than neighbour rows: an error, not a read past them.
  expect_error(.Call(korvane:::`_korvane_neighbour_distance_cpp`,
                     xq[1:5, 1:4], x[, 1:4], nb, 10L, 1L),
               "one row per row of from")
})

test_that("many difficulty neighbours come nearest first, ties by row number", {
  # From 32 neighbours on, the routine orders them by buckets of distance:
  # its order must be the neighbour search's (a plain sort), with rows
  # repeated a few times (ties within a bucket) and one row repeated 20
  # times (a bucket sorted whole), for neighbour counts around the limit.
  set.seed(12)
  base <- matrix(rnorm(120 * 4), 120)
  x <- rbind(base, base[rep(1:30, 3), ], base[rep(50, 20), ])
  y <- matrix(rnorm(nrow(x)))
  xq <- rbind(matrix(rnorm(20 * 4), 20), base[c(50, 7), ])
  for (k in c(31L, 32L, 60L, 200L)) {
    got <- intervals_cpp(x, y, xq, n_comp = 2L, n_neighbors = 40L,
                         difficulty_neighbors = k)
    expect_identical(matrix(as.integer(got$neighbors), nrow(xq)),
                     korvane:::nearest_rows(xq, x, k), info = k)
  }
})
