# Component-count rules of korvane_tune() as the pls package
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
