# The basic routine's own behaviour; the reference results it shares with
# the other routines are in test-native-reference.R.

test_that("predictions scale with the responses and ignore the other queries", {
  dat <- make_data(n = 30, p = 5, q = 2, m = 300, r = 2, seed = 3)
  all_at_once <- predict_cpp(dat$x, dat$y, dat$xq, dat$d, dat$dq,
                             n_comp = 4L, kernel_width = 1, n_neighbors = 20L)
  # 300 queries span two blocks; every query alone is a block of one.
  for (i in c(1, 150, 256, 257, 300)) {
    alone <- predict_cpp(dat$x, dat$y, dat$xq[i, , drop = FALSE], dat$d,
                         dat$dq[i, , drop = FALSE], n_comp = 4L,
                         kernel_width = 1, n_neighbors = 20L)
    expect_equal(alone[1, , ], all_at_once[i, , ], tolerance = 1e-10)
  }
  reversed <- predict_cpp(dat$x, dat$y, dat$xq[300:1, ], dat$d, dat$dq[300:1, ],
                          n_comp = 4L, kernel_width = 1, n_neighbors = 20L)
  expect_equal(reversed[300:1, , ], all_at_once, tolerance = 1e-10)

  scaled <- predict_cpp(dat$x, 3.7 * dat$y, dat$xq, dat$d, dat$dq,
                        n_comp = 4L, kernel_width = 1, n_neighbors = 20L)
  expect_equal(scaled, 3.7 * all_at_once, tolerance = 1e-10)
})

test_that("component counts are capped and a stopped model repeats its last prediction", {
  dat <- make_data(n = 30, p = 4, m = 3, seed = 8)
  # Three weighted rows support at most two components.
  capped <- predict_cpp(dat$x, dat$y, dat$xq, dat$d, dat$dq, n_comp = 5L,
                        kernel_width = Inf, n_neighbors = 3L)
  for (a in 3:5) expect_identical(capped[, , a], capped[, , 2])

  # Predictors of rank two: the third component has no variance left.
  x <- dat$x[, 1:2] %*% matrix(c(1, 0, 2, 1, 0, 1, -1, 3), 2, 4)
  xq <- dat$xq[, 1:2] %*% matrix(c(1, 0, 2, 1, 0, 1, -1, 3), 2, 4)
  stopped <- predict_cpp(x, dat$y, xq, n_comp = 4L, tol = 1e-10)
  expect_identical(stopped[, , 3], stopped[, , 2])
  expect_identical(stopped[, , 4], stopped[, , 2])
  expect_equal(stopped[, , 1:2], plsr_predictions(x, dat$y, xq, 2)[, 1, ],
               tolerance = 1e-8)
})

test_that("degenerate inputs give the documented shapes and fall-backs", {
  dat <- make_data(n = 20, p = 4, q = 2, m = 3, seed = 4)
  weighted_means <- function(res) {
    for (a in seq_len(dim(res)[3]))
      expect_equal(res[, , a], matrix(colMeans(dat$y), 3, 2, byrow = TRUE))
  }

  expect_identical(dim(predict_cpp(dat$x, dat$y, dat$xq[0, ], dat$d, dat$dq[0, ],
                                   n_comp = 4L)), c(0L, 2L, 4L))
  # No training rows: zeros, whatever the other shapes.
  expect_identical(
    predict_cpp(dat$x[0, ], dat$y[0, ], dat$xq, matrix(0, 0, 9), dat$dq, n_comp = 2L),
    array(0, c(3, 2, 2)))
  expect_identical(dim(predict_cpp(dat$x, dat$y[, 0], dat$xq, dat$d, dat$dq,
                                   n_comp = 3L)), c(3L, 0L, 3L))
  for (n_comp in c(0L, -4L)) {
    expect_equal(predict_cpp(dat$x, dat$y, dat$xq, dat$d, dat$dq, n_comp = n_comp),
                 predict_cpp(dat$x, dat$y, dat$xq, dat$d, dat$dq, n_comp = 1L))
  }
  weighted_means(predict_cpp(dat$x[, 0], dat$y, dat$xq[, 0], dat$d, dat$dq, n_comp = 3L))
  weighted_means(predict_cpp(dat$x, dat$y, dat$xq, dat$d, dat$dq, n_comp = 3L, tol = 1))
  expect_identical(predict_cpp(dat$x, 0 * dat$y, dat$xq, dat$d, dat$dq, n_comp = 3L),
                   array(0, c(3, 2, 3)))
})

test_that("NaN in the distance space gives distance zero", {
  dat <- make_data(n = 20, p = 4, m = 3, seed = 6)
  # A NaN query row is at distance 0 from every row: all rows weigh 1.
  dq <- dat$dq
  dq[2, 1] <- NaN
  res <- predict_cpp(dat$x, dat$y, dat$xq, dat$d, dq, n_comp = 3L,
                     kernel_width = 0.5, n_neighbors = 20L)
  expect_equal(res[2, , , drop = FALSE],
               plsr_predictions(dat$x, dat$y, dat$xq[2, , drop = FALSE], 3),
               tolerance = 1e-8)
  # A NaN training row is the nearest row of every query.
  d <- dat$d
  d[7, 3] <- NaN
  res <- predict_cpp(dat$x, dat$y, dat$xq, d, dat$dq, n_comp = 2L,
                     n_neighbors = 1L)
  expect_identical(res[, 1, ], matrix(dat$y[7], 3, 2))
})

