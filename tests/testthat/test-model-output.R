# What a user reads and sees: printed wording and numbers, the names that
# results carry, and the data every chart returns for what it drew (the
# words of input errors are the rows of test-input-errors.R).

out <- simulate_spectra(n = 90, p = 24, seed = 31)
wavelengths <- paste(seq(1100, by = 4, length.out = 24), "nm")
named_x <- out$x
colnames(named_x) <- wavelengths
rownames(named_x) <- sprintf("s%02d", 1:90)
fit_rows <- 1:70
query_rows <- 71:90

# Decimal places of every number in a printed line.
decimals <- function(line) {
  numbers <- regmatches(line, gregexpr("-?[0-9]+(\\.[0-9]+)?", line))[[1]]
  nchar(sub("^-?[0-9]+\\.?", "", numbers))
}

test_that("counts read in the right number and table rows keep one format", {
  single <- korvane(out$x[1:2, ], out$y[1:2, ], ncomp = 1, n_neighbors = 2)
  printed <- capture.output(print(single))
  expect_match(printed, "2 training rows, 24 predictors, 1 response$", all = FALSE)
  expect_match(printed, "up to 1 component, 2 neighbours,", all = FALSE)
  expect_false(any(grepl("\\b1 (components|neighbours|responses|queries)\\b",
                         printed)))
  raw <- korvane(out$x, out$y, ncomp = 1, distance = "raw")
  expect_output(print(raw), "raw predictors \\(24 columns\\)")
  one_query <- predict(korvane(out$x[fit_rows, ], out$y[fit_rows, ], ncomp = 1,
                               n_neighbors = 30), out$x[71, ], type = "local")
  expect_output(print(one_query), "1 query, up to 1 component")
  expect_output(print(summary(one_query)), "^1 query;")

  # RMSEP values of very different sizes in one row share their decimals,
  # and so do the R2 values.
  predicted <- array(c(1.2, 0.25, 0.0312, 1.9, 0.2, 0.031), c(2, 1, 3))
  accuracy <- korvane_accuracy(predicted, c(0.5, 0.9))
  printed <- capture.output(print(accuracy))
  for (row in c("RMSEP", "R2")) {
    line <- grep(paste0("^", row, " "), printed, value = TRUE)
    expect_length(unique(decimals(sub(row, "", line))), 1)
  }
  tuned <- korvane_tune(named_x, out$y, ncomp = 3, n_neighbors = c(20, 40),
                        kernel_width = c(1, Inf), folds = 3)
  table <- utils::tail(capture.output(print(tuned)), -5)
  rows <- grep("^ +[0-9]+ ", table, value = TRUE)
  rmsecv <- vapply(strsplit(trimws(rows), " +"), `[`, character(1), 5)
  expect_length(unique(nchar(sub("^[0-9]+\\.", "", rmsecv))), 1)
})

test_that("results carry the names of the data, or x1, x2, ... without", {
  named <- korvane(named_x[fit_rows, ], out$y[fit_rows, ], ncomp = 3,
                   n_neighbors = 40)
  unnamed <- korvane(unname(named_x[fit_rows, ]), out$y[fit_rows, ], ncomp = 3,
                     n_neighbors = 40)
  for (case in list(list(named, wavelengths), list(unnamed, paste0("x", 1:24)))) {
    local <- predict(case[[1]], named_x[query_rows, ], type = "local")
    expect_identical(colnames(local$vip), case[[2]])
    expect_identical(colnames(local$selected), case[[2]])
    expect_identical(dimnames(local$coefficients)[[2]], case[[2]])
    expect_identical(rownames(local$selection_counts), case[[2]])
    expect_identical(dimnames(coef(case[[1]], named_x[query_rows, ]))[[2]],
                     case[[2]])
    # Query names from the rows of newdata.
    expect_identical(rownames(local$reliability), rownames(named_x)[query_rows])
    expect_identical(rownames(local$predictions), rownames(named_x)[query_rows])
  }
  # Naming the results does not name the model's columns: an unnamed model
  # still matches queries by position.
  expect_null(colnames(unnamed$x))
  expect_identical(unname(predict(unnamed, unname(named_x[query_rows, ]))),
                   unname(predict(unnamed, named_x[query_rows, ])))
})

test_that("the observed chart of local results takes the count they were made with", {
  model <- korvane(named_x[fit_rows, ], out$y[fit_rows, ], ncomp = 3,
                   n_neighbors = 40)
  local <- predict(model, named_x[query_rows, ], type = "local")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_no_error(drawn <- plot(korvane_accuracy(local, out$y[query_rows, ]),
                                which = "observed", ncomp = 3)$observed)
  expect_identical(attr(drawn, "count"), "3 comps")
  expect_equal(drawn$predicted, unname(local$predictions[, 1]))
  expect_equal(drawn$observed, unname(out$y[query_rows, 1]))
})

