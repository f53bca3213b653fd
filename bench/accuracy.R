# Accuracy benchmark: held-out RMSEP, R-squared and time (tuning plus
# prediction) of korvane's default tuned pipeline against a global PLS
# model (pls), resemble's mbl and rchemo's lwplsr, on public NIR data sets
# and simulated spectra.
#
#   Rscript bench/accuracy.R            (run by bench/accuracy.sh)
#
# Writes bench/out/accuracy.md. An alternative that is not installed, or
# that fails on a data set, gets a row that says so; the run goes on. On
# the set with gross response outliers korvane has one more line: the
# default grid with every robust method added and the robust RMSECV as the
# criterion. KORVANE_ACCURACY_SETS="gasoline,yarn"
# runs only the named sets. Times are elapsed seconds on a shared machine
# (a method that takes under 2 s is run five times and given the median):
# compare them within one run.
suppressPackageStartupMessages(library(korvane))
started <- proc.time()[["elapsed"]]
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
source("bench/datasets.R")

## ---------------------------------------------------------------------
## korvane: the default tuning grid; only the largest component count is
## set per data set. Change the default pipeline here, in one place.
korvane_pipeline <- function(x_train, y_train, x_test, ncomp = 15, ...) {
  tuned <- korvane_tune(x_train, y_train, ncomp = ncomp, ...)
  pred <- predict(tuned$model, x_test)   # at the chosen count
  s <- tuned$model$settings             # k as capped by the training rows
  list(pred = as.numeric(pred[, 1, dim(pred)[3]]),
       settings = sprintf("A = %d, k = %d, width = %s, robust = %s%s",
                          s$ncomp, as.integer(s$n_neighbors),
                          format(s$kernel_width), s$robust,
                          if (is.null(tuned$best$distance)) ""
                          else paste(", distance =", tuned$best$distance)))
}

## ---------------------------------------------------------------------
## Global PLS: 10-fold CV, the count with the smallest CV error.
global_pls <- function(x_train, y_train, x_test, ncomp) {
  train <- data.frame(y = y_train)
  train$x <- x_train
  test <- data.frame(row = seq_len(nrow(x_test)))
  test$x <- x_test
  max_comp <- min(ncomp, ncol(x_train), floor(0.9 * nrow(x_train)) - 1)
  set.seed(1)
  fit <- pls::plsr(y ~ x, ncomp = max_comp, data = train,
                   validation = "CV", segments = 10)
  # PRESS of the CV predictions per count (pls::RMSEP() calls MSEP()
  # unqualified, so it needs pls attached).
  a <- unname(which.min(fit$validation$PRESS[1, ]))
  list(pred = as.numeric(predict(fit, newdata = test, ncomp = a)),
       settings = sprintf("A = %d (of %d)", a, max_comp))
}

## ---------------------------------------------------------------------
## resemble::mbl with its typical settings: PCA dissimilarity (components
## by the optimal-component method), weighted average PLS of 3 to 15
## components, k chosen by nearest-neighbour validation.
mbl_pipeline <- function(x_train, y_train, x_test) {
  k <- unique(pmin(seq(40, 150, by = 10), nrow(x_train)))
  if (is.null(colnames(x_train)))   # mbl needs column names
    colnames(x_train) <- colnames(x_test) <- paste0("v", seq_len(ncol(x_train)))
  fit <- resemble::mbl(
    Xr = x_train, Yr = y_train, Xu = x_test,
    neighbors = resemble::neighbors_k(k),
    diss_method = resemble::diss_pca(ncomp = resemble::ncomp_by_opc(40)),
    fit_method = resemble::fit_wapls(min_ncomp = 3, max_ncomp = 15),
    control = resemble::mbl_control(validation_type = "NNv"),
    verbose = FALSE)
  nnv <- fit$validation_results$nearest_neighbor_validation
  best <- which.min(nnv$rmse)
  list(pred = as.numeric(resemble::get_predictions(fit)[[paste0("k_", nnv$k[best])]]),
       settings = sprintf("k = %d (NNv RMSE %.4g)", as.integer(nnv$k[best]),
                          nnv$rmse[best]))
}

