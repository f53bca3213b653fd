# R's conventions for model objects: update(), na.action in predict(),
# cross-validated fitted() and residuals(), coef(), as.data.frame(),
# nobs() and summary(), a session with base R alone, and models saved by
# an earlier version.

conventions_data <- function(n = 70, p = 12, q = 1, seed = 41)
  simulate_spectra(n = n, p = p, q = q, seed = seed)

test_that("update() re-evaluates the call of models and tuning results", {
  d <- conventions_data()
  x <- d$x[1:60, ]
  y <- d$y[1:60, , drop = FALSE]
  train <- data.frame(y = y[, 1], spectra = I(x))
  queries <- d$x[61:70, ]
  by_matrix <- korvane(x, y, ncomp = 4, n_neighbors = 30)
  by_formula <- korvane(y ~ spectra, data = train, ncomp = 4, n_neighbors = 30)
  for (fit in list(by_matrix, by_formula)) {
    expect_identical(fit$call[[1]], quote(korvane))
    smaller <- update(fit, n_neighbors = 20)
    expect_identical(smaller$settings$n_neighbors, 20L)
    expect_identical(update(fit, n_neighbors = 20, evaluate = FALSE)$n_neighbors,
                     20)
    expect_identical(predict(smaller, queries),
                     predict(korvane(x, y, ncomp = 4, n_neighbors = 20), queries))
  }
  # A formula changes as update.formula() changes it.
  doubled <- update(by_formula, log(exp(y)) ~ .)
  expect_equal(predict(doubled, data.frame(spectra = I(queries))),
               predict(by_formula, data.frame(spectra = I(queries))),
               ignore_attr = TRUE)

  # A calibrated model comes back calibrated, on the same folds.
  calibrated <- korvane_calibrate(by_matrix, folds = 4, seed = 3)
  recalibrated <- update(calibrated, n_neighbors = 20)
  expect_identical(recalibrated$calibration$folds,
                   calibrated$calibration$folds)
  expect_null(recalibrated$calibration$groups)
  expect_identical(recalibrated$calibration,
                   korvane_calibrate(update(by_matrix, n_neighbors = 20),
                                     folds = 4, seed = 3)$calibration)

  # Tuning results, both interfaces, and the model a tuning returns.
  tune_matrix <- korvane_tune(x, y, ncomp = 3, n_neighbors = c(15, 30),
                              kernel_width = 1, folds = 3)
  tune_formula <- korvane_tune(y ~ spectra, data = train, ncomp = 3,
                               n_neighbors = c(15, 30), kernel_width = 1,
                               folds = 3)
  for (tuned in list(tune_matrix, tune_formula)) {
    expect_identical(tuned$call[[1]], quote(korvane_tune))
    wider <- update(tuned, kernel_width = c(1, Inf))
    expect_identical(nrow(wider$grid), 4L)
    expect_identical(wider$grid[wider$grid$kernel_width == 1, "rmsecv"],
                     tuned$grid$rmsecv)
    # Calibrated again on the tuning's folds at its settings alone: the
    # chosen point's own cross-validated residuals (the tuning's
    # calibration takes each fold's from the point the other folds choose).
    remade <- update(tuned$model)
    expect_identical(remade$calibration$folds, tuned$folds)
    a <- seq_len(dim(remade$calibration$residuals)[3])
    expect_equal(unname(remade$calibration$residuals),
                 unname(tuned$predictions[, , a, drop = FALSE]) -
                   as.vector(tuned$model$y), tolerance = 1e-10)
    expect_equal(predict(remade, queries), predict(tuned$model, queries),
                 tolerance = 1e-10)
  }
})

