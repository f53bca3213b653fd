# Calibration: cross-validated residuals and reliability statistics, the
# conformal intervals built from them and the calibrated outlier flags.

calibration_fixture <- function(n = 160, p = 40, q = 1, seed = 21)
  simulate_spectra(n = n, p = p, q = q, seed = seed)

# A calibration as saved before the adaptive difficulty existed, whose
# intervals keep the plain neighbour score.
plain_calibration <- function(fit) {
  fit$calibration$adaptive <- NULL
  fit
}

# Intervals the slow way, at the calibrated count (see reference_conformal).
reference_intervals <- function(fit, x_query, ncomp, level)
  reference_conformal(fit, fit$calibration$residuals[, 1, ncomp],
                      fit$calibration$reliability, x_query,
                      predict(fit, x_query, ncomp = ncomp)[, 1, 1], level)

test_that("the calibration holds every row's out-of-fold residuals and diagnostics", {
  d <- calibration_fixture()
  cases <- list(
    list(name = "pca, plain", args = list(ncomp = 5, n_neighbors = 40)),
    list(name = "raw, sparse, group folds",
         args = list(ncomp = 4, n_neighbors = 50, distance = "raw",
                     sparsity = 0.2),
         groups = rep(1:40, each = 4)),
    list(name = "pca with 3 components, robust",
         args = list(ncomp = 4, n_neighbors = 60, robust = "fair",
                     pca_ncomp = 3)))
  for (case in cases) {
    fit <- do.call(korvane, c(list(d$x, d$y), case$args))
    fit <- korvane_calibrate(fit, folds = 4, groups = case$groups, seed = 3)
    cal <- fit$calibration
    loop_args <- case$args
    loop_args$ncomp <- NULL
    cv <- do.call(loop_cv, c(list(d$x, d$y, cal$folds, case$args$ncomp),
                             loop_args))
    expect_equal(unname(cal$residuals), cv - as.vector(d$y),
                 tolerance = 1e-10, label = case$name)
    if (!is.null(case$groups))
      expect_true(all(tapply(cal$folds, case$groups,
                             function(f) length(unique(f))) == 1))
    # The flags' statistics: each held-out row predicted with type = "local"
    # by the model of the other folds.
    out <- cal$folds == 2
    fold_fit <- do.call(korvane, c(list(d$x[!out, ], d$y[!out, ]), case$args))
    local <- predict(fold_fit, d$x[out, ], type = "local")
    expect_equal(unname(as.matrix(cal$reliability[out, ])),
                 unname(as.matrix(local$reliability[1:11])), tolerance = 1e-10,
                 label = case$name)
  }
})

test_that("plain intervals equal a slow conformal computation, at every count and level", {
  d <- calibration_fixture()
  fit <- korvane_calibrate(korvane(d$x[1:130, ], d$y[1:130, ], ncomp = 5,
                                   n_neighbors = 40), folds = 5)
  plain <- plain_calibration(fit)
  for (setting in list(c(5, 0.9), c(2, 0.95), c(3, 0.5))) {
    got <- predict(plain, d$x[131:160, ], ncomp = setting[1],
                   interval = "prediction", level = setting[2])
    expect_equal(unname(got), unname(reference_intervals(
      fit, d$x[131:160, ], setting[1], setting[2])), tolerance = 1e-10)
    expect_identical(colnames(got), c("fit", "lwr", "upr"))
  }
  # The default count is the model's; type = "local" carries the same
  # intervals beside its predictions.
  expect_identical(predict(fit, d$x[131:140, ], interval = "prediction"),
                   predict(fit, d$x[131:140, ], ncomp = 5,
                           interval = "prediction"))
  local <- predict(fit, d$x[131:140, ], type = "local",
                   interval = "prediction")
  expect_equal(local$intervals,
               predict(fit, d$x[131:140, ], interval = "prediction"),
               tolerance = 1e-12)
  # A level too high for the number of rows gives an infinite interval,
  # and says so.
  expect_warning(wide <- predict(fit, d$x[131:135, ], interval = "prediction",
                                 level = 0.999),
                 "130/131 = 0.992", class = "korvane_infinite_interval")
  expect_true(all(wide[, "lwr"] == -Inf & wide[, "upr"] == Inf))
  # A level so close to 1 that the rows it needs pass the integer range.
  expect_warning(wide <- predict(fit, d$x[131:135, ], interval = "prediction",
                                 level = 1 - 1e-12),
                 "needs at least [0-9]{12,13} calibration rows",
                 class = "korvane_infinite_interval")
  expect_true(all(wide[, "lwr"] == -Inf & wide[, "upr"] == Inf))
})

