# Coverage benchmark of the prediction intervals and the outlier flags:
# empirical coverage and mean width of the normalised intervals (and of
# plain ones, the same conformal quantile without the per-query difficulty)
# at 90% and 95%, and the share of held-out queries flagged at
# conf_level 0.95 by the native and the calibrated limits.
#
#   Rscript bench/coverage.R            (run by bench/coverage.sh)
#
# Data: simulated iid spectra at several neighbourhood sizes and counts,
# pls's gasoline (repeated 50/10 splits), prospectr's NIRsoil (CEC, its
# `train` column, detrend + Savitzky-Golay first derivative) and pls's
# yarn (leave-one-out).
source("tools/options.R")
script_options()
suppressPackageStartupMessages(library(korvane))
source("bench/datasets.R")
levels <- c(0.9, 0.95)

# Coverage, widths and flags of one calibrated model on its held-out rows.
evaluate <- function(fit, x_test, y_test, newdata = x_test) {
  cal <- fit$calibration
  a <- fit$settings$ncomp
  y_test <- as.numeric(y_test)
  row <- list()
  for (level in levels) {
    iv <- predict(fit, newdata, interval = "prediction", level = level)
    n <- dim(cal$residuals)[1]
    plain_half <- sort(abs(cal$residuals[, 1, a]))[min(n, ceiling(level * (n + 1)))]
    fitted <- iv[, "fit"]
    tag <- sprintf("%02d", round(100 * level))
    row[[paste0("cover", tag)]] <- y_test >= iv[, "lwr"] & y_test <= iv[, "upr"]
    row[[paste0("plain_cover", tag)]] <- abs(y_test - fitted) <= plain_half
    row[[paste0("width", tag)]] <- iv[, "upr"] - iv[, "lwr"]
    row[[paste0("plain_width", tag)]] <- rep(2 * plain_half, length(y_test))
  }
  local <- suppressWarnings(predict(fit, newdata, type = "local",
                                    conf_level = 0.95))
  rel <- local$reliability
  native_t2 <- rel$T2 > rel$T2_limit
  native_spe <- rel$SPE > rel$SPE_limit
  row$native_T2 <- native_t2
  row$native_SPE <- native_spe
  row$native_either <- native_t2 | native_spe
  row$T2 <- rel$T2_beyond
  row$SPE <- rel$SPE_beyond
  row$either <- rel$T2_beyond | rel$SPE_beyond
  row$undefined <- is.na(rel$T2_limit) | is.na(rel$SPE_limit)
  row
}

# Pools the per-query results of several evaluations into one table row.
summarise_rows <- function(name, setting, parts) {
  pooled <- lapply(names(parts[[1]]), function(k)
    unlist(lapply(parts, `[[`, k)))
  names(pooled) <- names(parts[[1]])
  share <- function(v) round(100 * mean(v, na.rm = TRUE), 1)
  data.frame(data = name, setting = setting,
             queries = length(pooled$cover90),
             cover90 = share(pooled$cover90), plain90 = share(pooled$plain_cover90),
             cover95 = share(pooled$cover95), plain95 = share(pooled$plain_cover95),
             width95 = signif(mean(pooled$width95), 4),
             plain_width95 = signif(mean(pooled$plain_width95), 4),
             width_ratio95 = round(mean(pooled$width95) / mean(pooled$plain_width95), 3),
             native_T2 = share(pooled$native_T2), native_SPE = share(pooled$native_SPE),
             cal_T2 = share(pooled$T2), cal_SPE = share(pooled$SPE),
             cal_either = share(pooled$either),
             undefined = share(pooled$undefined),
             stringsAsFactors = FALSE)
}

results <- list()
started <- proc.time()[["elapsed"]]

## Simulated iid spectra: 1,000 training rows and 2,000 held-out queries
## from the same distribution (enough for shares near 5% to be measured
## to about one point).
sim <- simulate_spectra(n = 3000, p = 100, seed = 9)
train <- 1:1000
for (setting in list(c(30, 3), c(30, 8), c(100, 8), c(100, 3))) {
  fit <- korvane(sim$x[train, ], sim$y[train, ], ncomp = setting[2],
                 n_neighbors = setting[1], kernel_width = Inf)
  fit <- korvane_calibrate(fit)
  part <- evaluate(fit, sim$x[-train, ], sim$y[-train, ])
  results[[length(results) + 1]] <- summarise_rows(
    "simulated iid", sprintf("k = %d, A = %d", setting[1], setting[2]),
    list(part))
}

if (requireNamespace("pls", quietly = TRUE)) {
  ## gasoline: 30 random 50/10 splits.
  data(gasoline, package = "pls", envir = environment())
  x <- unclass(gasoline$NIR)
  y <- gasoline$octane
  parts <- lapply(1:30, function(rep) {
    set.seed(rep)
    test <- sample(nrow(x), 10)
    fit <- korvane_calibrate(korvane(x[-test, ], y[-test], ncomp = 5,
                                     n_neighbors = 40, kernel_width = Inf))
    evaluate(fit, x[test, ], y[test])
  })
  results[[length(results) + 1]] <- summarise_rows(
    "gasoline", "30 splits 50/10; k = 40, A = 5", parts)

  ## yarn: leave-one-out over its 28 spectra.
  data(yarn, package = "pls", envir = environment())
  x <- unclass(yarn$NIR)
  y <- yarn$density
  for (a in c(4, 14)) {
    parts <- lapply(seq_len(nrow(x)), function(i) {
      fit <- korvane_calibrate(korvane(x[-i, ], y[-i], ncomp = a,
                                       n_neighbors = 20, kernel_width = Inf),
                               folds = 9)
      evaluate(fit, x[i, , drop = FALSE], y[i])
    })
    results[[length(results) + 1]] <- summarise_rows(
      "yarn", sprintf("leave-one-out; k = 20, A = %d", a), parts)
  }
} else message("pls is not installed: gasoline and yarn skipped")

if (requireNamespace("prospectr", quietly = TRUE)) {
  ## NIRsoil: CEC, tuned on the training rows (the tuned model is
  ## calibrated from the tuning's folds), predicted on the test rows.
  soil <- nirsoil_cec()
  x <- soil$x
  y <- soil$y
  train <- soil$train
  tuned <- korvane_tune(x[train, ], y[train], ncomp = 15,
                        n_neighbors = c(50, 100, 200),
                        kernel_width = c(1, 2, Inf))
  part <- evaluate(tuned$model, x[!train, ], y[!train])
  results[[length(results) + 1]] <- summarise_rows(
    "NIRsoil CEC", sprintf("tuned: k = %d, width %s, A = %d",
                           tuned$best$n_neighbors,
                           format(tuned$best$kernel_width), tuned$best$ncomp),
    list(part))
} else message("prospectr is not installed: NIRsoil skipped")

table <- do.call(rbind, results)
cat("Coverage (%) of prediction intervals: normalised (cover) and plain (plain);\n",
    "mean width at 95% and its ratio to plain; share (%) of held-out queries\n",
    "beyond the native and the calibrated limits at conf_level 0.95\n\n", sep = "")
print(table, row.names = FALSE)
cat(sprintf("\n%.0f s\n", proc.time()[["elapsed"]] - started))
dir.create("bench/out", showWarnings = FALSE)
saveRDS(table, "bench/out/coverage.rds")