## ---------------------------------------------------------------------
## rchemo::lwplsr tuned by rchemo::gridcvlv: Mahalanobis distance on 15
## global PLS scores, h in {1, 2, 6, Inf}, a few k, 0 to 15 local LVs.
lwplsr_pipeline <- function(x_train, y_train, x_test) {
  n <- nrow(x_train)
  fold_train <- n - ceiling(n / 10)        # rows of the smallest CV fit
  k <- unique(pmin(c(20, 40, 80, 150), fold_train))
  nlv <- 0:min(15, fold_train - 2)
  set.seed(1)
  segm <- rchemo::segmkf(n = n, K = 10, type = "random", nrep = 1)
  pars <- rchemo::mpars(nlvdis = min(15, fold_train - 2), diss = "mahal",
                        h = c(1, 2, 6, Inf), k = k)
  cv <- rchemo::gridcvlv(x_train, y_train, segm, score = rchemo::msep,
                         fun = rchemo::lwplsr, nlv = nlv, pars = pars,
                         verb = FALSE)$val
  best <- cv[which.min(cv$y1), ]
  fit <- rchemo::lwplsr(x_train, y_train, nlvdis = best$nlvdis,
                        diss = best$diss, h = best$h, k = best$k,
                        nlv = best$nlv)
  list(pred = as.numeric(predict(fit, x_test)$pred),
       settings = sprintf("nlv = %d, k = %d, h = %s", best$nlv,
                          as.integer(best$k), format(best$h)))
}

## ---------------------------------------------------------------------
## Data sets: a training and a held-out part each, and the largest
## component count of korvane and global PLS.
datasets <- list()
if (have("pls")) {
  data(gasoline, package = "pls", envir = environment())
  x <- unclass(gasoline$NIR)
  datasets$gasoline <- list(
    x_train = x[1:50, ], y_train = gasoline$octane[1:50],
    x_test = x[51:60, ], y_test = gasoline$octane[51:60], ncomp = 15,
    split = "rows 1:50 / 51:60")
  data(yarn, package = "pls", envir = environment())
  x <- unclass(yarn$NIR)
  tr <- yarn$train
  datasets$yarn <- list(
    x_train = x[tr, ], y_train = yarn$density[tr],
    x_test = x[!tr, ], y_test = yarn$density[!tr], ncomp = 15,
    split = "its train column")
} else message("pls is not installed: gasoline and yarn skipped")

if (have("prospectr")) {
  for (response in c("CEC", "Nt", "Ciso")) {
    soil <- nirsoil_response(response)
    tr <- soil$train
    datasets[[paste("NIRsoil", response)]] <- list(
      x_train = soil$x[tr, ], y_train = soil$y[tr], x_test = soil$x[!tr, ],
      y_test = soil$y[!tr],
      ncomp = 15, split = "its train column; detrend + SG(1, 2, 7)")
  }
} else message("prospectr is not installed: NIRsoil skipped")

if (have("rchemo")) {
  data(cassav, package = "rchemo", envir = environment())
  datasets$cassav <- list(
    x_train = cassav$Xtrain, y_train = cassav$ytrain, x_test = cassav$Xtest,
    y_test = cassav$ytest, ncomp = 15, split = "its own training and test sets")
} else message("rchemo is not installed: cassav skipped")

sim <- simulate_spectra(n = 600, p = 150, seed = 42)
test <- seq(5, 600, by = 5)
datasets[["sim n=600"]] <- list(
  x_train = sim$x[-test, ], y_train = sim$y[-test, 1],
  x_test = sim$x[test, ], y_test = sim$y[test, 1], ncomp = 15,
  split = "every fifth row held out")

sim <- simulate_spectra(n = 2000, p = 200, seed = 43)
test <- seq(4, 2000, by = 4)
datasets[["sim n=2000"]] <- list(
  x_train = sim$x[-test, ], y_train = sim$y[-test, 1],
  x_test = sim$x[test, ], y_test = sim$y[test, 1], ncomp = 15,
  split = "every fourth row held out (500)")