test_that("intervals cover held-out responses and follow the query's difficulty", {
  d <- simulate_spectra(n = 700, p = 60, seed = 9)
  # Response noise that grows with the spectra's overall level, so that
  # some parts of the library are harder to predict than others.
  level <- rowMeans(d$x)
  set.seed(3)
  d$y <- d$y + rnorm(700, sd = 0.1 * (level - min(level)) / diff(range(level)))
  train <- 1:500
  fit <- korvane_calibrate(korvane(d$x[train, ], d$y[train, ], ncomp = 6,
                                   n_neighbors = 40, kernel_width = Inf))
  held_out <- d$y[-train, 1]
  for (level in c(0.8, 0.9)) {
    iv <- predict(fit, d$x[-train, ], interval = "prediction", level = level)
    coverage <- mean(held_out >= iv[, "lwr"] & held_out <= iv[, "upr"])
    # Fold models see fewer rows than the full model, so cross-validated
    # residuals err on the wide side.
    expect_gt(coverage, level - 0.05)
    expect_lt(coverage, level + 0.1)
  }
  # Widths follow the noise: the wider half holds the larger errors.
  width <- iv[, "upr"] - iv[, "lwr"]
  error <- abs(held_out - iv[, "fit"])
  wide <- width > median(width)
  expect_gt(mean(error[wide]), mean(error[!wide]))
})

test_that("adaptive intervals hold in both halves of a heteroscedastic library and widen beyond it", {
  d <- simulate_spectra(n = 1400, p = 50, seed = 42)
  # Noise 8x larger for the brighter half of the spectra.
  noisy <- rowMeans(d$x) > median(rowMeans(d$x))
  set.seed(2)
  y <- d$y[, 1] + rnorm(1400, sd = ifelse(noisy, 0.2, 0.025))
  train <- 1:600
  fit <- korvane_calibrate(korvane(d$x[train, ], y[train], ncomp = 5,
                                   n_neighbors = 60), folds = 5)
  held_out <- 611:1400
  summarise <- function(model) {
    iv <- predict(model, d$x[held_out, ], interval = "prediction",
                  level = 0.9)
    cover <- y[held_out] >= iv[, "lwr"] & y[held_out] <= iv[, "upr"]
    width <- iv[, "upr"] - iv[, "lwr"]
    list(cover = mean(cover), halves = tapply(cover, noisy[held_out], mean),
         ratio = median(width[noisy[held_out]]) /
           median(width[!noisy[held_out]]))
  }
  adaptive <- summarise(fit)
  plain <- summarise(plain_calibration(fit))
  expect_gt(adaptive$cover, 0.87)
  expect_lt(adaptive$cover, 0.93)
  # The plain score over-covers the quiet half and under-covers the noisy
  # one (0.98 and 0.84 here); the adaptive one stays near the level in
  # both, with the noisy half's intervals much wider.
  expect_true(all(abs(adaptive$halves - 0.9) < 0.05))
  expect_gt(adaptive$ratio, 1.5 * plain$ratio)

  # Spectra carrying a pattern the library never shows lie off its
  # principal components while their neighbours stay those of the same
  # spectra without it: the plain score gave them the same widths as those
  # spectra, the adaptive one widens with the distance, and past five times
  # the library's edge (SPE ratios near 100) gives infinite intervals with
  # a warning.
  own <- d$x[601:610, ]
  pattern <- sin(seq(0, 12 * pi, length.out = 50))
  near <- sweep(own, 2, 0.01 * pattern, "+")
  far <- sweep(own, 2, 0.05 * pattern, "+")
  width <- function(model, x) {
    iv <- predict(model, x, interval = "prediction", level = 0.9)
    iv[, "upr"] - iv[, "lwr"]
  }
  near_width <- width(fit, near)
  expect_true(all(is.finite(near_width) & near_width > 1.5 * width(fit, own)))
  expect_warning(far_width <- width(fit, far), "more than 5 times as far",
                 class = "korvane_beyond_library")
  expect_true(all(far_width == Inf))
  expect_lt(max(width(plain_calibration(fit), far) /
                  width(plain_calibration(fit), own)), 1.5)
})

