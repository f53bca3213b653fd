# The tuning grid's routine: one neighbour search per query serves every
# point, and each point's predictions are the general routine's for its
# settings.

grid_fixture <- function(seed = 11, n = 120, p = 25, m = 20) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n)
  y <- cbind(x[, 1] - 0.5 * x[, 2]^2 + rnorm(n, sd = 0.1), x[, 3] + rnorm(n))
  # Repeated training rows put ties among the distances.
  x[seq(2, 40, by = 2), ] <- x[seq(1, 39, by = 2), ]
  y[seq(2, 40, by = 2), ] <- y[seq(1, 39, by = 2), ]
  list(x = x, y = y, xq = rbind(x[1:3, ], matrix(rnorm((m - 3) * p), m - 3)),
       d = x[, 1:4], dq = NULL)
}

test_that("every point predicts as the general routine does with its settings", {
  f <- grid_fixture()
  dq <- f$xq[, 1:4]
  # Counts beyond n (clamped), equal widths and counts across robust
  # methods and direction rules: points that share a local set and points
  # that do not.
  points <- expand.grid(n_neighbors = c(10, 45, 500), kernel_width = c(0.7, Inf),
                        sparsity = c(0, 0.4), robust_method = c(0, 1, 2),
                        pls_method = c(0, 1))
  points <- points[-c(5, 17, 30), ]  # an irregular set, not a full product
  comp_max <- 5L
  for (center in c(TRUE, FALSE)) {
    got <- grid_cpp(f$x, f$y, f$xq, f$d, dq, comp_max = comp_max,
                    points = points, mean_center = center, threads = 1L)
    expect_equal(dim(got), c(nrow(f$xq), 2, comp_max * nrow(points)))
    for (g in seq_len(nrow(points))) {
      pt <- points[g, ]
      want <- general(f$x, f$y, f$xq, f$d, dq, comp_list = seq_len(comp_max),
                      kernel_width = pt$kernel_width,
                      n_neighbors = as.integer(pt$n_neighbors),
                      sparsity = pt$sparsity,
                      robust_method = as.integer(pt$robust_method),
                      pls_method = as.integer(pt$pls_method),
                      mean_center = center, threads = 1L)
      expect_equal(got[, , (g - 1) * comp_max + seq_len(comp_max)], want,
                   tolerance = 1e-10, info = paste("point", g, "center", center))
    }
  }
})

test_that("points fitted two at a time give each point's numbers alone", {
  # Points that share a local set without reweighting are fitted in pairs;
  # each point alone is fitted by itself. Groups of four and three (an odd
  # one out), sparsity that stops one fit of a pair before the other, local
  # sets and columns beyond a multiple of four, one and two responses.
  f <- grid_fixture(seed = 3, p = 25)
  points <- rbind(
    expand.grid(n_neighbors = c(10, 45), kernel_width = 0.7,
                sparsity = c(0, 0.9), robust_method = 0, pls_method = c(0, 1)),
    data.frame(n_neighbors = 33, kernel_width = Inf, sparsity = c(0, 0, 0.5),
               robust_method = 0, pls_method = c(0, 1, 1)))
  comp_max <- 12L
  for (y in list(f$y, f$y[, 1, drop = FALSE])) {
    together <- grid_cpp(f$x, y, f$xq, comp_max = comp_max, points = points,
                         threads = 1L)
    for (g in seq_len(nrow(points))) {
      alone <- grid_cpp(f$x, y, f$xq, comp_max = comp_max,
                        points = points[g, ], threads = 1L)
      expect_identical(together[, , (g - 1) * comp_max + seq_len(comp_max),
                                drop = FALSE], alone,
                       info = paste("point", g, "responses", ncol(y)))
    }
  }
})