test_that("rows with missing predictors follow na.action; the others are predicted as if alone", {
  d <- conventions_data(q = 2)
  fit <- korvane_calibrate(korvane(d$x[1:60, ], d$y[1:60, ], ncomp = 3,
                                   n_neighbors = 25),
                           folds = 4)
  queries <- d$x[61:70, ]
  rownames(queries) <- sprintf("q%02d", 1:10)
  queries[3, 2] <- NA
  queries[7, 5] <- NaN
  incomplete <- c(3, 7)
  complete <- setdiff(1:10, incomplete)
  alone <- queries[complete, ]

  pred <- predict(fit, queries)
  expect_identical(dim(pred), c(10L, 2L, 3L))
  expect_identical(rownames(pred), rownames(queries))
  expect_true(all(is.na(pred[incomplete, , ])))
  expect_identical(pred[complete, , , drop = FALSE], predict(fit, alone))
  expect_null(attr(pred, "na.action"))

  intervals <- predict(fit, queries, interval = "prediction")
  expect_true(all(is.na(intervals$y1[incomplete, ])))
  expect_identical(lapply(intervals, function(i) i[complete, ]),
                   predict(fit, alone, interval = "prediction"))

  local <- predict(fit, queries, type = "local", interval = "prediction")
  by_itself <- predict(fit, alone, type = "local", interval = "prediction")
  expect_true(all(is.na(local$predictions[incomplete, ])))
  expect_true(all(is.na(local$reliability[incomplete, ])))
  expect_true(all(is.na(local$coefficients[incomplete, , ])))
  expect_identical(rownames(local$reliability), rownames(queries))
  for (part in c("predictions", "vip", "selected"))
    expect_identical(local[[part]][complete, ], by_itself[[part]])
  expect_identical(local$coefficients[complete, , ], by_itself$coefficients)
  expect_equal(local$reliability[complete, ], by_itself$reliability)
  expect_identical(local$weight_sums, by_itself$weight_sums)
  expect_identical(local$intervals$y2[complete, ], by_itself$intervals$y2)

  # na.omit leaves the rows out, na.exclude keeps their place; both record
  # them as lm's do.
  omitted <- predict(fit, queries, na.action = na.omit)
  expect_identical(omitted[, , , drop = FALSE], predict(fit, alone))
  expect_s3_class(attr(omitted, "na.action"), "omit")
  expect_identical(as.vector(attr(omitted, "na.action")), as.integer(incomplete))
  expect_identical(names(attr(omitted, "na.action")), c("q03", "q07"))
  excluded <- predict(fit, queries, type = "local", na.action = na.exclude)
  expect_s3_class(excluded$na.action, "exclude")
  expect_identical(excluded$predictions, local$predictions)
  omitted_local <- predict(fit, queries, type = "local", na.action = "na.omit")
  expect_identical(rownames(omitted_local$predictions), rownames(alone))

  # Complete queries are untouched by any na.action.
  expect_identical(predict(fit, alone, na.action = na.fail),
                   predict(fit, alone))

  # Formula models: only the model's predictors count; a missing response
  # in newdata does not.
  train <- data.frame(y = d$y[1:60, 1], nir = I(d$x[1:60, ]))
  by_formula <- korvane(y ~ nir, data = train, ncomp = 3, n_neighbors = 25)
  newdata <- data.frame(y = NA, nir = I(queries))
  from_formula <- predict(by_formula, newdata)
  expect_true(all(is.na(from_formula[incomplete, , ])))
  expect_identical(unname(from_formula[complete, , , drop = FALSE]),
                   unname(predict(by_formula, data.frame(nir = I(alone)))))
  # All rows missing: all NA, nothing predicted.
  expect_true(all(is.na(predict(fit, queries[incomplete, ]))))
})