test_that("a neighbourhood of every row does not let a row's own residual set its difficulty", {
  # With n_neighbors the whole library, a row's mean over all the others is
  # the total less its own residual: the regression read it back, and new
  # rows were covered 49% of the time at 0.9. The default neighbourhood is
  # at most a fifth of the rows.
  d <- simulate_spectra(n = 600, p = 40, seed = 2)
  fit <- korvane_calibrate(korvane(d$x[1:150, ], d$y[1:150, ], ncomp = 5,
                                   n_neighbors = 150), folds = 10, seed = 1)
  expect_identical(fit$calibration$difficulty_neighbors, 30L)
  iv <- predict(fit, d$x[151:600, ], interval = "prediction", level = 0.9)
  y <- d$y[151:600, 1]
  cover <- mean(y >= iv[, "lwr"] & y <= iv[, "upr"])
  expect_gt(cover, 0.85)
  expect_lt(cover, 0.95)
  # Asked for, a larger neighbourhood is still taken.
  wide <- korvane_calibrate(fit, folds = 10, seed = 1, difficulty_neighbors = 100)
  expect_identical(wide$calibration$difficulty_neighbors, 100L)
})

test_that("beyond the library's edge a row's difficulty is at least an ordinary row's, times its distance", {
  # Rows 1-2 inside (factor 1), 3-4 beyond it: row 3 reads lower than the
  # median (20 times the floor, 1 here) and is raised to it first.
  difficulty <- array(c(0.2, 3, 0.2, 3), c(4, 1, 1))
  shift <- c(1, 1, 2, 2)
  widened <- korvane:::widen_beyond(difficulty, shift, matrix(0.05))
  expect_equal(widened[, 1, 1], c(0.2, 3, 2, 6))
})

test_that("the calibration keeps the adaptive score for a heteroscedastic library and the plain one otherwise", {
  d <- simulate_spectra(n = 1400, p = 50, seed = 42)
  noisy <- rowMeans(d$x) > median(rowMeans(d$x))
  set.seed(2)
  for (case in list(list(factor = 1, kind = "plain"),
                    list(factor = 8, kind = "adaptive"))) {
    y <- d$y[, 1] + rnorm(1400, sd = ifelse(noisy, case$factor * 0.025, 0.025))
    fit <- korvane_calibrate(korvane(d$x[1:600, ], y[1:600], ncomp = 5,
                                     n_neighbors = 60), folds = 5)
    cal <- fit$calibration
    expect_identical(cal$difficulty, case$kind)
    expect_match(capture.output(print(fit)),
                 paste0("interval difficulty: ", case$kind, " score"),
                 all = FALSE)
    iv <- predict(fit, d$x[601:650, ], interval = "prediction", level = 0.9)
    plain <- predict(plain_calibration(fit), d$x[601:650, ],
                     interval = "prediction", level = 0.9)
    if (case$kind == "plain") {
      # Inside the library the plain choice gives the plain intervals, up
      # to the few rows beyond the library's edge among the calibration's.
      expect_lt(abs(median((iv[, 3] - iv[, 2]) / (plain[, 3] - plain[, 2])) - 1),
                0.05)
      # ...and still widens a query off the library, and gives up on one
      # far beyond it.
      pattern <- sin(seq(0, 12 * pi, length.out = 50))
      off <- predict(fit, sweep(d$x[601:605, ], 2, 0.01 * pattern, "+"),
                     interval = "prediction", level = 0.9)
      expect_true(all(off[, 3] - off[, 2] > 1.5 * (iv[1:5, 3] - iv[1:5, 2])))
      expect_warning(
        far <- predict(fit, sweep(d$x[601:605, ], 2, 0.05 * pattern, "+"),
                       interval = "prediction", level = 0.9),
        class = "korvane_beyond_library")
      expect_true(all(far[, 3] - far[, 2] == Inf))
    } else {
      # The plain score under-covers the hardest third of the rows.
      expect_lt(cal$adaptive$plain_coverage[["p"]], 0.001)
    }
  }
})