test_that("rows tied at the k-th neighbour: lowest-numbered rows, whatever the batch", {
  dat <- tied_data()
  # Predictions with one and two components, one row per query.
  routines <- list(
    basic = function(x, y, xq, k)
      predict_cpp(x, y, xq, n_comp = 2L, kernel_width = Inf, n_neighbors = k),
    general_sparse = function(x, y, xq, k)
      general(x, y, xq, comp_list = 1:2, kernel_width = Inf, n_neighbors = k,
              sparsity = 0.01),
    general_robust = function(x, y, xq, k)
      general(x, y, xq, comp_list = 1:2, kernel_width = Inf, n_neighbors = k,
              robust_method = 1L),
    local = function(x, y, xq, k)
      local_cpp(x, y, xq, n_comp = 2L, kernel_width = Inf, n_neighbors = k)$pred)
  as_rows <- function(res, m) matrix(res, m)
  # Where the three tied queries sit in batches of 5 to 300 queries: first,
  # last, on either side of the 16-query groups and the 256-query blocks.
  batches <- list(c(1, 3, 5), c(2, 16, 17), c(1, 20, 40), c(150, 257, 300))

  for (k in 2:3) {
    for (i in 1:3) {
      query <- dat$tied[i, , drop = FALSE]
      dist <- euclidean_to(dat$x, query[1, ])
      nearest <- order(dist)
      # The fixture puts the k-th place inside a group of equal rows.
      expect_identical(dist[nearest[k]], dist[nearest[k + 1]])
      expect_gt(nrow(unique(dat$x[nearest[seq_len(k)], ])), 1)  # never all equal
      selected <- sort(nearest[seq_len(k)])
      # Another choice among the tied rows would change the prediction.
      other <- sort(c(nearest[seq_len(k - 1)], nearest[k + 1]))
      expect_gt(abs(predict_cpp(dat$x[selected, ], dat$y[selected, , drop = FALSE],
                                query, n_comp = 1L)[1] -
                    predict_cpp(dat$x[other, ], dat$y[other, , drop = FALSE],
                                query, n_comp = 1L)[1]), 1e-3)

      alone_local <- local_cpp(dat$x, dat$y, query, n_comp = 2L,
                               kernel_width = Inf, n_neighbors = k)
      expect_identical(which(alone_local$omega_sum[, 1] > 0), selected)
      expect_equal(predict_cpp(dat$x, dat$y, query, n_comp = 1L,
                               kernel_width = Inf, n_neighbors = k),
                   plsr_predictions(dat$x[selected, ], dat$y[selected, , drop = FALSE],
                                    query, 1), tolerance = 1e-8)

      for (name in names(routines)) {
        run <- routines[[name]]
        info <- sprintf("%s, k = %d, query %d", name, k, i)
        alone <- as_rows(run(dat$x, dat$y, query, k), 1)
        # The same model on the selected rows alone, where nothing is left
        # to choose.
        expect_equal(alone, as_rows(run(dat$x[selected, ], dat$y[selected, , drop = FALSE],
                                        query, k), 1),
                     tolerance = 1e-10, info = info)
        for (at in batches) {
          size <- max(at)
          batch <- dat$filler[seq_len(size), ]
          batch[at, ] <- dat$tied
          got <- as_rows(run(dat$x, dat$y, batch, k), size)[at[i], , drop = FALSE]
          # The basic routine's block-wide products may round differently
          # for other block shapes; the other routines fit each query alone.
          if (name == "basic")
            expect_equal(got, alone, tolerance = 1e-10, info = paste(info, "in", size))
          else
            expect_identical(got, alone, info = paste(info, "in", size))
        }
      }
    }
  }
})

test_that("a query whose weighted rows are all one spectrum gets their mean response", {
  # Its nearest rows are repeats of one training spectrum with responses of
  # their own: the predictors have no weighted variance, so no component can
  # be extracted and every count predicts the weighted mean response, as the
  # general routine (which centres the rows explicitly) does too.
  for (seed in 1:5) for (p in c(5, 100, 700)) {
    set.seed(seed)
    base <- matrix(rnorm(8 * p), 8, p)
    x <- rbind(base, base[c(2, 2), ])
    y <- matrix(rnorm(nrow(x)), ncol = 1)
    query <- base[2, , drop = FALSE] + rnorm(p, sd = 1e-3)
    for (k in 2:3) {
      basic <- predict_cpp(x, y, query, n_comp = 3L, n_neighbors = k)
      expect_equal(drop(basic), rep(mean(y[c(2, 9, 10)][seq_len(k)]), 3),
                   tolerance = 1e-12, label = sprintf("seed %d, p %d, k %d",
                                                      seed, p, k))
    }
  }
})
