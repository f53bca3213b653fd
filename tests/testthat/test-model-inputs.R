# Inputs that could be misread silently: query columns in another order or
# with extra columns, graphical parameters among a method's arguments,
# missing values in the data of a formula. The calls these inputs must
# refuse are rows of test-input-errors.R.

# wavelengths, spectra_named, response, fit_rows, queries, frame and the
# models named, unnamed and by_formula (helper-input-errors.R).
list2env(named_spectra_models(), environment())

test_that("query columns are matched by name, or by position without names", {
  reference <- predict(named, queries)
  # Reversed columns read by position predict something else entirely, so
  # each case below would show a misread.
  expect_gt(max(abs(predict(named, unname(queries[, 12:1])) - reference)), 0.1)

  relabelled <- queries
  colnames(relabelled) <- rev(wavelengths)
  reversed_frame <- frame[61:70, ]
  reversed_frame$nir <- I(queries[, 12:1])
  same <- list(
    "reversed named columns" = list(named, queries[, 12:1]),
    "extra matrix columns" = list(named, cbind(first = 1, queries, last = 2)),
    "data frame with the response and a label" = list(
      named, data.frame(label = letters[1:10], octane = response[61:70],
                        queries[, 12:1])),
    "data frame with the response and a reversed matrix column" = list(
      named, reversed_frame),
    "named vector, reversed" = list(named, queries[3, 12:1], row = 3),
    "unnamed vector" = list(named, unname(queries[3, ]), row = 3),
    "unnamed query for a named model" = list(named, unname(queries)),
    "names are ignored by an unnamed model" = list(unnamed, relabelled),
    "formula: reversed matrix column and the response" = list(
      by_formula, reversed_frame),
    "formula: reversed matrix for its matrix variable" = list(
      by_formula, queries[, 12:1]),
    "formula: named vector, reversed" = list(
      by_formula, queries[3, 12:1], row = 3))
  for (case in names(same)) {
    model <- same[[case]][[1]]
    rows <- if (is.null(same[[case]]$row)) 1:10 else same[[case]]$row
    expected <- predict(named, queries[rows, , drop = FALSE])
    # An error is reported as its message, and the other cases still run.
    actual <- tryCatch(as.vector(predict(model, same[[case]][[2]])),
                       error = conditionMessage)
    expect_identical(actual, as.vector(expected), label = case)
  }
})

test_that("graphical parameters pass to the charts and change nothing they draw", {
  model <- korvane(spectra_named[fit_rows, ], response[fit_rows], ncomp = 3,
                   n_neighbors = 30)
  local <- predict(model, queries, type = "local")
  accuracy <- korvane_accuracy(predict(model, queries), response[61:70])
  tuned <- korvane_tune(spectra_named, response, ncomp = 2, n_neighbors = 20,
                        kernel_width = 1, folds = 3)
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  # Graphical parameters pass, replace the chart's own settings instead of
  # clashing with them, and stay unevaluated until the chart is set up;
  # what the charts draw is the same with them as without.
  plain <- list(local = plot(local), accuracy = plot(accuracy),
                heatmap = plot(tuned, which = "heatmap"), curves = plot(tuned))
  expect_invisible(styled <- plot(local, main = "Queries", panel.first = grid()))
  expect_identical(styled, plain$local)
  expect_invisible(styled <- plot(accuracy, main = "Error", ylim = c(0, 1),
                                  pch = 2))
  # The caller's ylim, with R's 4% either side, not the chart's own.
  expect_equal(par("usr")[3:4], c(-0.04, 1.04))
  expect_identical(styled, plain$accuracy)
  expect_equal(styled$rmsep$rmsep, as.vector(accuracy$rmsep))
  expect_invisible(styled <- plot(tuned, which = "heatmap", xlab = "k",
                                  main = "Grid"))
  expect_identical(styled, plain$heatmap)
  expect_equal(styled$heatmap$rmsecv, tuned$grid$rmsecv)
  expect_invisible(styled <- plot(tuned, lwd = 2, main = "Curves"))
  expect_identical(styled, plain$curves)
  expect_equal(styled$rmsecv$rmsecv, as.vector(tuned$criterion))
})

