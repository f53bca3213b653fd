# The fold assignment of korvane_tune() and korvane_calibrate(): random
# folds balanced, reproducible and keeping groups together, and the
# consecutive and interleaved folds as the pls package defines them.

test_that("folds are balanced, reproducible, capped and keep groups together", {
  d <- tune_fixture()
  tune <- function(x = d$x, y = d$y, ...)
    korvane_tune(x, y, ncomp = 3, n_neighbors = 20, kernel_width = 1, ...)

  set.seed(99)
  state <- .Random.seed
  seeded <- tune(folds = 7, seed = 5)
  expect_identical(.Random.seed, state)
  expect_identical(sort(unique(seeded$folds)), 1:7)
  expect_lte(diff(range(table(seeded$folds))), 1)
  expect_identical(tune(folds = 7, seed = 5)$folds, seeded$folds)
  expect_false(identical(tune(folds = 7, seed = 6)$folds, seeded$folds))
  set.seed(3)
  unseeded <- tune(folds = 7, seed = NULL)$folds
  set.seed(3)
  expect_identical(tune(folds = 7, seed = NULL)$folds, unseeded)

  # Groups of unequal size: never split, and no fold larger than another by
  # more than the largest group.
  sizes <- c(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 5)
  groups <- sample(rep(letters[seq_along(sizes)], sizes))
  grouped <- tune(folds = 4, groups = groups)
  expect_true(all(tapply(grouped$folds, groups,
                         function(f) length(unique(f))) == 1))
  expect_identical(sort(unique(grouped$folds)), 1:4)
  expect_lte(diff(range(table(grouped$folds))), max(sizes))

  # More folds than rows: leave one out, with the counts capped by the
  # training parts and the predictors, which the asked-for 20 exceeds.
  loo <- function(columns) {
    expect_warning(tuned <- korvane_tune(d$x[1:12, columns], d$y[1:12, ],
                                         ncomp = 20, n_neighbors = 11,
                                         kernel_width = Inf, folds = 50),
                   class = "korvane_ncomp_clamped")
    tuned
  }
  all_columns <- loo(1:30)
  expect_identical(sort(all_columns$folds), 1:12)
  expect_identical(all_columns$ncomp, 10L)
  expect_identical(loo(1:6)$ncomp, 6L)
  # More folds than groups: every group is a fold of its own.
  five <- rep(1:5, length.out = 60)
  by_group <- tune(folds = 10, groups = five)
  expect_identical(sum(table(five, by_group$folds) > 0), 5L)
})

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
