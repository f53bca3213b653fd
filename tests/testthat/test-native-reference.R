# Reference results every prediction routine shares, run over each row of
# prediction_routines (helper-native.R): the routine's predictions against
# PLS on the selected rows (pls::plsr) and against the slow weighted PLS of
# helper-korvane.R, and the clamp of the neighbour count. A routine's own
# behaviour stays in its own file.

# Data with a distance space of their own (make_data) or measured on the
# predictors (random_data).
on_predictors <- function(d) c(d, list(d = d$x, dq = d$xq))

# Each case's predictions at every count the routine gives: `supported` is
# the most components the selected rows support; counts beyond it must
# repeat that prediction.
check_counts <- function(got, expected, counts, supported, tolerance, info) {
  for (j in seq_along(counts)) {
    a <- counts[j]
    if (a <= supported) {
      expect_equal(slice(got, j), slice(expected, a), tolerance = tolerance,
                   info = info)
    } else if (supported %in% counts) {
      expect_identical(slice(got, j), slice(got, match(supported, counts)),
                       info = info)
    } else {
      expect_equal(slice(got, j), slice(expected, supported),
                   tolerance = tolerance, info = info)
    }
  }
}

# One count of a cube as a queries x responses matrix, whatever the sizes
# (and a matrix prints where a difference is shown).
slice <- function(cube, j) matrix(cube[, , j], dim(cube)[1], dim(cube)[2])

test_that("equal weights on the k nearest rows (all rows when k >= n) reproduce plsr at every count", {
  cases <- list()
  for (q in c(1, 3)) for (k in c(40, 1000))
    cases[[length(cases) + 1]] <- list(
      name = sprintf("all rows, %d responses, k = %d", q, k),
      data = make_data(n = 40, p = 8, q = q, m = 7, seed = q), k = k,
      ncomp = 6, supported = 6, tolerance = 1e-8)
  for (q in c(1, 2))
    cases[[length(cases) + 1]] <- list(
      name = sprintf("15 of 60 rows, own distance space, %d responses", q),
      data = make_data(n = 60, p = 6, q = q, m = 5, r = 4, seed = 10 + q),
      k = 15, ncomp = 5, supported = 5, tolerance = 1e-8)
  # Cap min(k - 1, rows, p) = 6: a seventh count repeats the sixth; a
  # routine that takes a list of counts is asked for 3 and 7 only.
  for (q in c(1, 3))
    cases[[length(cases) + 1]] <- list(
      name = sprintf("10 of 30 rows, counts beyond the cap, %d responses", q),
      data = on_predictors(random_data(30, 6, q)), k = 10, ncomp = 7,
      asked = c(3, 7), supported = 6, tolerance = 1e-9)

  for (case in cases) {
    d <- case$data
    n <- nrow(d$x)
    expected <- if (case$k >= n) {
      plsr_predictions(d$x, d$y, d$xq, case$supported)
    } else {
      cube <- array(NA_real_, c(nrow(d$xq), ncol(d$y), case$supported))
      for (i in seq_len(nrow(d$xq))) {
        rows <- order(euclidean_to(d$d, d$dq[i, ]))[seq_len(case$k)]
        cube[i, , ] <- plsr_predictions(d$x[rows, ], d$y[rows, , drop = FALSE],
                                        d$xq[i, , drop = FALSE], case$supported)
      }
      cube
    }
    for (name in names(prediction_routines)) {
      routine <- prediction_routines[[name]]
      info <- paste(name, case$name, sep = ": ")
      counts <- routine$counts(case$ncomp)
      got <- run_routine(routine, d, case$ncomp, n_neighbors = case$k,
                         kernel_width = Inf, asked = case$asked)
      expect_identical(dim(got), c(nrow(d$xq), ncol(d$y), length(counts)),
                       info = info)
      check_counts(got, expected, counts, case$supported, case$tolerance, info)
    }
  }
})

test_that("finite similarity weights match a slow weighted PLS, dense and sparse", {
  cases <- list(
    list(name = "own distance space, width 0.4",
         data = make_data(n = 50, p = 7, q = 2, m = 4, r = 3, seed = 5),
         k = 30, width = 0.4, sparsity = 0, ncomp = 5),
    list(name = "own distance space, width 2",
         data = make_data(n = 50, p = 7, q = 2, m = 4, r = 3, seed = 5),
         k = 30, width = 2, sparsity = 0, ncomp = 5))
  for (cs in list(
    list(q = 1, k = 25, width = 1, sparsity = 0),
    list(q = 3, k = 25, width = 1, sparsity = 0),
    list(q = 2, k = 40, width = 0.5, sparsity = 0),
    list(q = 1, k = 25, width = 1, sparsity = 0.3),
    list(q = 3, k = 40, width = 2, sparsity = 0.5)))
    cases[[length(cases) + 1]] <- c(
      cs[-1], list(name = paste(names(cs), cs, collapse = " "),
                   data = on_predictors(random_data(40, 8, cs$q, seed = 2)),
                   ncomp = 4))

  for (case in cases) {
    d <- case$data
    q <- ncol(d$y)
    # Rows of weight zero add nothing to the weighted sums: the slow
    # reference fits the weighted rows alone.
    expected <- array(NA_real_, c(nrow(d$xq), q, case$ncomp))
    for (i in seq_len(nrow(d$xq))) {
      w <- reference_weights(euclidean_to(d$d, d$dq[i, ]), case$k, case$width)
      rows <- w > 0
      expected[i, , ] <- reference_pls(d$x[rows, , drop = FALSE],
                                       d$y[rows, , drop = FALSE], w[rows],
                                       d$xq[i, ], case$ncomp,
                                       sparsity = case$sparsity)$pred
    }
    for (name in names(prediction_routines)) {
      routine <- prediction_routines[[name]]
      if (case$sparsity > 0 && !routine$sparse) next
      got <- run_routine(routine, d, case$ncomp, n_neighbors = case$k,
                         kernel_width = case$width, sparsity = case$sparsity)
      check_counts(got, expected, routine$counts(case$ncomp), case$ncomp,
                   tolerance = 1e-8, info = paste(name, case$name, sep = ": "))
    }
  }
})

test_that("neighbour counts are clamped to [1, n]: one row gives its responses at every count", {
  cases <- list(
    list(name = "own distance space", ncomp = 3, below = c(0, -3),
         above = 500, data = make_data(n = 20, p = 4, q = 2, m = 3, seed = 4)),
    list(name = "on the predictors", ncomp = 3, below = c(0, -7),
         above = 100, data = on_predictors(random_data(15, 4, 1, seed = 6))))
  for (case in cases) {
    d <- case$data
    n <- nrow(d$x)
    nearest <- apply(d$dq, 1, function(row) which.min(euclidean_to(d$d, row)))
    for (name in names(prediction_routines)) {
      routine <- prediction_routines[[name]]
      info <- paste(name, case$name, sep = ": ")
      run <- function(k) run_routine(routine, d, case$ncomp, n_neighbors = k,
                                     kernel_width = 1)
      for (k in c(1, case$below)) {
        got <- run(k)
        for (j in seq_len(dim(got)[3]))
          expect_identical(slice(got, j), d$y[nearest, , drop = FALSE],
                           info = paste(info, "k =", k))
      }
      expect_identical(run(case$above), run(n), info = info)
      # The clamp is not trivially met: fewer rows predict otherwise.
      expect_false(identical(run(n), run(5)), info = info)
    }
  }
})