test_that("the tuning heat map writes each cell's best count in the colour that contrasts more", {
  tuned <- korvane_tune(out$x, out$y, ncomp = 4, n_neighbors = c(10, 25, 60),
                        kernel_width = c(0.5, 2, Inf), sparsity = c(0, 0.3),
                        folds = 3)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  drawn <- plot(tuned, which = "heatmap")
  expect_named(drawn, "heatmap")
  cells <- drawn$heatmap
  expect_identical(nrow(cells), 9L)
  # Each cell is the best grid point over the sparsities at its settings.
  for (c in seq_len(nrow(cells))) {
    here <- tuned$grid[tuned$grid$n_neighbors == cells$n_neighbors[c] &
                         tuned$grid$kernel_width == cells$kernel_width[c], ]
    best <- here[which.min(here$rmsecv), ]
    expect_identical(cells$rmsecv[c], best$rmsecv)
    expect_identical(cells$ncomp[c], best$ncomp)
    expect_match(cells$label[c],
                 paste0("\n", best$ncomp, " comps?$"))
  }
  expect_identical(sum(cells$chosen), 1L)
  expect_identical(cells$point[cells$chosen], tuned$best$point)
  # The sparsity that won in each cell; the chosen point's method of PLS.
  expect_identical(cells$sparsity, tuned$grid$sparsity[cells$point])
  expect_true(all(mapply(grepl, paste0("\nsparsity ", cells$sparsity, "\n"),
                         cells$label, fixed = TRUE)))
  expect_match(attr(cells, "chosen"),
               paste0("pls_method ", tuned$best$pls_method), fixed = TRUE)
  # The colour key runs from the smallest to the largest RMSECV in the
  # cells' palette.
  key <- attr(cells, "key")
  expect_equal(range(key$value), range(cells$rmsecv))
  expect_false(is.unsorted(key$value))
  expect_identical(key$fill, korvane:::heat_fill(key$value))
  # Both methods of PLS tried: each cell names the one that won there.
  both <- korvane_tune(out$x, out$y, ncomp = 2, n_neighbors = c(20, 40),
                       kernel_width = 1, pls_method = c("pls", "mpls"),
                       folds = 3)
  cells <- plot(both, which = "heatmap")$heatmap
  expect_identical(cells$pls_method, both$grid$pls_method[cells$point])
  expect_true(all(mapply(grepl, paste0("\n", cells$pls_method, "\n"),
                         cells$label, fixed = TRUE)))
  expect_match(attr(cells, "chosen"), paste("pls_method", both$best$pls_method))
  # Text contrast: WCAG contrast ratio of the chosen text colour against the
  # cell is at least that of the other one.
  contrast <- function(a, b) (max(a, b) + 0.05) / (min(a, b) + 0.05)
  for (c in seq_len(nrow(cells))) {
    with_black <- contrast(cells$luminance[c], 0)
    with_white <- contrast(cells$luminance[c], 1)
    expect_identical(cells$text_colour[c],
                     if (with_black >= with_white) "black" else "white")
  }
  # Luminance by its definition, on colours whose values are known.
  expect_equal(korvane:::relative_luminance(c("black", "white", "#FF0000")),
               c(0, 1, 0.2126))
  # The palette spans light (smallest) to dark (largest), so both text
  # colours are needed and the best cell is the lightest.
  expect_setequal(cells$text_colour, c("black", "white"))
  expect_identical(which.max(cells$luminance), which.min(cells$rmsecv))
})

test_that("the RMSECV curves highlight the chosen point and grey the rest", {
  tuned <- korvane_tune(out$x, out$y, ncomp = 4, n_neighbors = c(10, 25, 60),
                        kernel_width = c(0.5, 2, Inf), folds = 3)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  curves <- plot(tuned)$rmsecv
  expect_identical(nrow(curves), length(tuned$criterion))
  expect_identical(curves$rmsecv[curves$point == 5 & curves$ncomp == 2],
                   tuned$criterion[5, 2])
  expect_identical(unique(curves$point[curves$chosen]), tuned$best$point)
  expect_length(unique(curves$colour[!curves$chosen]), 1)
  expect_false(unique(curves$colour[curves$chosen]) %in% curves$colour[!curves$chosen])
})