test_that("a calibration keeps the global PCA of a model without one, and intervals use it", {
  d <- simulate_spectra(n = 160, p = 30, seed = 43)
  fit <- korvane_calibrate(korvane(d$x[1:120, ], d$y[1:120, ], ncomp = 4,
                                   n_neighbors = 40, distance = "raw"),
                           folds = 4)
  space <- fit$calibration$adaptive$space
  expect_false(is.null(space))
  expect_null(fit$global_pca)
  # The kept space is the one the model's GH would fit again, so intervals
  # are those a calibration without it gives (refitting on every call, to
  # the rounding of the BLAS's thread count there).
  refits <- fit
  refits$calibration$adaptive$space <- NULL
  expect_equal(predict(fit, d$x[121:160, ], interval = "prediction"),
               predict(refits, d$x[121:160, ], interval = "prediction"),
               tolerance = 1e-12)
})

test_that("intervals at the calibrated count come from one native pass for every engine", {
  # 15 of 130 neighbours: the general routine; 100: the basic routine; and
  # a robust model. The pass fits the general routine's model at the
  # calibrated count (the basic routine's to rounding) and finds each
  # query's nearest rows itself.
  d <- calibration_fixture()
  cases <- list(list(args = list(n_neighbors = 15), engine = "general"),
                list(args = list(n_neighbors = 100), engine = "predict"),
                list(args = list(n_neighbors = 40, robust = "fair"),
                     engine = "general"))
  for (case in cases) {
    fit <- korvane_calibrate(do.call(korvane, c(
      list(d$x[1:130, ], d$y[1:130, ], ncomp = 5), case$args)), folds = 5)
    expect_identical(korvane:::response_engine(fit), case$engine)
    got <- predict(fit, d$x[131:160, ], interval = "prediction", level = 0.9)
    expect_equal(unname(predict(plain_calibration(fit), d$x[131:160, ],
                                interval = "prediction", level = 0.9)),
                 unname(reference_intervals(fit, d$x[131:160, ], 5, 0.9)),
                 tolerance = 1e-10)
    plain <- predict(fit, d$x[131:160, ])[, 1, 5]
    # Plain models through the general routine: the same bits; robust ones
    # refit per count there, equal to rounding.
    if (case$engine == "general" && is.null(case$args$robust))
      expect_identical(got[, "fit"], plain)
    else expect_equal(got[, "fit"], plain, tolerance = 1e-10)
  }
})

