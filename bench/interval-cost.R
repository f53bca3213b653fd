# What a prediction interval costs: predict(interval = "prediction")
# against a plain predict() of the same model and queries, and where the
# difference goes.
#
#   bash bench/run-script.sh bench/interval-cost.R [options]
#   --reps=N        heteroscedastic data sets (default 6)
#   --threads=a,b   thread counts of the predictions (default 1,3)
#   --calls=N       alternating calls of each kind per measurement (11)
#   --stack         also a stack (korvane_tune(stack = TRUE)) of the first
#                   data set, predicting 1,000 queries
#
# Each data set is bench/coverage.R's heteroscedastic simulation (1,500
# training and 1,500 held-out rows, 200 wavelengths), tuned by the default
# korvane_tune(). Reported per data set and thread count, in milliseconds
# (medians of the alternating calls): the plain and the interval
# prediction and their ratio; the native calls alone, the general routine
# (a plain prediction's) against the interval routine (an interval
# prediction's), and their ratio; and the R side of the intervals (the
# interval prediction less the interval routine, against the plain one
# less the general routine). KORVANE_LIB=DIR measures the korvane
# installed in DIR, for a side-by-side run against another build.
source("tools/options.R")
opts <- script_options(list(reps = 6L, threads = "1,3", calls = 11L,
                            stack = FALSE))
attach_korvane()
source("bench/heteroscedastic.R")
threads <- as.integer(strsplit(opts$threads, ",", fixed = TRUE)[[1]])
ns <- asNamespace("korvane")

elapsed <- function(f) {
  start <- Sys.time()
  f()
  as.numeric(Sys.time() - start, units = "secs")
}

# Medians (ms) of alternating calls of each function in `calls`.
alternating <- function(calls, n = opts$calls) {
  times <- vapply(seq_len(n), function(i)
    vapply(calls, elapsed, numeric(1)), numeric(length(calls)))
  1000 * apply(times, 1, median)
}

# The native calls that a plain and an interval prediction of `fit` make.
native_calls <- function(fit, x, n_threads) {
  queries <- ns$complete_queries(fit, x, NULL)
  data <- list(x_train = ns$model_predictors(fit), y_train = fit$y,
               x_query = queries$x, d_train = ns$training_coordinates(fit),
               d_query = queries$d)
  options <- ns$local_fit_settings(fit$settings)
  ncomp <- fit$settings$ncomp
  list(general = function() ns$call_native(
         "general", c(data, options, list(comp_list = seq_len(ncomp))),
         n_threads),
       intervals = function() ns$call_native(
         "intervals", c(data, options, list(
           n_comp = as.integer(ncomp),
           difficulty_neighbors = as.integer(
             fit$calibration$difficulty_neighbors))), n_threads))
}

rows <- list()
stack <- NULL
for (r in seq_len(opts$reps)) {
  design <- hetero_design(100 + r)
  train <- hetero_sample(design, 1500, 1000 + r)
  test <- hetero_sample(design, 1500, 2000 + r)
  fit <- korvane_tune(train$x, train$y, progress = FALSE)$model
  if (opts$stack && r == 1)
    stack <- list(fit = korvane_tune(train$x, train$y, stack = TRUE,
                                     progress = FALSE),
                  x = test$x[1:1000, ])
  for (n_threads in threads) {
    native <- native_calls(fit, test$x, n_threads)
    t <- alternating(list(
      plain = function() predict(fit, test$x, threads = n_threads),
      interval = function() predict(fit, test$x, interval = "prediction",
                                    threads = n_threads),
      general = native$general, intervals = native$intervals))
    rows[[length(rows) + 1]] <- data.frame(
      rep = r, threads = n_threads, plain = round(t[["plain"]], 1),
      interval = round(t[["interval"]], 1),
      ratio = round(t[["interval"]] / t[["plain"]], 3),
      general = round(t[["general"]], 1),
      routine = round(t[["intervals"]], 1),
      native_ratio = round(t[["intervals"]] / t[["general"]], 3),
      r_plain = round(t[["plain"]] - t[["general"]], 1),
      r_interval = round(t[["interval"]] - t[["intervals"]], 1))
  }
}
cat("\n== predict(interval = \"prediction\") against predict(), ms (medians of",
    opts$calls, "alternating calls); native: the general routine against",
    "the interval routine; r_*: the prediction less its routine\n")
print(do.call(rbind, rows), row.names = FALSE)

if (!is.null(stack)) {
  for (n_threads in threads) {
    t <- alternating(list(
      plain = function() predict(stack$fit, stack$x, threads = n_threads),
      interval = function() predict(stack$fit, stack$x,
                                    interval = "prediction",
                                    threads = n_threads)))
    cat(sprintf(paste0("\n== stack, 1,000 queries, %d thread(s): plain %.1f ",
                       "ms, interval %.1f ms, ratio %.3f\n"), n_threads,
                t[["plain"]], t[["interval"]], t[["interval"]] / t[["plain"]]))
  }
}