# Gross response outliers: 10% of the training responses shifted by
# +10 standard deviations; the held-out responses are clean.
sim <- simulate_spectra(n = 600, p = 150, seed = 44)
test <- seq(5, 600, by = 5)
y_train <- sim$y[-test, 1]
set.seed(45)
shifted <- sample.int(length(y_train), round(0.1 * length(y_train)))
y_train[shifted] <- y_train[shifted] + 10 * sd(y_train)
datasets[["sim outliers"]] <- list(
  x_train = sim$x[-test, ], y_train = y_train,
  x_test = sim$x[test, ], y_test = sim$y[test, 1], ncomp = 15,
  split = "every fifth row held out; 10% of training y + 10 sd",
  robust = TRUE)

## ---------------------------------------------------------------------
## Runs one method on one data set: its accuracy, time and settings, or
## the reason it has none.
quick_seconds <- 2
run_method <- function(method, name, d, fun, needs = NULL) {
  row <- data.frame(data = name, method = method, RMSEP = NA_real_,
                    R2 = NA_real_, seconds = NA_real_, settings = "",
                    stringsAsFactors = FALSE)
  missing <- needs[!vapply(needs, have, logical(1))]
  if (length(missing)) {
    row$settings <- paste("not installed:", paste(missing, collapse = ", "))
    return(row)
  }
  message(sprintf("%-14s %-16s ...", name, method))
  gc()
  t0 <- proc.time()[["elapsed"]]
  out <- tryCatch(fun(d), error = function(e) e)
  elapsed <- proc.time()[["elapsed"]] - t0
  if (inherits(out, "error")) {
    row$settings <- paste("failed:", gsub("[\r\n|]+", " ",
                                          conditionMessage(out)))
    return(row)
  }
  # A run of a second or two is at the mercy of whatever else the machine
  # does in that moment (and the first includes loading the method's
  # package): such runs are repeated, and the time is the median of five.
  if (elapsed < quick_seconds) {
    for (repeat_run in 2:5) {
      t0 <- proc.time()[["elapsed"]]
      fun(d)
      elapsed <- c(elapsed, proc.time()[["elapsed"]] - t0)
    }
    elapsed <- stats::median(elapsed)
  }
  acc <- korvane_accuracy(out$pred, d$y_test)
  row$RMSEP <- acc$rmsep[1, 1]
  row$R2 <- acc$r2[1, 1]
  row$seconds <- elapsed
  row$settings <- out$settings
  row
}

# KORVANE_ACCURACY_SETS="gasoline,yarn" runs only the named data sets.
only <- Sys.getenv("KORVANE_ACCURACY_SETS")
if (nzchar(only))
  datasets <- datasets[names(datasets) %in% trimws(strsplit(only, ",")[[1]])]

rows <- list()
for (name in names(datasets)) {
  d <- datasets[[name]]
  message(sprintf("%s: %d training rows, %d held out, %d predictors",
                  name, nrow(d$x_train), nrow(d$x_test), ncol(d$x_train)))
  add <- function(row) rows[[length(rows) + 1L]] <<- row
  add(run_method("korvane", name, d, function(d)
    korvane_pipeline(d$x_train, d$y_train, d$x_test, ncomp = d$ncomp)))
  # The default grid over three distance spaces as well: cross-validation
  # chooses the space.
  add(run_method("korvane spaces", name, d, function(d)
    korvane_pipeline(d$x_train, d$y_train, d$x_test, ncomp = d$ncomp,
                     distance = c("pca", "pls", "correlation"))))
  # With gross errors among the training responses: every robust method in
  # the grid, chosen by the robust RMSECV. The plain RMSECV would be
  # dominated by the contaminated rows and favour the fits that chase them.
  if (isTRUE(d$robust))
    add(run_method("korvane robust", name, d, function(d)
      korvane_pipeline(d$x_train, d$y_train, d$x_test, ncomp = d$ncomp,
                       robust = c("none", "fair", "hampel"),
                       criterion = "robust")))
  add(run_method("global PLS", name, d, function(d)
    global_pls(d$x_train, d$y_train, d$x_test, ncomp = 25), needs = "pls"))
  add(run_method("mbl", name, d, function(d)
    mbl_pipeline(d$x_train, d$y_train, d$x_test), needs = "resemble"))
  add(run_method("lwplsr", name, d, function(d)
    lwplsr_pipeline(d$x_train, d$y_train, d$x_test), needs = "rchemo"))
}
results <- do.call(rbind, rows)