test_that("several responses give a list of interval matrices named by response", {
  d <- calibration_fixture(q = 2, seed = 4)
  colnames(d$y) <- c("fat", "protein")
  rownames(d$x) <- paste0("s", seq_len(nrow(d$x)))
  fit <- korvane_calibrate(korvane(d$x[1:140, ], d$y[1:140, ], ncomp = 4,
                                   n_neighbors = 50), folds = 4)
  iv <- predict(fit, d$x[141:160, ], interval = "prediction")
  expect_named(iv, c("fat", "protein"))
  pred <- predict(fit, d$x[141:160, ], ncomp = 4)
  for (j in 1:2) {
    expect_identical(rownames(iv[[j]]), rownames(d$x)[141:160])
    # 50 of 140 neighbours: predict() uses the basic routine, the
    # intervals the general routine's model, equal to rounding.
    expect_equal(iv[[j]][, "fit"], pred[, j, 1], tolerance = 1e-10)
    expect_true(all(iv[[j]][, "lwr"] < iv[[j]][, "fit"] &
                      iv[[j]][, "fit"] < iv[[j]][, "upr"]))
  }
})

test_that("no queries give empty intervals, local results and charts", {
  d <- calibration_fixture(n = 60, q = 2, seed = 5)
  colnames(d$y) <- c("fat", "protein")
  fit <- korvane_calibrate(korvane(d$x, d$y, ncomp = 3, n_neighbors = 20),
                           folds = 3)
  one <- korvane_calibrate(korvane(d$x, d$y[, 1], ncomp = 3, n_neighbors = 20),
                           folds = 3)
  none <- d$x[0, ]
  empty_interval <- matrix(numeric(0), 0, 3,
                           dimnames = list(NULL, c("fit", "lwr", "upr")))
  cases <- list(
    "one response" = list(quote(predict(one, none, interval = "prediction")),
                          empty_interval),
    "two responses" = list(quote(predict(fit, none, interval = "prediction")),
                           list(fat = empty_interval, protein = empty_interval)),
    "local, two responses" = list(
      quote(predict(fit, none, type = "local", interval = "prediction")$intervals),
      list(fat = empty_interval, protein = empty_interval)))
  for (case in names(cases)) {
    result <- tryCatch(eval(cases[[case]][[1]]), error = conditionMessage)
    expect_identical(result, cases[[case]][[2]], label = case)
  }
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  drawn <- plot(predict(fit, none, type = "local"))
  expect_identical(vapply(drawn, nrow, integer(1)),
                   c(reliability = 0L, vip = ncol(d$x), weights = nrow(d$x)))
})

test_that("calibrated flags put the share 1 - conf_level of the folds' rows beyond either limit", {
  d <- calibration_fixture(n = 200, seed = 5)
  fit <- korvane_calibrate(korvane(d$x[1:170, ], d$y[1:170, ], ncomp = 6,
                                   n_neighbors = 30, kernel_width = Inf),
                           folds = 5)
  cal <- fit$calibration
  level <- cal$flags$T2$level
  expect_identical(cal$flags$SPE$level, level)
  expect_gte(level, 0.95)
  # Each factor is its ratios' quantile at the shared level.
  beyond <- list()
  for (stat in c("T2", "SPE")) {
    ratios <- cal$reliability[[stat]] / cal$reliability[[paste0(stat, "_limit")]]
    expect_identical(cal$flags[[stat]]$method, "ratio")
    factor <- cal$flags[[stat]]$factor
    finite <- ratios[is.finite(ratios)]
    expect_true(factor %in% finite)
    expect_lte(mean(finite > factor), 1 - level)
    beyond[[stat]] <- !is.na(ratios) & ratios > factor
  }
  # Together at most the share 1 - conf_level, and the level is the lowest
  # that gives it: a slightly lower one flags more.
  either <- function(flags) {
    hit <- function(stat) {
      r <- korvane:::flag_ratio(cal$reliability[[stat]],
                                cal$reliability[[paste0(stat, "_limit")]],
                                flags[[stat]])
      !is.na(r) & r > 1
    }
    mean(hit("T2") | hit("SPE"))
  }
  expect_lte(either(cal$flags), 0.05)
  expect_equal(mean(beyond$T2 | beyond$SPE), either(cal$flags))
  if (level > 0.95) {
    lower <- lapply(c(T2 = "T2", SPE = "SPE"), function(stat)
      korvane:::flag_limit(cal$reliability[[stat]],
                           cal$reliability[[paste0(stat, "_limit")]],
                           level - 1e-6))
    expect_gt(either(lower), 0.05)
  }
  local <- predict(fit, d$x[171:200, ], type = "local")
  rel <- local$reliability
  expect_true(local$calibrated)
  expect_equal(rel$SPE_ratio, rel$SPE / (cal$flags$SPE$factor * rel$SPE_limit))
  expect_equal(rel$T2_ratio, rel$T2 / (cal$flags$T2$factor * rel$T2_limit))
  expect_identical(rel$SPE_beyond, rel$SPE_ratio > 1)
  # The native columns are exactly those of an uncalibrated model.
  plain <- predict(korvane(d$x[1:170, ], d$y[1:170, ], ncomp = 6,
                           n_neighbors = 30, kernel_width = Inf),
                   d$x[171:200, ], type = "local")
  expect_identical(rel[, 1:12], plain$reliability)

  # Another count or probability: the native limits, with a warning.
  expect_warning(other <- predict(fit, d$x[171:180, ], type = "local",
                                  ncomp = 3), "calibrated for ncomp = 6")
  expect_false(other$calibrated)
  expect_true(all(is.na(other$reliability$T2_beyond)))
})