test_that("fitted() and residuals() are the cross-validated predictions and residuals", {
  d <- conventions_data(q = 2)
  x <- d$x[1:60, ]
  y <- d$y[1:60, ]
  tuned <- korvane_tune(x, y, ncomp = 3, n_neighbors = c(15, 30),
                        kernel_width = c(1, Inf), folds = 4)
  chosen <- tuned$best$ncomp
  cv <- tuned$predictions[, , chosen]
  expect_equal(unname(fitted(tuned)), unname(cv))
  expect_equal(unname(residuals(tuned)), unname(y - cv))
  expect_equal(sqrt(colMeans(residuals(tuned)^2)),
               tuned$rmsecv[tuned$best$point, , chosen])
  expect_equal(unname(fitted(tuned, ncomp = 1)),
               unname(tuned$predictions[, , 1]))
  # The tuned model holds the same numbers in its calibration.
  expect_equal(fitted(tuned$model), fitted(tuned))
  expect_equal(residuals(tuned$model), residuals(tuned))

  # A model calibrated by korvane_calibrate(): a loop over its folds.
  fit <- korvane(x[, 1:10], y[, 1], ncomp = 3, n_neighbors = 20)
  calibrated <- korvane_calibrate(fit, folds = 5, seed = 2)
  folds <- calibrated$calibration$folds
  loop <- numeric(60)
  for (v in unique(folds)) {
    held <- folds == v
    fold_fit <- korvane(x[!held, 1:10], y[!held, 1], ncomp = 3, n_neighbors = 20)
    loop[held] <- predict(fold_fit, x[held, 1:10], ncomp = 3)[, 1, 1]
  }
  expect_equal(unname(fitted(calibrated)[, 1]), loop, tolerance = 1e-10)
  expect_equal(unname(residuals(calibrated)[, 1]), y[, 1] - loop, tolerance = 1e-10)
  # One response keeps its name, as in the predictions.
  named <- korvane_tune(y1 ~ nir, data = data.frame(y1 = y[, 1], nir = I(x)),
                        ncomp = 3, n_neighbors = c(15, 30),
                        kernel_width = c(1, Inf), folds = 4)
  for (value in list(fitted(calibrated), residuals(calibrated),
                     fitted(named), residuals(named, ncomp = 1)))
    expect_identical(dim(value), c(60L, 1L))
  expect_identical(colnames(fitted(named)), "y1")
  expect_identical(colnames(residuals(named)),
                   colnames(predict(named, x[1:2, ])))
  expect_identical(rownames(fitted(named)), as.character(1:60))

  # na.exclude in the formula keeps the dropped rows' places, as lm does.
  train <- data.frame(y = y[, 1], nir = I(x[, 1:10]))
  train$y[c(4, 9)] <- NA
  excluded <- korvane_calibrate(korvane(y ~ nir, data = train, ncomp = 3,
                                        n_neighbors = 20,
                                        na.action = na.exclude),
                                folds = 5)
  expect_length(fitted(excluded), 60)
  expect_true(all(is.na(residuals(excluded)[c(4, 9)])))
  expect_identical(sum(is.na(fitted(excluded))), 2L)

  # The chart of the cross-validated predictions returns what it drew.
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  drawn <- plot(tuned, which = "predicted", response = "y2")$predicted
  expect_equal(drawn$predicted, unname(cv[, 2]))
  expect_equal(drawn$observed, unname(y[, 2]))
  expect_identical(attr(drawn, "response"), "y2")
})

test_that("the namespace loads and predicts in a session with only base R", {
  skip_if_not_installed("callr")
  # With no default packages attached (a script run with
  # R_DEFAULT_PACKAGES=NULL, or a namespace loaded by another package's
  # code), the methods of stats' generics must still register.
  file <- withr::local_tempfile(fileext = ".rds")
  spectra <- simulate_spectra(n = 40, p = 8, seed = 2)
  fit <- korvane(spectra$x[1:30, ], spectra$y[1:30, ], ncomp = 2,
                 n_neighbors = 20)
  saveRDS(fit, file)
  pred <- callr::r(function(file, queries) {
    loadNamespace("korvane")
    stats::predict(readRDS(file), queries)
  }, args = list(file = file, queries = spectra$x[31:40, ]),
  env = c(callr::rcmd_safe_env(), R_DEFAULT_PACKAGES = "NULL"))
  expect_identical(pred, predict(fit, spectra$x[31:40, ]))
})