## ---------------------------------------------------------------------
fmt <- function(v, digits) ifelse(is.finite(v), formatC(v, digits = digits,
                                                        format = "g"), "-")
# Seconds to one decimal, or two below one second (the median of five runs).
seconds_text <- function(s) ifelse(s < 1, sprintf("%.2f", s), sprintf("%.1f", s))

## Verdict per data set: korvane's default line at least as accurate as
## the best alternative, and not slower than mbl. Further korvane lines
## (the robust grid) are quoted beside it, not chosen by their held-out
## error.
verdicts <- vapply(names(datasets), function(name) {
  r <- results[results$data == name, ]
  k <- r[r$method == "korvane", ]
  if (!is.finite(k$RMSEP)) return(sprintf("%s: korvane failed", name))
  others <- r[!startsWith(r$method, "korvane") & is.finite(r$RMSEP), ]
  text <- if (!nrow(others)) "no alternative ran" else {
    best <- others[which.min(others$RMSEP), ]
    sprintf("%s as accurate as the best alternative (RMSEP %.4g vs %s %.4g)",
            if (k$RMSEP <= best$RMSEP) "at least" else "NOT",
            k$RMSEP, best$method, best$RMSEP)
  }
  m <- r[r$method == "mbl" & is.finite(r$seconds), ]
  speed <- if (!nrow(m)) "mbl did not run" else
    sprintf("%s than mbl (%s s vs %s s)",
            if (k$seconds <= m$seconds) "not slower" else "SLOWER",
            seconds_text(k$seconds), seconds_text(m$seconds))
  extra <- r[startsWith(r$method, "korvane") & r$method != "korvane", ]
  extra <- if (!nrow(extra)) "" else
    paste0(" (", paste(sprintf("%s: RMSEP %s, %s s", extra$method,
                               fmt(extra$RMSEP, 4),
                               ifelse(is.finite(extra$seconds),
                                      seconds_text(extra$seconds), "-")),
                       collapse = "; "), ")")
  sprintf("%s: korvane %s; %s%s", name, text, speed, extra)
}, character(1))

## ---------------------------------------------------------------------
table <- c("| data | method | RMSEP | R² | time (s) | chosen settings |",
           "|---|---|---:|---:|---:|---|",
           sprintf("| %s | %s | %s | %s | %s | %s |", results$data,
                   results$method, fmt(results$RMSEP, 4), fmt(results$R2, 4),
                   ifelse(is.finite(results$seconds),
                          seconds_text(results$seconds), "-"),
                   results$settings))
sets <- vapply(names(datasets), function(name) {
  d <- datasets[[name]]
  sprintf("- %s: %d training / %d held-out rows, %d predictors (%s)", name,
          nrow(d$x_train), nrow(d$x_test), ncol(d$x_train), d$split)
}, character(1))
total <- proc.time()[["elapsed"]] - started
blas <- tryCatch(La_library(), error = function(e) "")
report <- c(
  "# Accuracy on held-out rows",
  "",
  sprintf("%s, R %s, BLAS %s, OPENBLAS_NUM_THREADS=%s; run time %.0f s.",
          format(Sys.time(), "%Y-%m-%d"), getRversion(),
          if (nzchar(blas)) basename(blas) else "unknown",
          Sys.getenv("OPENBLAS_NUM_THREADS", "unset"), total),
  "Time is tuning plus prediction, in seconds of elapsed time (the median of five runs where one took under 2 s).",
  "",
  "Data sets:", sets, "",
  table, "",
  "Verdict (korvane's default line against the alternatives):",
  paste0("- ", verdicts))
dir.create("bench/out", showWarnings = FALSE, recursive = TRUE)
writeLines(report, "bench/out/accuracy.md")
cat(report, sep = "\n")
