# korvane_accuracy(): observed and predicted values paired by name, every
# form of predict() accepted, one sign for bias and the error chart, and
# charts that never choose the count on the test queries.

accuracy_fixture <- function() {
  d <- simulate_spectra(n = 110, p = 30, q = 2, seed = 41)
  colnames(d$y) <- c("fat", "water")
  rownames(d$x) <- rownames(d$y) <- sprintf("r%03d", 1:110)
  fit <- korvane(d$x[1:90, ], d$y[1:90, ], ncomp = 4, n_neighbors = 40)
  list(d = d, fit = fit, test = 91:110,
       pred = predict(fit, d$x[91:110, ]))
}

test_that("observed values are paired with the predictions by name, in any order", {
  f <- accuracy_fixture()
  truth <- f$d$y[f$test, ]
  reference <- korvane_accuracy(f$pred, truth)
  # By hand: the RMSEP of each response at each count.
  expect_equal(reference$rmsep["water", ],
               sqrt(colMeans((f$pred[, "water", ] - truth[, "water"])^2)))
  shuffled <- sample(nrow(truth))
  same <- list(
    columns = truth[, c("water", "fat")],
    rows = truth[shuffled, ],
    both = as.data.frame(truth[shuffled, c("water", "fat")]))
  for (case in names(same)) {
    accuracy <- korvane_accuracy(f$pred, same[[case]])
    expect_equal(accuracy[c("rmsep", "bias", "sep", "observed")],
                 reference[c("rmsep", "bias", "sep", "observed")], label = case)
  }
  # A single response as a named vector pairs its rows by name too.
  one <- korvane_accuracy(f$pred[, "fat", , drop = FALSE],
                          truth[shuffled, "fat"])
  expect_equal(one$rmsep, reference$rmsep["fat", , drop = FALSE])
  # Without names on one side, pairs by position; so do the names a model
  # gives responses that had none.
  expect_equal(korvane_accuracy(f$pred, unname(truth))$rmsep, reference$rmsep)
  expect_equal(unname(korvane_accuracy(unname(f$pred), unname(truth))$rmsep),
               unname(reference$rmsep))
  plain <- korvane(unname(f$d$x[1:90, ]), unname(f$d$y[1:90, ]), ncomp = 4,
                   n_neighbors = 40)
  expect_equal(unname(korvane_accuracy(predict(plain, unname(f$d$x[f$test, ])),
                                       truth)$rmsep),
               unname(reference$rmsep))
  # Names that do not correspond are refused.
  renamed <- truth
  colnames(renamed) <- c("fat", "protein")
  expect_error(korvane_accuracy(f$pred, renamed), "`observed` has columns",
               class = "korvane_input_error")
  moved <- truth
  rownames(moved)[1] <- "r001"
  expect_error(korvane_accuracy(f$pred, moved), "`observed` has rows",
               class = "korvane_input_error")
})

test_that("prediction intervals and local results are read by their predictions", {
  f <- accuracy_fixture()
  calibrated <- korvane_calibrate(f$fit, folds = 4, seed = 3)
  truth <- f$d$y[f$test, ]
  queries <- f$d$x[f$test, ]
  at_ncomp <- korvane_accuracy(predict(calibrated, queries, ncomp = 4), truth)
  several <- predict(calibrated, queries, interval = "prediction")
  single <- predict(korvane_calibrate(korvane(f$d$x[1:90, ], f$d$y[1:90, 1],
                                              ncomp = 4, n_neighbors = 40),
                                      folds = 4, seed = 3),
                    queries, interval = "prediction")
  for (case in list(list(several, truth, at_ncomp$rmsep),
                    list(single, truth[, "fat"], NULL))) {
    accuracy <- korvane_accuracy(case[[1]], case[[2]])
    expect_identical(dim(accuracy$rmsep), c(NCOL(case[[2]]), 1L))
    fits <- if (is.list(case[[1]])) sapply(case[[1]], function(m) m[, "fit"])
            else case[[1]][, "fit"]
    expect_equal(unname(accuracy$rmsep[, 1]),
                 unname(sqrt(colMeans(as.matrix(fits - case[[2]])^2))))
    if (!is.null(case[[3]]))
      expect_equal(unname(accuracy$rmsep), unname(case[[3]]))
  }
  local <- predict(calibrated, queries, type = "local")
  accuracy <- korvane_accuracy(local, truth)
  expect_identical(accuracy$chosen, "4 comps")
  expect_equal(unname(accuracy$rmsep), unname(at_ncomp$rmsep))
})

test_that("the charts mark the model's own count, never the test set's smallest", {
  f <- accuracy_fixture()
  truth <- f$d$y[f$test, ]
  # Predictions whose test RMSEP is smallest at 1 component, while the
  # model uses 4.
  pred <- f$pred
  pred[, , 1] <- truth
  unknown <- korvane_accuracy(pred, truth)
  known <- korvane_accuracy(pred, truth, model = f$fit)
  expect_null(unknown$chosen)
  expect_identical(known$chosen, "4 comps")
  tuned <- list(model = f$fit)
  class(tuned) <- "korvane_tune"
  expect_identical(korvane_accuracy(pred, truth, model = tuned)$chosen,
                   "4 comps")
  # A model whose count was not predicted marks nothing.
  expect_null(korvane_accuracy(pred[, , 1:2], truth, model = f$fit)$chosen)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (case in list(list(unknown, integer()), list(known, 4L))) {
    drawn <- plot(case[[1]], which = c("rmsep", "observed"))
    expect_identical(unique(drawn$rmsep$ncomp[drawn$rmsep$chosen]),
                     as.numeric(case[[2]]))
    expect_false("smallest" %in% names(drawn$rmsep))
    # The observed chart shows the model's count, else the largest.
    expect_identical(attr(drawn$observed, "count"), "4 comps")
  }
})

test_that("bias and the error chart share one sign, predicted minus observed", {
  f <- accuracy_fixture()
  truth <- f$d$y[f$test, 1]
  high <- f$pred[, 1, 3] + 0.5   # predictions that run high
  accuracy <- korvane_accuracy(high, truth)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  drawn <- plot(accuracy, which = "residuals")$residuals
  expect_equal(drawn$error, unname(high - truth))
  expect_equal(drawn$residual, unname(truth - high))
  expect_equal(attr(drawn, "bias"), accuracy$bias[1, 1])
  expect_equal(mean(drawn$error), accuracy$bias[1, 1])
  expect_gt(accuracy$bias[1, 1], 0)
})

test_that("statistics in the response's units print with the RMSEP's decimals", {
  # A bias near zero beside an RMSEP of 0.2.
  observed <- c(1, 2, 3, 4)
  predicted <- observed + c(0.2, -0.2, 0.2, -0.2) + 1.234e-5
  printed <- capture.output(print(korvane_accuracy(predicted, observed)))
  decimals_of <- function(row) {
    line <- grep(paste0("^", row, " "), printed, value = TRUE)
    nchar(sub("^-?[0-9]+\\.?", "", trimws(sub(row, "", line))))
  }
  expect_identical(decimals_of("Bias"), decimals_of("RMSEP"))
  expect_identical(decimals_of("SEP"), decimals_of("RMSEP"))
})