test_that("undefined limits are reported as undefined, never as within", {
  d <- calibration_fixture(n = 120, seed = 8)
  # Four equally weighted neighbours cannot support a T2 limit at three
  # components (it needs more than four effective rows).
  fit <- korvane(d$x[1:100, ], d$y[1:100, ], ncomp = 3, n_neighbors = 4,
                 kernel_width = Inf)
  local <- predict(fit, d$x[101:120, ], type = "local")
  status <- korvane:::limit_status(local)
  expect_true(all(is.na(local$reliability$T2_limit)))
  expect_true(all(is.na(status$T2)))
  s <- summary(local)
  expect_identical(s$undefined[["T2"]], 20L)
  expect_identical(s$beyond[["T2"]], 0L)
  expect_output(print(s), "limit undefined for 20")
  expect_output(print(local), "NA where the limit is undefined")
  pdf(NULL)
  drawn <- plot(local, which = "reliability")$reliability
  dev.off()
  # Every query is drawn; those without a T2 limit on the right edge.
  expect_identical(nrow(drawn), 20L)
  expect_true(all(drawn$status %in% c("undefined", "beyond")))
  expect_true(all(drawn$x == max(drawn$x)))

  # Calibrated, the T2 limit becomes one threshold on T2 itself, placed by
  # the held-out rows, since none of them has a native limit.
  calibrated <- korvane_calibrate(fit, folds = 4)
  flag <- calibrated$calibration$flags$T2
  expect_identical(flag$method, "value")
  expect_lte(mean(calibrated$calibration$reliability$T2 > flag$threshold), 0.05)
  rel <- predict(calibrated, d$x[101:120, ], type = "local")$reliability
  expect_equal(rel$T2_ratio, rel$T2 / flag$threshold)
  expect_false(anyNA(rel$T2_beyond))
})

test_that("the reliability chart labels only queries beyond a limit, without overlaps", {
  d <- calibration_fixture(n = 260, seed = 6)
  fit <- korvane(d$x[1:200, ], d$y[1:200, ], ncomp = 8, n_neighbors = 30,
                 kernel_width = Inf)
  # Native SPE limits at 8 components flag most queries: many labels
  # competing for the same region.
  local <- predict(fit, d$x[201:260, ], type = "local")
  pdf(NULL)
  drawn <- plot(local, which = "reliability")$reliability
  labelled <- drawn[!is.na(drawn$label), ]
  width <- strwidth(labelled$label, cex = 0.7)
  height <- strheight(labelled$label, cex = 0.7)
  dev.off()
  expect_true(all(drawn$status[!is.na(drawn$label)] == "beyond"))
  expect_gt(nrow(labelled), 5)
  apart_x <- abs(outer(labelled$label_x, labelled$label_x, "-")) >=
    outer(width, width, "+") / 2
  apart_y <- abs(outer(labelled$label_y, labelled$label_y, "-")) >=
    outer(height, height, "+") / 2
  overlapping <- !(apart_x | apart_y)
  diag(overlapping) <- FALSE
  expect_false(any(overlapping))
})