test_that("models and tuning results saved by korvane 0.1.0 keep predicting", {
  fit <- readRDS(test_path("fixtures", "saved-model-0.1.0.rds"))
  tuned <- readRDS(test_path("fixtures", "saved-tune-0.1.0.rds"))
  saved <- readRDS(test_path("fixtures", "saved-predictions-0.1.0.rds"))
  expect_identical(saved$version, "0.1.0")
  expect_null(fit$format)
  expect_null(tuned$model$version)
  # Predictions as the old version made them (up to the last bits a
  # different BLAS may round differently).
  expect_equal(predict(fit, saved$queries), saved$model, tolerance = 1e-10)
  newdata <- data.frame(spectra = I(saved$queries))
  expect_equal(predict(tuned, newdata, interval = "prediction"), saved$tuned,
               tolerance = 1e-10)
  expect_s3_class(predict(tuned, newdata, type = "local"), "korvane_local")
  expect_output(print(fit), "15 neighbours")
  expect_output(print(summary(tuned)), "n_neighbors")
  expect_output(print(tuned), "Chosen: n_neighbors = 10, kernel_width = 1")
  expect_length(fitted(tuned), 30)
  # Their calls named the unexported methods; update() finds the generics.
  expect_identical(getCall(tuned)[[1]], quote(korvane_tune))
  expect_identical(getCall(tuned$model)[[1]], quote(korvane))

  # New objects record the version and the format.
  d <- conventions_data()
  model <- korvane(d$x, d$y, ncomp = 2)
  expect_identical(model$version, as.character(packageVersion("korvane")))
  expect_identical(model$format, 1L)
  # A later version of the same format is read as it is (one of a later
  # format is refused, see test-input-errors.R).
  same <- model
  same$version <- "9.1.0"
  expect_identical(predict(same, d$x[1:2, ]), predict(model, d$x[1:2, ]))
})

test_that("coef(intercept = TRUE) adds each local model's intercept, pls::plsr's at equal weights", {
  d <- conventions_data(n = 60, p = 10, q = 2)
  queries <- d$x[51:60, ]
  # Every training row at weight 1: each query's model is the global one.
  global <- korvane(d$x[1:50, ], d$y[1:50, ], ncomp = 3, n_neighbors = 50,
                    kernel_width = Inf)
  b <- coef(global, queries, intercept = TRUE)
  expect_identical(dim(b), c(10L, 11L, 2L))
  expect_identical(dimnames(b)[[2]][1], "(Intercept)")
  expect_identical(coef(global, queries), b[, -1, , drop = FALSE])
  reference <- pls::plsr(y ~ x, ncomp = 3, method = "kernelpls",
                         data = data.frame(y = I(d$y[1:50, ]),
                                           x = I(d$x[1:50, ])))
  expected <- drop(coef(reference, ncomp = 3, intercept = TRUE))
  for (i in 1:10)
    expect_equal(unname(b[i, , ]), unname(expected), tolerance = 1e-8)
  # Local models of their own: intercept + x b gives back each prediction,
  # for robust fits and through a tuning too, and NA for a row left NA.
  robust <- korvane(d$x[1:50, ], d$y[1:50, ], ncomp = 3, n_neighbors = 20,
                    robust = "fair")
  with_na <- queries
  with_na[4, 2] <- NA
  for (model in list(robust, global)) {
    b <- coef(model, with_na, intercept = TRUE)
    rebuilt <- sapply(1:2, function(r)
      b[, 1, r] + rowSums(with_na * b[, -1, r]))
    expect_equal(unname(rebuilt), unname(predict(model, with_na,
                                                 ncomp = 3)[, , 1]),
                 tolerance = 1e-10)
    expect_true(all(is.na(b[4, , ])))
  }
  local <- predict(robust, queries, type = "local")
  expect_identical(coef(local, intercept = TRUE),
                   coef(robust, queries, intercept = TRUE))
  averaged <- korvane(d$x[1:50, ], d$y[1:50, ], ncomp = 4, n_neighbors = 20,
                      ncomp_average = c(2, 4))
  expect_error(coef(averaged, queries, intercept = TRUE),
               "does not apply to a model that averages",
               class = "korvane_input_error")
})

