# Held-out accuracy and time of korvane_tune()'s default call against
# candidate default grids, on simulated spectra and on public NIR data sets.
#
#   bash bench/default-grid.sh [OUT.rds]    (or Rscript bench/default-grid.R)
#
# korvane from $KORVANE_LIB (default .lib); pls (gasoline, yarn) from the
# usual library; prospectr (NIRsoil) from bench/.lib when it was installed
# there with install.packages("prospectr", lib = "bench/.lib").
# Every tuning uses the same folds (seed 1, 10 folds) and is timed as a
# whole, calibration of the returned model included.
#
# Held-out RMSEP, first run (2 cores shared with other work, so the times
# are rough):
#   data          current (ncomp 10)   ncomp_15           best other grid
#   sim_200       0.01755    6.9 s     0.01755   1.3 s    0.01746 fractions_wide
#   sim_80_noisy  0.03423    1.6 s     0.03423   2.2 s    (all equal)
#   sim_400       0.01503   29.3 s     0.01503  15.3 s    (none better)
#   gasoline      0.3044     0.8 s     0.3044    0.8 s    (all equal)
#   yarn          0.1075     0.3 s     0.08813   0.4 s    (none better)
#   nirsoil_cec   3.734     26.7 s     3.455    28.8 s    (none better)
# ncomp = 15 with the same neighbours and widths is never worse and better
# on yarn and NIRsoil, so it became the default; more or fractional
# neighbour counts and a finer width grid lose on NIRsoil or yarn.

source("tools/options.R")
out_file <- script_options(positional = c(OUT = "bench/out/default-grid.rds"))$OUT
attach_korvane("bench/.lib")
Sys.setenv(OPENBLAS_NUM_THREADS = "1")

split_data <- function(x, y, train) {
  x <- unclass(as.matrix(x))
  y <- as.matrix(y)
  list(x = x[train, , drop = FALSE], y = y[train, , drop = FALSE],
       xt = x[!train, , drop = FALSE], yt = y[!train, , drop = FALSE])
}

simulated <- function(n, n_train, ...) {
  d <- simulate_spectra(n = n, ...)
  split_data(d$x, d$y, seq_len(n) <= n_train)
}

datasets <- list(
  sim_200 = simulated(300, 200, p = 100, seed = 21),
  sim_80_noisy = simulated(120, 80, p = 200, n_bands = 6, noise = 0.01,
                           seed = 22),
  sim_400 = simulated(600, 400, p = 150, n_bands = 5, seed = 23))
if (requireNamespace("pls", quietly = TRUE)) {
  data(gasoline, package = "pls", envir = environment())
  datasets$gasoline <- split_data(gasoline$NIR, gasoline$octane,
                                  seq_len(nrow(gasoline)) <= 50)
  data(yarn, package = "pls", envir = environment())
  datasets$yarn <- split_data(yarn$NIR, yarn$density, yarn$train)
}
if (requireNamespace("prospectr", quietly = TRUE)) {
  data(NIRsoil, package = "prospectr", envir = environment())
  keep <- !is.na(NIRsoil$CEC)
  spectra <- prospectr::detrend(NIRsoil$spc[keep, ],
                                wav = as.numeric(colnames(NIRsoil$spc)))
  spectra <- prospectr::savitzkyGolay(spectra, m = 1, p = 2, w = 7)
  datasets$nirsoil_cec <- split_data(spectra, NIRsoil$CEC[keep],
                                     NIRsoil$train[keep] == 1)
}

# Candidate defaults: `n_neighbors` as absolute counts (clamped by the
# tuning) or as fractions of the training rows.
grids <- list(
  current = list(ncomp = 10, n_neighbors = c(25, 50, 100, 200),
                 kernel_width = c(0.5, 1, 2, Inf)),
  more_k = list(ncomp = 10, n_neighbors = c(10, 25, 50, 100, 200, 400),
                kernel_width = c(0.5, 1, 2, Inf)),
  fractions = list(ncomp = 10, n_neighbors = function(n)
                     unique(pmax(10, round(c(0.1, 0.25, 0.5, 1) * n))),
                   kernel_width = c(0.5, 1, 2, Inf)),
  fractions_wide = list(ncomp = 10, n_neighbors = function(n)
                          unique(pmax(10, round(c(0.1, 0.2, 0.35, 0.6, 1) * n))),
                        kernel_width = c(0.25, 0.5, 1, 2, Inf)),
  ncomp_15 = list(ncomp = 15, n_neighbors = c(25, 50, 100, 200),
                  kernel_width = c(0.5, 1, 2, Inf)),
  more_k_ncomp_15 = list(ncomp = 15,
                         n_neighbors = c(10, 25, 50, 100, 200, 400),
                         kernel_width = c(0.5, 1, 2, Inf)))

rmsep <- function(pred, y) sqrt(colMeans((pred - y)^2))

rows <- list()
for (data_name in names(datasets)) {
  d <- datasets[[data_name]]
  for (grid_name in names(grids)) {
    g <- grids[[grid_name]]
    k <- if (is.function(g$n_neighbors)) g$n_neighbors(nrow(d$x))
         else g$n_neighbors
    time <- system.time(
      tuned <- korvane_tune(d$x, d$y, ncomp = g$ncomp, n_neighbors = k,
                            kernel_width = g$kernel_width))[["elapsed"]]
    pred <- predict(tuned$model, d$xt, ncomp = tuned$best$ncomp)[, , 1]
    rows[[length(rows) + 1]] <- data.frame(
      data = data_name, n_train = nrow(d$x), p = ncol(d$x), grid = grid_name,
      points = nrow(tuned$grid), rmsep = rmsep(pred, d$yt)[1],
      sd_test = stats::sd(d$yt[, 1]), seconds = time,
      k = tuned$best$n_neighbors, width = tuned$best$kernel_width,
      ncomp = tuned$best$ncomp)
    cat(sprintf("%-13s %-16s %3d points  RMSEP %.4g  %6.1f s  (k %g, width %g, %d comps)\n",
                data_name, grid_name, nrow(tuned$grid), tail(rows, 1)[[1]]$rmsep,
                time, tuned$best$n_neighbors, tuned$best$kernel_width,
                tuned$best$ncomp))
  }
}
results <- do.call(rbind, rows)
dir.create(dirname(out_file), showWarnings = FALSE, recursive = TRUE)
saveRDS(results, out_file)
print(results, row.names = FALSE)