test_that("a tuned model is calibrated from the tuning's own folds, each fold by the point the others choose", {
  d <- calibration_fixture(n = 90, seed = 7)
  grid <- expand.grid(n_neighbors = c(20, 40), kernel_width = c(1, Inf))
  tuned <- korvane_tune(d$x, d$y, ncomp = 5, n_neighbors = grid$n_neighbors,
                        kernel_width = grid$kernel_width, folds = 4,
                        distance = "pca", pls_method = "pls")
  cal <- tuned$model$calibration
  a <- tuned$best$ncomp
  expect_identical(cal$folds, tuned$folds)
  # The slow way: every point's cross-validated predictions on the
  # tuning's folds; each fold's rows from the point (at every count) whose
  # best count has the least error on the other folds' rows.
  folds <- tuned$folds
  cv <- lapply(seq_len(nrow(tuned$grid)), function(point)
    loop_cv(d$x, d$y, folds, 5, n_neighbors = tuned$grid$n_neighbors[point],
            kernel_width = tuned$grid$kernel_width[point]))
  honest <- cv[[1]]
  for (v in unique(folds)) {
    inside <- folds != v
    error <- vapply(cv, function(p)
      min(sqrt(colMeans((p[inside, 1, ] - d$y[inside, 1])^2))), numeric(1))
    honest[folds == v, , ] <- cv[[which.min(error)]][folds == v, , , drop = FALSE]
  }
  expect_equal(unname(cal$residuals),
               unname(honest[, , seq_len(a), drop = FALSE]) - as.vector(d$y),
               tolerance = 1e-10)
  # The chosen point's own cross-validated predictions are the tuning's,
  # and calibrating its model afresh on those folds gives their residuals,
  # with the same diagnostics.
  chosen <- tuned$best$point
  expect_equal(unname(tuned$predictions[, , seq_len(a), drop = FALSE]),
               unname(cv[[chosen]][, , seq_len(a), drop = FALSE]),
               tolerance = 1e-10)
  again <- korvane_calibrate(tuned$model, folds = 4, seed = 1)
  expect_identical(again$calibration$folds, cal$folds)
  expect_equal(unname(again$calibration$residuals),
               unname(tuned$predictions[, , seq_len(a), drop = FALSE]) -
                 as.vector(d$y), tolerance = 1e-10)
  expect_equal(again$calibration$reliability, cal$reliability,
               tolerance = 1e-10)
  expect_null(korvane_tune(d$x, d$y, ncomp = 5, n_neighbors = 40,
                           kernel_width = Inf, folds = 4,
                           calibrate = FALSE)$model$calibration)
})

test_that("calibration does not depend on the future plan", {
  skip_if_not_installed("future.apply")
  d <- calibration_fixture(n = 100, seed = 2)
  fit <- korvane(d$x, d$y, ncomp = 4, n_neighbors = 30)
  sequential <- korvane_calibrate(fit, folds = 4)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  parallel <- korvane_calibrate(fit, folds = 4)
  expect_identical(parallel$calibration, sequential$calibration)
})

