# The distance spaces that one tuning call shares: folds' PCAs from the
# library's cross-product less the held-out rows', and one fitted space per
# setting for every model made on all rows.

# Pairwise distances among the training coordinates and from the held-out
# rows to them: what the local models see of a space, whatever the signs of
# its components.
space_distances <- function(coords) {
  train <- coords$distance
  list(train = as.matrix(stats::dist(train)),
       query = sqrt(pmax(outer(rowSums(coords$newdist^2), rowSums(train^2), "+") -
                           2 * tcrossprod(coords$newdist, train), 0)))
}

test_that("a fold's PCA from the downdated cross-product is the one fitted on its rows", {
  d <- simulate_spectra(n = 120, p = 25, q = 1, seed = 8)
  # Spectra with a mean a million times their spread: centring the
  # cross-product would lose the distances, so the rows are centred by
  # blocks instead.
  offset <- sweep(d$x, 2, 1e3 * (1 + seq_len(25) / 25), "+")
  fold_of <- rep(c(1:4, 0L), length.out = 120)
  cases <- list(
    list(name = "spectra", x = d$x, scale = FALSE, blocks = FALSE),
    list(name = "scaled spectra", x = d$x, scale = TRUE, blocks = FALSE),
    list(name = "large mean", x = offset, scale = FALSE, blocks = TRUE),
    list(name = "scaled large mean", x = offset, scale = TRUE, blocks = TRUE))
  for (case in cases) {
    store <- korvane:::space_store(case$x)
    space <- list(distance = "pca", pca_ncomp = NULL, pca_scale = TRUE,
                  scale = case$scale)
    for (v in 1:4) {
      train <- fold_of != v
      x_train <- case$x[train, ]
      if (case$scale)
        x_train <- sweep(x_train, 2, apply(x_train, 2, sd), "/")
      uncentred <- sum(x_train^2)
      centred <- sum(sweep(x_train, 2, colMeans(x_train))^2)
      expect_identical(uncentred > 1e3 * centred, case$blocks,
                       label = case$name)
      downdated <- korvane:::fold_coordinates(case$x, train, !train, space,
                                              store = store)
      direct <- korvane:::fold_coordinates(case$x, train, !train, space)
      expect_identical(ncol(downdated$distance), ncol(direct$distance),
                       label = case$name)
      expected <- space_distances(direct)
      got <- space_distances(downdated)
      for (part in c("train", "query"))
        expect_lt(max(abs(got[[part]] - expected[[part]])) /
                    max(expected[[part]]), 1e-10, label = paste(case$name, part))
    }
    # The library's cross-product was made once, and only the unscaled one.
    expect_identical(names(store$cross), "raw")
  }
})

test_that("folds that hold out half the rows multiply their training rows", {
  x <- simulate_spectra(n = 40, p = 10, seed = 2)$x
  store <- korvane:::space_store(x)
  held <- rep(c(TRUE, FALSE), 20)
  expect_identical(korvane:::fold_crossprod(store, held, NULL),
                   korvane:::native_crossprod)
  expect_identical(korvane:::fold_crossprod(NULL, held[-1], NULL),
                   korvane:::native_crossprod)
  smaller <- korvane:::fold_crossprod(store, seq_len(40) <= 5, NULL)
  expect_equal(smaller(x[-(1:5), ]), crossprod(x[-(1:5), ]), tolerance = 1e-12)
  expect_length(store$cross, 1)
})

test_that("a tuning's models on all rows are korvane()'s, each space fitted once", {
  d <- simulate_spectra(n = 90, p = 30, q = 1, seed = 12)
  x <- d$x[1:70, ]
  y <- d$y[1:70, ]
  queries <- d$x[71:90, ]
  # Four spaces (PCA and PLS, scaled or not), so that a member given another
  # member's space would show.
  res <- quiet_neighbour_check(korvane::korvane_tune(
    x, y, ncomp = 4, n_neighbors = c(10, 25, 50), kernel_width = c(0.3, Inf),
    distance = c("pca", "pls"), scale = c(FALSE, TRUE), pls_method = "pls",
    folds = 4, calibrate = FALSE))
  members <- res$stack$members
  expect_gte(length(members), 2)
  spaces <- vapply(members, function(m)
    paste(m$distance$type, !is.null(m$scaling)), character(1))
  expect_gte(length(unique(spaces)), 3)
  for (m in c(members, list(res$model))) {
    direct <- eval(m$call)
    fields <- c("x", "y", "settings", "distance", "scaling", "global_pca",
                "x_model")
    expect_identical(m[fields], direct[fields])
    expect_identical(predict(m, queries, ncomp = m$settings$ncomp),
                     predict(direct, queries, ncomp = m$settings$ncomp))
  }
})

# The number of calls of korvane's internal function `name` while `expr`
# runs.
count_calls <- function(name, expr) {
  ns <- asNamespace("korvane")
  original <- get(name, ns)
  calls <- 0L
  counted <- function(...) {
    calls <<- calls + 1L
    original(...)
  }
  unlockBinding(name, ns)
  assign(name, counted, ns)
  on.exit({
    assign(name, original, ns)
    lockBinding(name, ns)
  })
  force(expr)
  calls
}

test_that("a tuning with bounded validation multiplies the library once, and each fold its held-out rows", {
  d <- simulate_spectra(n = 90, p = 30, q = 1, seed = 12)
  res <- NULL
  calls <- count_calls("native_crossprod", {
    res <- quiet_neighbour_check(korvane::korvane_tune(
      d$x[1:70, ], d$y[1:70, ], ncomp = 4, n_neighbors = c(10, 25, 50),
      kernel_width = c(0.3, Inf), distance = "pca", validate = 40,
      folds = 4, calibrate = FALSE))
  })
  # Before the store: one per fold and one per model made on all rows.
  expect_gte(length(res$stack$members), 2)
  expect_identical(calls, 1L + 4L)
  # The PCA and the PLS space of a fold share its held-out rows' product.
  calls <- count_calls("native_crossprod", quiet_neighbour_check(
    korvane::korvane_tune(
      d$x[1:70, ], d$y[1:70, ], ncomp = 4, n_neighbors = c(10, 25, 50),
      kernel_width = c(0.3, Inf), distance = c("pca", "pls"), validate = 40,
      folds = 4, calibrate = FALSE)))
  expect_identical(calls, 1L + 4L)
})