test_that("the formula interface drops incomplete rows as na.action says", {
  frame <- data.frame(octane = response, nir = I(spectra_named))
  frame$octane[c(4, 9)] <- NA
  frame$nir[15, 3] <- NaN
  complete <- frame[-c(4, 9, 15), ]
  reference <- korvane(octane ~ nir, data = complete, ncomp = 4,
                       n_neighbors = 30)
  expected <- predict(reference, frame[61:70, ])
  actions <- list(default = NULL, na.omit = quote(na.omit),
                  by_name = "na.omit", na.exclude = quote(na.exclude))
  for (case in names(actions)) {
    fit <- eval(bquote(korvane(octane ~ nir, data = frame, ncomp = 4,
                               n_neighbors = 30, na.action = .(actions[[case]]))))
    expect_identical(dim(fit$x), c(67L, 12L), label = case)
    expect_identical(as.vector(fit$na.action), c(4L, 9L, 15L), label = case)
    expect_identical(predict(fit, frame[61:70, ]), expected, label = case)
    expect_output(print(fit), "3 observations deleted due to missingness")
  }
  expect_s3_class(korvane(octane ~ nir, data = frame, na.action = na.exclude)$na.action,
                  "exclude")
  # subset first, then the missing values of the rows it keeps
  first_ten <- korvane(octane ~ nir, data = frame, subset = 1:10, ncomp = 2)
  expect_identical(nrow(first_ten$x), 8L)
  expect_output(print(first_ten), "2 observations deleted")
  # Complete data leave nothing to report.
  expect_null(reference$na.action)

  # Tuning drops the same rows, and the groups given per row of the data
  # lose theirs.
  groups <- rep(1:14, each = 5)
  tuned <- korvane_tune(octane ~ nir, data = frame, ncomp = 3,
                        n_neighbors = c(15, 30), kernel_width = 1, folds = 4,
                        groups = groups)
  on_complete <- korvane_tune(octane ~ nir, data = complete, ncomp = 3,
                              n_neighbors = c(15, 30), kernel_width = 1,
                              folds = 4, groups = groups[-c(4, 9, 15)])
  expect_identical(tuned$rmsecv, on_complete$rmsecv)
  expect_identical(tuned$folds, on_complete$folds)
  expect_identical(as.vector(tuned$model$na.action), c(4L, 9L, 15L))
  expect_output(print(tuned), "3 observations deleted due to missingness")
  expect_identical(predict(tuned$model, frame[61:70, ]),
                   predict(on_complete$model, frame[61:70, ]))
})

test_that("a formula function that needs a plain matrix takes unclass() of the column", {
  d <- simulate_spectra(n = 30, p = 6, seed = 2)
  # Like some preprocessing functions: plain matrices only.
  strict <- function(spectra) {
    if (!identical(class(spectra), c("matrix", "array")))
      stop("X must be a vector, matrix or optionally a data.frame")
    spectra - rowMeans(spectra)
  }
  train <- data.frame(y = d$y[, 1], nir = I(d$x))
  # Given the AsIs column itself it fails, and the error points to
  # unclass() (see test-input-errors.R).
  relaxed <- function(spectra) strict(unclass(spectra))
  fit <- korvane(y ~ relaxed(nir), data = train, ncomp = 2)
  expect_identical(dim(predict(fit, train[1:3, ])), c(3L, 1L, 2L))
})

test_that("logical predictors are numbers; a clamped ncomp warns once", {
  d <- simulate_spectra(n = 70, p = 12, q = 1, seed = 41)
  # Logical predictors are numbers as before (logical responses are
  # refused, see test-input-errors.R).
  expect_s3_class(korvane(d$x > 0.3, d$y, ncomp = 2), "korvane")

  count_warnings <- function(expr) {
    caught <- list()
    withCallingHandlers(expr, warning = function(w) {
      caught[[length(caught) + 1]] <<- w
      invokeRestart("muffleWarning")
    })
    caught
  }
  frame <- data.frame(y = d$y[1:8, 1], nir = I(d$x[1:8, ]))
  cases <- list(
    list(quote(korvane(d$x[1:8, ], d$y[1:8, ], ncomp = 20)), "clamped to 7 \\(the 8 training rows minus one\\)"),
    list(quote(korvane(y ~ nir, data = frame, ncomp = 20)), "clamped to 7"),
    list(quote(korvane(d$x[, 1:3], d$y, ncomp = 5)), "clamped to 3 \\(the 3 predictors\\)"),
    list(quote(korvane_tune(d$x[1:40, ], d$y[1:40, ], ncomp = 40,
                            n_neighbors = 20, kernel_width = 1, folds = 4)),
         "`ncomp` = 40 is more than the data support: clamped to 12 \\(the 12 predictors\\)"))
  for (case in cases) {
    caught <- count_warnings(eval(case[[1]]))
    expect_length(caught, 1)
    expect_s3_class(caught[[1]], "korvane_ncomp_clamped")
    expect_match(conditionMessage(caught[[1]]), case[[2]])
  }
  # The default count is no request: no warning.
  expect_length(count_warnings(korvane(d$x[1:8, ], d$y[1:8, ])), 0)
})
