# Every query of a calibrated model gets a T2 and an SPE decision, with a
# calibrated threshold on the statistic itself where its native limit is
# undefined; and tuning warns when the chosen settings leave most rows too
# few effective neighbours for a native T2 limit.

decision_fixture <- function() simulate_spectra(n = 200, p = 40, seed = 21)

test_that("queries without a native limit are decided on the calibrated threshold of the statistic", {
  d <- decision_fixture()
  # Width 1 at 6 components leaves a few queries too few effective
  # neighbours for a T2 limit while most held-out rows have one.
  fit <- korvane(d$x[1:160, ], d$y[1:160, ], ncomp = 6, n_neighbors = 40)
  calibrated <- korvane_calibrate(fit, folds = 4)
  cal <- calibrated$calibration
  flag <- cal$flags$T2
  expect_identical(flag$method, "ratio")
  # The threshold is the conf_level quantile of the held-out rows' T2.
  expect_true(flag$threshold %in% cal$reliability$T2)
  expect_lte(mean(cal$reliability$T2 > flag$threshold), 0.05)
  expect_gt(mean(cal$reliability$T2 >= flag$threshold), 0.05)

  local <- predict(calibrated, d$x[161:200, ], type = "local")
  rel <- local$reliability
  undefined <- is.na(rel$T2_limit)
  expect_gt(sum(undefined), 0)
  expect_false(anyNA(rel$T2_beyond))
  expect_false(anyNA(rel$SPE_beyond))
  expect_identical(rel$T2_fallback, undefined)
  expect_equal(rel$T2_ratio[undefined], rel$T2[undefined] / flag$threshold)
  expect_equal(rel$T2_ratio[!undefined],
               rel$T2[!undefined] / (flag$factor * rel$T2_limit[!undefined]))
  expect_identical(rel$T2_beyond, rel$T2_ratio > 1)
  # The native columns stay those of the uncalibrated model.
  plain <- predict(fit, d$x[161:200, ], type = "local")$reliability
  expect_identical(rel[names(plain)], plain)

  s <- summary(local)
  expect_identical(s$fallback, c(T2 = sum(undefined), SPE = 0L))
  expect_identical(s$undefined, c(T2 = 0L, SPE = 0L))
  expect_output(print(s), sprintf("itself \\(native limit undefined\\): T2 %d, SPE 0",
                                  sum(undefined)))
  expect_null(summary(predict(fit, d$x[161:170, ], type = "local"))$fallback)

  # The library rows themselves sit in their own neighbourhoods, mostly
  # with too few effective neighbours for a T2 limit: they are decided too.
  own <- predict(calibrated, type = "local")$reliability
  expect_gt(mean(is.na(own$T2_limit)), 0.5)
  expect_false(anyNA(own$T2_beyond))
  expect_identical(own$T2_fallback, is.na(own$T2_limit))

  # A count the flags were not calibrated for has no decision at all.
  expect_warning(other <- predict(calibrated, d$x[161:170, ], type = "local",
                                  ncomp = 3), "calibrated for ncomp = 6")
  expect_true(all(is.na(other$reliability$T2_beyond) &
                    is.na(other$reliability$T2_fallback)))
})

test_that("a threshold-only calibration decides every query on the statistic", {
  d <- decision_fixture()
  fit <- korvane_calibrate(korvane(d$x[1:160, ], d$y[1:160, ], ncomp = 6,
                                   n_neighbors = 40, kernel_width = 0.3),
                           folds = 4)
  flag <- fit$calibration$flags$T2
  expect_identical(flag$method, "value")
  rel <- predict(fit, d$x[161:200, ], type = "local")$reliability
  expect_true(all(rel$T2_fallback))
  expect_equal(rel$T2_ratio, rel$T2 / flag$threshold)
})

test_that("tuning warns when most rows have too few effective neighbours, naming the setting to change", {
  d <- decision_fixture()
  tune <- function(...) korvane_tune(d$x[1:160, ], d$y[1:160, ], folds = 4,
                                     ...)
  # A narrow kernel: the weights fall off within a few of the neighbours.
  expect_warning(narrow <- tune(ncomp = 4, n_neighbors = 40,
                                kernel_width = 0.3),
                 "raise kernel_width .* or lower ncomp",
                 class = "korvane_few_neighbours")
  # Every neighbour counts fully: only more of them (or fewer components)
  # help.
  expect_warning(tune(ncomp = 4, n_neighbors = 5, kernel_width = Inf),
                 "fewer effective neighbours than components plus two .* raise n_neighbors, or lower ncomp")
  expect_no_warning(wide <- tune(ncomp = 4, n_neighbors = 40,
                                 kernel_width = 1))

  # The effective neighbours the check counts are those of the held-out
  # rows' local models.
  coordinates <- lapply(1:4, function(v)
    korvane:::fold_coordinates(d$x[1:160, ], narrow$folds != v,
                               narrow$folds == v, list(distance = "pca", pca_ncomp = NULL,
                                    pca_scale = TRUE)))
  counted <- korvane:::fold_effective_neighbors(
    d$x[1:160, ], narrow$folds, coordinates, narrow$model$settings)
  expect_equal(counted,
               narrow$model$calibration$reliability$effective_neighbors,
               tolerance = 1e-12)
  expect_gt(mean(counted < 6), 0.5)
})