test_that("results do not depend on the threads or on the other queries", {
  f <- grid_fixture(seed = 5, m = 40)
  points <- data.frame(n_neighbors = c(15, 60, 60), kernel_width = c(1, 1, 2),
                       sparsity = 0, robust_method = c(0, 1, 0),
                       pls_method = c(0, 0, 1))
  one <- grid_cpp(f$x, f$y, f$xq, comp_max = 4L, points = points, threads = 1L)
  two <- grid_cpp(f$x, f$y, f$xq, comp_max = 4L, points = points, threads = 2L)
  expect_identical(one, two)
  # A query's answer from a batch of its own agrees to rounding (its
  # distances come from a smaller product).
  alone <- grid_cpp(f$x, f$y, f$xq[7, , drop = FALSE], comp_max = 4L,
                    points = points, threads = 1L)
  expect_equal(alone[1, , ], one[7, , ], tolerance = 1e-10)
})

test_that("training rows read by their numbers predict as a copy of them does", {
  f <- grid_fixture(seed = 3)
  points <- data.frame(n_neighbors = c(12, 40, 40, 200), kernel_width = c(1, 1, Inf, 2),
                       sparsity = c(0, 0.3, 0, 0), robust_method = c(0, 0, 1, 2),
                       pls_method = c(0, 1, 0, 0))
  # An irregular subset with the repeated rows in it; counts beyond it
  # are clamped to its size, not to the library's.
  train <- sort(c(seq(1, 40), sample(41:120, 50)))
  copied <- grid_cpp(f$x[train, ], f$y[train, ], f$xq, f$d[train, ],
                     f$xq[, 1:4], comp_max = 4L, points = points, threads = 1L)
  for (threads in c(1L, 2L)) {
    mapped <- grid_cpp(f$x, f$y, f$xq, f$d[train, ], f$xq[, 1:4], comp_max = 4L,
                       points = points, train_rows = as.double(train),
                       threads = threads)
    expect_identical(mapped, copied)
  }
  bad <- list(list(rows = as.double(train[-1]), error = "one entry per row of d_train"),
              list(rows = replace(as.double(train), 3, 121), error = "row numbers of x_train"),
              list(rows = replace(as.double(train), 3, 2.5), error = "row numbers of x_train"),
              list(rows = replace(as.double(train), 3, NA), error = "row numbers of x_train"))
  for (case in bad)
    expect_error(grid_cpp(f$x, f$y, f$xq, f$d[train, ], f$xq[, 1:4],
                          points = points, train_rows = case$rows),
                 case$error, info = case$error)
})

test_that("bad grids fail with messages naming the argument", {
  f <- grid_fixture()
  ok <- data.frame(n_neighbors = 10, kernel_width = 1, sparsity = 0,
                   robust_method = 0, pls_method = 0)
  cases <- list(
    list(points = transform(ok, n_neighbors = 2.5), error = "n_neighbors must hold whole numbers"),
    list(points = transform(ok, n_neighbors = NA), error = "n_neighbors must hold whole numbers"),
    list(points = transform(ok, robust_method = 3e9), error = "robust_method must hold whole numbers"),
    list(points = transform(ok, pls_method = 2), error = "pls_method must be 0"),
    list(points = transform(ok, kernel_width = 0), error = "kernel_width"),
    list(points = ok[0, ], error = "the grid has no point"))
  for (case in cases)
    expect_error(grid_cpp(f$x, f$y, f$xq, points = case$points, threads = 1L),
                 case$error, info = case$error)
  uneven <- ok
  expect_error(korvane:::call_native("grid", list(
    x_train = f$x, y_train = f$y, x_query = f$xq, d_train = f$x,
    d_query = f$xq, comp_max = 3L, n_neighbors = c(10, 20), kernel_width = 1,
    sparsity = 0, robust_method = 0, pls_method = 0, fair_constant = 1.345,
    hampel_probs = c(0.95, 0.975, 0.999), max_iter = 5L, mean_center = TRUE,
    tol = 1e-12, train_rows = numeric(0))), "one entry per grid point")
  expect_error(grid_cpp(f$x, f$y, f$xq, comp_max = 0L, points = ok),
               "comp_max must be at least 1")
})
