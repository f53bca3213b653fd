# What a report needs: the accuracy statistics of NIR practice, and charts
# and messages that read right on data as users bring it.

test_that("bias, SEP, slope, intercept and RPD match hand-computed values", {
  # e = predicted - observed = (1, 0, 1, 1, 1): bias 0.8; e - bias =
  # (0.2, -0.8, 0.2, 0.2, 0.2), whose squares sum to 0.8, so SEP =
  # sqrt(0.8 / 4); the observed deviate by (-4, -1, 0, 1, 4) from 5, so
  # their sd is sqrt(34 / 4); the predicted deviate by (-3.8, -1.8, 0.2,
  # 1.2, 4.2) from 5.8, with Sxx = 36.8 and Sxy = 35.
  predicted <- c(2, 4, 6, 7, 10)
  observed <- c(1, 4, 5, 6, 9)
  acc <- korvane_accuracy(predicted, observed)
  expect_equal(acc$bias[1, 1], 0.8)
  expect_equal(acc$sep[1, 1], sqrt(0.2))
  expect_equal(acc$slope[1, 1], 35 / 36.8)
  expect_equal(acc$intercept[1, 1], 5 - 5.8 * 35 / 36.8)
  expect_equal(acc$rpd[1, 1], sqrt(8.5) / sqrt(0.2))
  expect_equal(acc$rmsep[1, 1], sqrt(0.8))
  # The sign: predictions that run high have a positive bias.
  expect_equal(korvane_accuracy(observed + 2, observed)$bias[1, 1], 2)

  # Every response and count, against R's own estimators: lm() for the
  # line, sd() for SEP and RPD; and RMSEP^2 = bias^2 + SEP^2 (n - 1) / n.
  set.seed(8)
  truth <- matrix(rnorm(40), 20, 2)
  pred <- array(rep(truth, 3) + rnorm(120, mean = 0.3, sd = 0.4), c(20, 2, 3))
  acc <- korvane_accuracy(pred, truth)
  for (j in 1:2) for (a in 1:3) {
    e <- pred[, j, a] - truth[, j]
    line <- coef(lm(truth[, j] ~ pred[, j, a]))
    expect_equal(acc$bias[j, a], mean(e))
    expect_equal(acc$sep[j, a], sd(e))
    expect_equal(unname(c(acc$intercept[j, a], acc$slope[j, a])),
                 unname(line))
    expect_equal(acc$rpd[j, a], sd(truth[, j]) / sd(e))
    expect_equal(acc$rmsep[j, a]^2,
                 acc$bias[j, a]^2 + acc$sep[j, a]^2 * 19 / 20)
  }
  expect_identical(dimnames(acc$sep), dimnames(acc$rmsep))
  printed <- capture.output(print(acc))
  for (label in c("RMSEP", "R2", "Bias", "SEP", "Slope", "Intercept", "RPD"))
    expect_true(any(grepl(paste0("^", label, " "), printed)), label = label)
  expect_true(any(grepl("Bias: mean of predicted - observed", printed)))

  # Undefined where the data leave them so: one query; constant predictions.
  one <- korvane_accuracy(3, 2)
  expect_equal(one$bias[1, 1], 1)
  expect_true(is.na(one$sep[1, 1]) && is.na(one$slope[1, 1]) &&
                is.na(one$rpd[1, 1]))
  flat <- korvane_accuracy(rep(1, 4), 1:4)
  expect_true(is.na(flat$slope[1, 1]) && is.na(flat$intercept[1, 1]))
  expect_equal(flat$sep[1, 1], sd(1 - 1:4))
})

test_that("wavelengths read from read.csv() names place the VIP axis", {
  axis_of <- function(names) korvane:::predictor_axis(names, length(names))
  # What read.csv() makes of "900 nm", "900nm", "900", "4000 cm-1" and
  # "900.5 nm" headers.
  file <- tempfile(fileext = ".csv")
  headers <- list(paste(seq(900, 908, 2), "nm"), paste0(seq(900, 908, 2), "nm"),
                  as.character(seq(900, 908, 2)),
                  paste(seq(4000, 3600, -100), "cm-1"),
                  paste(seq(900.5, 908.5, 2), "nm"))
  expected <- list(list(seq(900, 908, 2), "Wavelength (nm)"),
                   list(seq(900, 908, 2), "Wavelength (nm)"),
                   list(seq(900, 908, 2), "Predictor (number in the column names)"),
                   list(seq(4000, 3600, -100), "Wavenumber (cm-1)"),
                   list(seq(900.5, 908.5, 2), "Wavelength (nm)"))
  for (i in seq_along(headers)) {
    writeLines(c(paste(paste0('"', headers[[i]], '"'), collapse = ","),
                 paste(1:5, collapse = ",")), file)
    names <- names(utils::read.csv(file))
    expect_match(names[1], "^X")
    axis <- axis_of(names)
    expect_equal(axis$at, expected[[i]][[1]], label = names[1])
    expect_identical(axis$label, expected[[i]][[2]], label = names[1])
  }
  # Equal decimals stay with the numbers, and a matrix column's name
  # before them is still the title's.
  expect_equal(axis_of(c("900.0 nm", "902.0 nm"))$at, c(900, 902))
  expect_identical(axis_of(paste0("NIR.X", c(900, 902), ".nm"))$label,
                   "NIR.X wavelength (nm)")
})

