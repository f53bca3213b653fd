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
  # The threshold is the held-out rows' T2 quantile at the level that the
  # two flags share (conf_level or above).
  expect_gte(flag$level, 0.95)
  expect_true(flag$threshold %in% cal$reliability$T2)
  expect_lte(mean(cal$reliability$T2 > flag$threshold), 1 - flag$level)
  expect_gt(mean(cal$reliability$T2 >= flag$threshold), 1 - flag$level)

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

test_that("uncalibrated tuning warns when most rows have too few effective neighbours, naming the setting to change", {
  d <- decision_fixture()
  tune <- function(...) korvane_tune(d$x[1:160, ], d$y[1:160, ], folds = 4,
                                     calibrate = FALSE, ...)
  # A narrow kernel: the weights fall off within a few of the neighbours.
  expect_warning(narrow <- tune(ncomp = 4, n_neighbors = 40,
                                kernel_width = 0.3),
                 "decisions are undefined .* raise kernel_width .* or lower ncomp",
                 class = "korvane_few_neighbours")
  # Every neighbour counts fully: only more of them (or fewer components)
  # help.
  expect_warning(tune(ncomp = 4, n_neighbors = 5, kernel_width = Inf),
                 "fewer effective neighbours than components plus two .* raise n_neighbors, or lower ncomp")
  expect_no_warning(wide <- tune(ncomp = 4, n_neighbors = 40,
                                 kernel_width = 1))
  # Calibrated, the same narrow kernel is not warned about.
  expect_no_warning(calibrated <- korvane_tune(
    d$x[1:160, ], d$y[1:160, ], folds = 4, ncomp = 4, n_neighbors = 40,
    kernel_width = 0.3))

  # The effective neighbours the check counts are those of the held-out
  # rows' local models.
  coordinates <- lapply(1:4, function(v)
    korvane:::fold_coordinates(d$x[1:160, ], narrow$folds != v,
                               narrow$folds == v, list(distance = "pca", pca_ncomp = NULL,
                                    pca_scale = TRUE)))
  counted <- korvane:::fold_effective_neighbors(
    d$x[1:160, ], narrow$folds, coordinates, narrow$model$settings)
  expect_identical(calibrated$model$settings, narrow$model$settings)
  expect_equal(counted,
               calibrated$model$calibration$reliability$effective_neighbors,
               tolerance = 1e-12)
  expect_gt(mean(counted < 6), 0.5)
})

test_that("calibrated tuning does not warn about few neighbours, and its print-outs say what decides T2", {
  d <- simulate_spectra(n = 300, p = 50, seed = 3)
  # The default grid's other dimensions, the stack among them.
  tune <- function(...)
    korvane::korvane_tune(d$x, d$y, ncomp = 6, n_neighbors = c(40, 80),
                          kernel_width = c(0.2, 0.3), folds = 5, ...)
  # The same narrow grid warns only when the model is left uncalibrated.
  expect_warning(tune(calibrate = FALSE), class = "korvane_few_neighbours")
  expect_no_warning(tuned <- tune())
  cal <- tuned$model$calibration
  expect_identical(cal$flags$T2$method, "value")
  undefined <- mean(is.na(cal$reliability$T2_limit))
  expect_gt(undefined, 0.5)
  note <- sprintf(paste0("T2 decided on the calibrated threshold on T2 ",
                         "itself: %.0f%% of the held-out rows had too few ",
                         "effective neighbours for a native T2 limit"),
                  100 * undefined)
  # Every print-out of the result, its model and its stack says so.
  for (shown in list(tuned, tuned$model, summary(tuned$model), tuned$stack,
                     summary(tuned)))
    expect_output(print(shown), note, fixed = TRUE)
  expect_identical(korvane:::threshold_decision_notes(cal),
                   summary(tuned$model)$calibration[
                     -seq_along(korvane:::describe_calibration(cal))])
  # A model with native limits for most rows adds no such line, nor does
  # an uncalibrated one.
  wide <- korvane(d$x, d$y, ncomp = 6, n_neighbors = 80, kernel_width = 2)
  expect_length(korvane:::threshold_decision_notes(wide$calibration), 0)
  expect_null(summary(wide)$calibration)
  wide <- korvane_calibrate(wide, folds = 5)
  expect_identical(wide$calibration$flags$T2$method, "ratio")
  expect_length(korvane:::threshold_decision_notes(wide$calibration), 0)
  expect_identical(summary(wide)$calibration,
                   korvane:::describe_calibration(wide$calibration))
})

test_that("the calibrated T2 flags of a tuned model hold their rate on new rows without native limits", {
  # The threshold on T2 itself comes from the tuning's held-out rows, so on
  # new rows from the same population it flags about 1 - conf_level of
  # them. Pooled over six libraries of 300 rows, 1800 new rows.
  flagged <- unlist(lapply(1:6, function(seed) {
    d <- simulate_spectra(n = 600, p = 50, seed = seed)
    tuned <- korvane_tune(d$x[1:300, ], d$y[1:300, ], ncomp = 6,
                          n_neighbors = 80, kernel_width = 0.3, folds = 5,
                          pls_method = "pls", stack = FALSE)
    rel <- predict(tuned, d$x[301:600, ], type = "local")$reliability
    expect_gt(mean(rel$T2_fallback), 0.5)
    expect_false(anyNA(rel$T2_beyond))
    rel$T2_beyond
  }))
  expect_gt(mean(flagged), 0.03)
  expect_lt(mean(flagged), 0.09)
})