test_that("conformal quantiles by region of difficulty: thirds, fifths from 500 rows", {
  set.seed(3)
  for (n in c(300L, 499L, 500L, 1200L)) {
    difficulty <- array(rexp(n), c(n, 1, 1))
    scores <- abs(rnorm(n)) * (1 + difficulty[, 1, 1])
    regions <- korvane:::difficulty_regions(difficulty)
    k <- if (n >= 500) 5L else 3L
    expect_identical(dim(regions$cuts)[1], k - 1L, info = n)
    region <- regions$region[, 1, 1]
    expect_identical(sort(unique(region)), seq_len(k), info = n)
    # Each query gets its region's own conformal quantile of the scores.
    queries <- c(0.01, stats::quantile(difficulty, (seq_len(k) - 0.5) / k), 50)
    got <- korvane:::regional_half(regions, array(scores, c(n, 1, 1))[, 1, 1],
                                   1, 1, 0.9, queries, pooled = -1)
    want <- vapply(findInterval(queries, regions$cuts[, 1, 1]) + 1L, function(r) {
      s <- sort(scores[region == r])
      s[ceiling(0.9 * (length(s) + 1))]
    }, numeric(1))
    expect_equal(unname(got), unname(want), info = n)
  }
  expect_null(korvane:::difficulty_regions(array(1, c(299, 1, 1)))$cuts)
})

test_that("the calibration rows' nearest others are those of a direct search, never the row itself", {
  set.seed(8)
  x <- matrix(rnorm(120 * 4), 120)
  x[7, ] <- x[3, ]  # equal rows: each is the other's nearest
  direct <- t(vapply(seq_len(nrow(x)), function(i) {
    d <- colSums((t(x) - x[i, ])^2)
    d[i] <- Inf
    order(d, seq_along(d))[1:9]
  }, integer(9)))
  found <- korvane:::nearest_rows(x, x, 9L, exclude_self = TRUE)
  expect_identical(found, direct)
  expect_identical(found[c(3, 7), 1], c(7L, 3L))
  # Fewer rows than asked: every other row.
  expect_identical(dim(korvane:::nearest_rows(x[1:5, ], x[1:5, ], 9L,
                                              exclude_self = TRUE)), c(5L, 4L))
})

test_that("an interval the calibration rows cannot make finite warns with the highest level they support", {
  d <- simulate_spectra(n = 70, p = 12, q = 1, seed = 41)
  queries <- d$x[61:64, ]
  for (rows in c(10, 20)) {
    fit <- korvane_calibrate(korvane(d$x[1:rows, ], d$y[1:rows, ], ncomp = 2,
                                     n_neighbors = 6),
                             folds = 5)
    highest <- rows / (rows + 1)
    shown <- floor(highest * 1000) / 1000
    for (level in c(0.95, 0.99)) {
      finite <- ceiling(level * (rows + 1)) <= rows
      run <- function() predict(fit, queries, interval = "prediction",
                                level = level)
      if (finite) {
        expect_no_warning(intervals <- run())
        expect_true(all(is.finite(intervals)))
        next
      }
      expect_warning(intervals <- run(), class = "korvane_infinite_interval")
      message <- tryCatch(run(), warning = conditionMessage)
      expect_match(message, sprintf("has %d;", rows), fixed = TRUE)
      expect_match(message, sprintf("%d/%d = %s", rows, rows + 1,
                                    format(shown, nsmall = 3)), fixed = TRUE)
      expect_true(all(is.infinite(intervals[, c("lwr", "upr")])))
      # The level named is one the rows do support, and the model's own
      # intervals are otherwise as they were: the same fit at any level.
      expect_no_warning(at_highest <- predict(fit, queries,
                                              interval = "prediction",
                                              level = shown))
      expect_true(all(is.finite(at_highest)))
      expect_identical(at_highest[, "fit"], intervals[, "fit"])
      # Local results warn the same way.
      expect_warning(predict(fit, queries, type = "local",
                             interval = "prediction", level = level),
                     class = "korvane_infinite_interval")
    }
  }
  # 10 rows at 0.95 and 20 at 0.99 are the cases the warning is for.
  expect_gt(ceiling(0.95 * 11), 10)
  expect_gt(ceiling(0.99 * 21), 20)
})