test_that("names across the VIP axis never run into its title", {
  d <- simulate_spectra(n = 60, p = 12, seed = 4)
  cases <- list(short = paste0("band_", letters[1:12]),
                long = paste0("a rather long sensor name ", letters[1:12]),
                very_long = strrep(paste0("channel", letters[1:12]), 6))
  for (case in names(cases)) {
    colnames(d$x) <- cases[[case]]
    fit <- korvane(d$x[1:50, ], d$y[1:50, ], ncomp = 2)
    local <- predict(fit, d$x[51:60, ], type = "local")
    pdf(NULL)
    drawn <- plot(local, which = "vip", xlab = "Sensor")$vip
    ticks <- attr(drawn, "ticks")
    # Measured independently of the chart's own arithmetic.
    label_lines <- max(strwidth(ticks$labels, units = "inches", cex = 0.7)) /
      par("csi")
    start <- par("mgp")[2]
    margin <- par("mar")[1]
    dev.off()
    expect_lte(start + label_lines, margin, label = case)
    if (!is.na(ticks$title_line)) {
      expect_gt(ticks$title_line, start + label_lines, label = case)
      expect_lte(ticks$title_line + 1, margin, label = case)
    }
    if (case == "short") {
      expect_false(is.na(ticks$title_line))
      expect_identical(ticks$labels, cases$short)
    }
    # Shortened names keep both ends, where names of one kind differ.
    if (case != "short") {
      expect_true(all(grepl("...", ticks$labels, fixed = TRUE)))
      expect_false(anyDuplicated(ticks$labels) > 0)
    }
  }
})

test_that("the observed-against-predicted chart's axes span the data, on any panel", {
  set.seed(3)
  truth <- 86 + 4 * runif(30)
  pred <- truth + rnorm(30, sd = 0.3)
  accuracy <- korvane_accuracy(pred, truth)
  limits <- range(truth, pred)
  for (size in list(c(10, 3.8), c(3, 7))) {
    pdf(NULL, width = size[1], height = size[2])
    shown <- plot(accuracy, which = "observed")$observed
    region <- par("usr")
    dev.off()
    expect_equal(shown$observed, truth)
    expect_equal(shown$predicted, pred)
    # The usual 4% either side, on both axes, whatever the panel's shape.
    expect_equal(region[1:2], limits + c(-1, 1) * 0.04 * diff(limits))
    expect_equal(region[3:4], limits + c(-1, 1) * 0.04 * diff(limits))
  }
})

test_that("queries without limits sit in a labelled band, counted where they share a place", {
  d <- simulate_spectra(n = 120, p = 30, seed = 8)
  # Four equally weighted neighbours support neither limit at three
  # components.
  fit <- korvane(d$x[1:100, ], d$y[1:100, ], ncomp = 3, n_neighbors = 4,
                 kernel_width = Inf)
  local <- predict(fit, d$x[101:120, ], type = "local")
  status <- korvane:::limit_status(local)
  corner <- is.na(status$T2_ratio) & is.na(status$SPE_ratio)
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  drawn <- plot(local, which = "reliability")$reliability
  region <- par("usr")
  if (any(corner)) {
    expect_identical(attr(drawn, "corner_label"),
                     if (sum(corner) == 1) drawn$query[corner]
                     else sprintf("%d queries", sum(corner)))
  }
  # Undefined ratios lie beyond every defined one, inside the chart.
  undefined_x <- is.na(drawn$T2_ratio)
  expect_true(any(undefined_x))
  expect_true(all(drawn$x[undefined_x] >
                    max(c(1.2, drawn$T2_ratio), na.rm = TRUE) * 1.08))
  expect_true(all(drawn$x <= region[2] & drawn$y <= region[4]))

  # Every limit defined: no band, the axes as they were.
  defined <- korvane(d$x[1:100, ], d$y[1:100, ], ncomp = 2, n_neighbors = 60)
  shown <- plot(predict(defined, d$x[101:120, ], type = "local"),
                which = "reliability")$reliability
  expect_false(anyNA(shown$T2_ratio) || anyNA(shown$SPE_ratio))
  expect_null(attr(shown, "corner_label"))
})
