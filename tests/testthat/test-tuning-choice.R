# Fold types and component-count rules of korvane_tune() as the pls package
# defines them, with pls itself as the oracle.

# pls::selectNcomp() on given cross-validated predictions (rows x counts)
# of `y`: a plsr model with cross-validation whose validation predictions
# and PRESS are replaced by these.
pls_select <- function(cv, y, method, seed) {
  n <- length(y)
  a <- ncol(cv)
  set.seed(1)
  frame <- data.frame(y = y, X = I(matrix(rnorm(n * (a + 2)), n)))
  model <- pls::plsr(y ~ X, ncomp = a, data = frame, validation = "CV",
                     segments = 4)
  model$validation$pred[] <- cv
  model$validation$PRESS[] <- colSums((cv - y)^2)
  set.seed(seed)
  suppressWarnings(pls::selectNcomp(model, method = method))
}

test_that("consecutive and interleaved folds are pls::cvsegments' segments", {
  skip_if_not_installed("pls")
  for (n in c(7, 30, 61))
    for (k in c(2, 3, 5, 7))
      for (type in c("consecutive", "interleaved")) {
        segments <- pls::cvsegments(n, k, type = type)
        expected <- integer(n)
        for (v in seq_along(segments)) expected[segments[[v]]] <- v
        expect_identical(korvane:::assign_folds(n, k, NULL, 1, type), expected,
                         label = sprintf("%s, n = %d, k = %d", type, n, k))
      }
  # Random folds keep their assignment, with cvsegments' segment sizes.
  random <- korvane:::assign_folds(61, 7, NULL, 3)
  expect_identical(korvane:::assign_folds(61, 7, NULL, 3, "random"), random)
  expect_identical(sort(as.vector(table(random))),
                   sort(unname(lengths(pls::cvsegments(61, 7)))))

  d <- simulate_spectra(n = 48, p = 30, seed = 41)
  tune <- function(folds = 5, ...)
    korvane_tune(d$x, d$y, ncomp = 3, n_neighbors = 20, kernel_width = 1,
                 folds = folds, ...)
  blinds <- tune(segment_type = "interleaved")
  expect_identical(blinds$folds, rep(1:5, length.out = 48))
  expect_identical(blinds$fold_scheme, "interleaved")
  expect_output(print(blinds), "48 rows in 5 interleaved folds")
  # A list of folds, such as cvsegments() makes, is taken as it is.
  listed <- tune(folds = pls::cvsegments(48, 5, type = "interleaved"))
  expect_identical(listed$folds, blinds$folds)
  expect_identical(listed$best, blinds$best)
  expect_identical(listed$fold_scheme, "given")
  # Groups are assigned in the order of their first rows, and stay whole.
  groups <- rep(c("b", "a", "d", "c", "f", "e"), each = 8)
  grouped <- tune(segment_type = "consecutive", groups = groups)
  expect_identical(grouped$folds, rep(c(1L, 1L, 2L, 3L, 4L, 5L), each = 8))
  expect_identical(grouped$fold_scheme, "consecutive group")
  calibrated <- korvane_calibrate(grouped$model, folds = 3, groups = groups,
                                  segment_type = "interleaved")
  expect_identical(calibrated$calibration$folds,
                   rep(c(1L, 2L, 3L, 1L, 2L, 3L), each = 8))
  expect_output(print(calibrated), "interleaved group folds")
})

test_that("onesigma and randomization choose the count pls::selectNcomp chooses", {
  skip_if_not_installed("pls")
  # Cross-validated predictions whose error falls steeply, then flattens:
  # the rules and the minimum differ.
  set.seed(42)
  n <- 40
  y <- rnorm(n)
  chosen <- NULL
  for (case in 1:12) {
    a <- 9
    noise <- 0.25 + 1.2 / seq_len(a)^2 + runif(1, 0, 0.02) * seq_len(a)
    cv <- vapply(seq_len(a), function(j) y + rnorm(n, sd = noise[j]),
                 numeric(n))
    for (method in c("onesigma", "randomization")) {
      ours <- korvane:::with_seed(
        7, korvane:::pls_count_rule(cv, y, method, 0.01, 999))
      expect_identical(ours$ncomp, as.integer(pls_select(cv, y, method, 7)),
                       label = sprintf("%s, case %d", method, case))
      chosen <- c(chosen, ours$ncomp < which.min(colSums((cv - y)^2)))
    }
  }
  expect_true(any(chosen))

  # In the tuning: the chosen point's own cross-validated predictions, the
  # point itself as with the minimum, the model made with the count chosen.
  d <- simulate_spectra(n = 80, p = 40, seed = 43)
  tune <- function(...) korvane_tune(d$x, d$y, ncomp = 10,
                                     n_neighbors = c(30, 60),
                                     kernel_width = c(1, Inf), folds = 5, ...)
  minimum <- tune()
  for (method in c("onesigma", "randomization")) {
    ruled <- tune(selection = method, seed = 1)
    expect_identical(ruled$grid, minimum$grid)
    expect_identical(ruled$best$point, minimum$best$point)
    expected <- max(1L, pls_select(matrix(minimum$predictions, 80), d$y[, 1],
                                   method, seed = 1))
    # The seed drew the folds before the randomization test's draws; the
    # test's own draws start again from the seed.
    expect_identical(ruled$best$ncomp, as.integer(expected), label = method)
    expect_identical(ruled$model$settings$ncomp, ruled$best$ncomp)
    expect_identical(ruled$best$rmsecv,
                     ruled$criterion[ruled$best$point, ruled$best$ncomp])
    expect_identical(ruled$selection$min_ncomp, minimum$best$ncomp)
  }
  onesigma <- tune(selection = "onesigma")
  expect_lt(onesigma$best$ncomp, minimum$best$ncomp)
  expect_output(print(onesigma), "onesigma rule of pls::selectNcomp")
  # The default is the minimum, unchanged in every result.
  explicit <- tune(selection = "min", segment_type = "random")
  fields <- setdiff(names(minimum), "call")
  expect_identical(explicit[fields], minimum[fields])
  expect_identical(minimum$selection, list(method = "min"))
})