test_that("the VIP chart's axis is the wavelength where column names hold one", {
  frame <- data.frame(y = out$y[, 1])
  frame$nir <- I(named_x)
  unit_names <- korvane(named_x[fit_rows, ], out$y[fit_rows, ], ncomp = 3)
  by_formula <- korvane(y ~ nir, data = frame[fit_rows, ], ncomp = 3)
  no_names <- korvane(unname(out$x[fit_rows, ]), out$y[fit_rows, ], ncomp = 3)
  words <- named_x
  colnames(words) <- paste0("band_", letters[c(1:24)])
  word_names <- korvane(words[fit_rows, ], out$y[fit_rows, ], ncomp = 3)
  numbers <- seq(1100, by = 4, length.out = 24)
  cases <- list(
    list(unit_names, named_x, numbers, "Wavelength (nm)"),
    list(by_formula, frame, numbers, "nir wavelength (nm)"),
    list(no_names, out$x, 1:24, "Predictor index"),
    list(word_names, words, 1:24, "Predictor"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (case in cases) {
    local <- predict(case[[1]], case[[2]][query_rows, ], type = "local")
    vip <- plot(local, which = "vip")$vip
    expect_equal(vip$at, case[[3]])
    expect_identical(vip$predictor, colnames(local$vip))
    expect_equal(vip$mean, unname(colMeans(local$vip)))
    expect_identical(korvane:::predictor_axis(colnames(local$vip), 24)$label,
                     case[[4]])
  }
  axis_of <- function(names) korvane:::predictor_axis(names, length(names))
  expect_identical(axis_of(paste(seq(4000, 3000, by = -250), "cm-1"))$label,
                   "Wavenumber (cm-1)")
  expect_equal(axis_of(as.character(c(1100, 1102.5, 1105)))$at,
               c(1100, 1102.5, 1105))
  # Numbers that do not run one way, or differ in more than the number,
  # are names, shown at the ticks.
  expect_equal(axis_of(c("900 nm", "950 nm", "920 nm"))$at, 1:3)
  expect_identical(axis_of(c("a1", "b2"))$ticks, c("a1", "b2"))

  sums <- plot(local, which = "weights")$weights
  expect_equal(sums$similarity, unname(local$weight_sums[, "similarity"]))
})

test_that("the accuracy charts show RMSEP per count, observed and residuals of one count", {
  model <- korvane(named_x[fit_rows, ], out$y[fit_rows, ], ncomp = 4,
                   n_neighbors = 40)
  pred <- predict(model, named_x[query_rows, ])
  truth <- out$y[query_rows, 1]
  accuracy <- korvane_accuracy(pred, truth)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_named(plot(accuracy), "rmsep")
  drawn <- plot(accuracy, which = c("rmsep", "observed", "residuals"))
  expect_named(drawn, c("rmsep", "observed", "residuals"))
  expect_equal(drawn$rmsep$rmsep, as.vector(accuracy$rmsep))
  expect_identical(drawn$rmsep$ncomp, c(1, 2, 3, 4))
  # Without the model, no count is the chosen one, and the observed chart
  # shows the largest; otherwise the one asked.
  expect_false(any(drawn$rmsep$chosen))
  for (count in list(NULL, 2)) {
    shown <- plot(accuracy, which = c("observed", "residuals"), ncomp = count)
    a <- if (is.null(count)) 4 else count
    expect_equal(shown$observed$observed, unname(truth))
    expect_equal(shown$observed$predicted, unname(pred[, 1, a]))
    expect_equal(shown$residuals$residual, unname(truth - pred[, 1, a]))
    expect_identical(attr(shown$observed, "count"), paste(a, "comps"))
    expect_identical(shown$observed$query, rownames(named_x)[query_rows])
    expect_equal(sqrt(mean(shown$residuals$residual^2)),
                 unname(accuracy$rmsep[1, a]))
  }
  # Several responses: one chosen by name.
  two <- korvane_accuracy(cbind(a = pred[, 1, 3], b = 2 * pred[, 1, 3]),
                          cbind(truth, 2 * truth))
  shown <- plot(two, which = "observed", response = "b")$observed
  expect_equal(shown$predicted, unname(2 * pred[, 1, 3]))
})

test_that("pages of several charts keep two to a row and their text at 0.9 or more", {
  png(tempfile(fileext = ".png"), width = 900, height = 700)
  on.exit(dev.off())
  for (count in 1:4) {
    seen <- korvane:::draw_charts(letters[seq_len(count)], function(chart) {
      plot.new()
      c(cex = par("cex"), par("mfrow"))
    })
    layout <- do.call(rbind, seen)
    expect_true(all(layout[, "cex"] >= 0.9), label = count)
    expect_true(all(layout[, 3] <= 2), label = count)
    expect_equal(prod(layout[1, 2:3]), if (count <= 2) count else 4)
  }
  # The device's layout is restored.
  expect_identical(par("mfrow"), c(1L, 1L))
})
