# Held-out RMSEP of plain and robust local PLS on training data with gross
# response outliers: 10% of the training responses shifted by +10 standard
# deviations, the test responses left clean.
#
#   bash bench/robust-outliers.sh     (or Rscript bench/robust-outliers.R)
#
# korvane from $KORVANE_LIB (default .lib).

source("tools/options.R")
script_options()
attach_korvane()

outlier_data <- function(seed, n_train = 150, n_test = 100, p = 80,
                         share = 0.1, shift = 10) {
  d <- simulate_spectra(n = n_train + n_test, p = p, seed = seed)
  train <- seq_len(n_train)
  y <- d$y[train, , drop = FALSE]
  hit <- with_seed_rows(seed, n_train, round(share * n_train))
  y[hit, ] <- y[hit, ] + shift * stats::sd(y[, 1])
  list(x = d$x[train, ], y = y, xt = d$x[-train, ],
       yt = d$y[-train, , drop = FALSE])
}
with_seed_rows <- function(seed, n, k) {
  set.seed(seed + 1000)
  sample.int(n, k)
}

settings <- expand.grid(n_neighbors = c(20, 40, 80),
                        robust = c("none", "fair", "hampel"),
                        center = c("median", "mean"),
                        stringsAsFactors = FALSE)
settings <- settings[!(settings$robust == "none" & settings$center == "mean"), ]
rows <- list()
for (seed in 1:5) {
  d <- outlier_data(seed)
  for (i in seq_len(nrow(settings))) {
    s <- settings[i, ]
    fit <- korvane(d$x, d$y, ncomp = 5, n_neighbors = s$n_neighbors,
                   kernel_width = 1, robust = s$robust, center = s$center)
    pred <- predict(fit, d$xt, ncomp = 5)[, 1, 1]
    rows[[length(rows) + 1]] <- cbind(s, seed = seed,
                                      rmsep = sqrt(mean((pred - d$yt[, 1])^2)))
  }
}
results <- do.call(rbind, rows)
table <- stats::aggregate(rmsep ~ n_neighbors + robust + center, results,
                          mean)
table <- table[order(table$n_neighbors, table$robust, table$center), ]
cat("Mean held-out RMSEP over 5 seeds (5 components, kernel width 1):\n")
print(table, row.names = FALSE, digits = 4)

# The same data through korvane_tune()'s default grid: plain, each robust
# method alone, and all three chosen by the plain and by the robust RMSECV.
d <- outlier_data(1)
runs <- list(list(robust = "none"), list(robust = "fair"),
             list(robust = "hampel"),
             list(robust = c("none", "fair", "hampel")),
             list(robust = c("none", "fair", "hampel"), criterion = "robust"))
for (run in runs) {
  tuned <- do.call(korvane_tune, c(list(d$x, d$y, calibrate = FALSE), run))
  pred <- predict(tuned, d$xt, ncomp = tuned$best$ncomp)[, 1, 1]
  cat(sprintf("korvane_tune(robust = %s%s): chose %s, held-out RMSEP %.4g\n",
              deparse(run$robust),
              if (is.null(run$criterion)) "" else ", criterion = \"robust\"",
              tuned$best$robust, sqrt(mean((pred - d$yt[, 1])^2))))
}