test_that("as.data.frame() of local results has one row per query with predictions, intervals and flags", {
  d <- conventions_data(n = 90, p = 12, q = 2)
  fit <- korvane_calibrate(korvane(d$x[1:70, ], d$y[1:70, ], ncomp = 3,
                                   n_neighbors = 30), folds = 5)
  queries <- d$x[71:90, ]
  rownames(queries) <- sprintf("q%02d", 1:20)
  queries[5, 1] <- NA
  for (intervals in c(FALSE, TRUE)) {
    local <- predict(fit, queries, type = "local",
                     interval = if (intervals) "prediction" else "none")
    table <- as.data.frame(local)
    expect_identical(rownames(table), rownames(queries))
    expect_equal(table$y1, unname(local$predictions[, "y1"]))
    expect_equal(table$y2, unname(local$predictions[, "y2"]))
    flags <- korvane:::limit_status(local)
    expect_identical(table$T2_beyond, flags$T2)
    expect_identical(table$SPE_beyond, flags$SPE)
    expect_equal(table$effective_neighbors,
                 local$reliability$effective_neighbors)
    expect_identical(is.na(table$y1), 1:20 == 5)
    if (intervals) {
      expect_equal(table$y2_lwr, unname(local$intervals$y2[, "lwr"]))
      expect_equal(table$y1_upr, unname(local$intervals$y1[, "upr"]))
    } else {
      expect_false(any(grepl("_lwr$", names(table))))
    }
  }
  # One response: its interval columns too.
  single <- korvane_calibrate(korvane(d$x[1:70, ], d$y[1:70, 1], ncomp = 3,
                                      n_neighbors = 30), folds = 5)
  table <- as.data.frame(predict(single, queries, type = "local",
                                 interval = "prediction"))
  expect_identical(names(table)[1:3], c("y", "y_lwr", "y_upr"))
})

test_that("nobs() counts the training rows; summary() reports the cross-validated error", {
  d <- conventions_data(n = 70, q = 2)
  train <- data.frame(y = I(d$y), nir = I(d$x))
  train$y[c(3, 8), 1] <- NA
  fit <- korvane(y ~ nir, data = train, ncomp = 3, n_neighbors = 20)
  expect_identical(nobs(fit), 68L)
  expect_null(summary(fit)$cross_validation)
  calibrated <- korvane_calibrate(fit, folds = 5)
  table <- summary(calibrated)$cross_validation
  errors <- -residuals(calibrated)   # predicted minus observed
  expect_equal(unname(table[, "RMSECV"]), unname(sqrt(colMeans(errors^2))))
  expect_equal(unname(table[, "Bias"]), unname(colMeans(errors)))
  expect_equal(unname(table[, "SEP"]), unname(apply(errors, 2, sd)))
  expect_identical(attr(table, "folds"), 5L)
  expect_output(print(summary(calibrated)),
                "Cross-validated predictions of the training rows \\(5 folds, 3 components\\)")
  expect_output(print(summary(calibrated)), "RMSECV +R2 +Bias +SEP")

  # A tuning: its model's calibration, the chosen point's own
  # cross-validated predictions without one, or the stack's.
  x <- d$x[1:60, ]
  y <- d$y[1:60, ]
  for (case in list(list(calibrate = TRUE, stack = FALSE),
                    list(calibrate = FALSE, stack = FALSE),
                    list(calibrate = TRUE, stack = TRUE))) {
    tuned <- korvane_tune(x, y, ncomp = 3, n_neighbors = c(15, 30),
                          kernel_width = c(1, Inf), folds = 4,
                          calibrate = case$calibrate, stack = case$stack)
    expect_identical(nobs(tuned), 60L)
    table <- summary(tuned)$cross_validation
    cv <- if (case$stack && is.null(tuned$stack$fallback))
            tuned$stack$predictions[, , 1] else fitted(tuned)
    expect_equal(unname(table[, "RMSECV"]),
                 unname(sqrt(colMeans((cv - y)^2))))
    expect_equal(unname(table[, "Bias"]), unname(colMeans(cv - y)))
    expect_output(print(summary(tuned)), "Bias: mean of predicted - observed")
  }
})
