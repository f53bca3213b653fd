# One step of the library-scale benchmark, run by bench/scale.sh, each in a
# process of its own so that peak memory is the method's alone:
#
#   Rscript bench/scale.R data   N FILE          # the workload, saved once
#   Rscript bench/scale.R run    FILE METHOD THREADS OUT.rds [LABEL]
#   Rscript bench/scale.R floor  FILE OUT.rds     # the distance floor
#   Rscript bench/scale.R report DIR OUT.md
#
# METHOD is korvane, mbl or lwplsr (model to predictions), or korvane_tune
# or mbl_nnv (default tuning, then predictions); LABEL names the row (by
# default the method). Libraries: korvane from $KORVANE_LIB (default .lib), the
# alternatives from bench/.lib.

args <- commandArgs(TRUE)
source("bench/process.R")
mode <- args[[1]]
korvane_lib <- Sys.getenv("KORVANE_LIB", ".lib")
.libPaths(c(korvane_lib, "bench/.lib", .libPaths()))

p <- 700L
m <- 200L
k <- 200L
n_comp <- 15L

# The benchmark's generator (bench/bench.R): training and query rows from
# one seeded draw, so that queries look like the library.
make_data <- function(n, file) {
  suppressPackageStartupMessages(library(korvane, lib.loc = korvane_lib))
  d <- simulate_spectra(n = n + m, p = p, q = 1, n_bands = 5, noise = 0.002,
                        seed = 2024L)
  train <- seq_len(n)
  saveRDS(list(x = d$x[train, , drop = FALSE], y = d$y[train, 1],
               xq = d$x[-train, , drop = FALSE], yq = d$y[-train, 1]),
          file, compress = FALSE)
}

methods <- list(
  korvane = function(w, threads) {
    suppressPackageStartupMessages(library(korvane, lib.loc = korvane_lib))
    fit <- korvane(w$x, w$y, ncomp = n_comp, n_neighbors = k,
                   distance = "raw")
    predict(fit, w$xq, ncomp = n_comp, threads = threads)
  },
  mbl = function(w, threads) {
    colnames(w$x) <- colnames(w$xq) <- paste0("x", seq_len(p))
    # Its predictions (one column per neighbour count, here one), as the
    # other methods return theirs, so that the table shows its RMSEP.
    fit <- resemble::mbl(Xr = w$x, Yr = w$y, Xu = w$xq,
                  neighbors = resemble::neighbors_k(k),
                  diss_method = resemble::diss_euclidean(center = FALSE),
                  diss_usage = "none",
                  fit_method = resemble::fit_pls(ncomp = n_comp),
                  control = resemble::mbl_control(validation_type = "none",
                                                  allow_parallel = FALSE,
                                                  blas_threads = threads),
                  verbose = FALSE)
    as.numeric(resemble::get_predictions(fit)[[1]])
  },
  lwplsr = function(w, threads) {
    fit <- rchemo::lwplsr(w$x, w$y, nlvdis = 0, diss = "eucl", h = 1, k = k,
                          nlv = n_comp)
    predict(fit, w$xq)$pred
  },
  # Tuning as users run it: korvane_tune()'s defaults (10 folds over the
  # library, the stack, calibrated intervals) and the predictions, against
  # mbl choosing its neighbour count by nearest-neighbour validation of the
  # queries' neighbourhoods (the accuracy benchmark's mbl pipeline).
  korvane_tune = function(w, threads) {
    suppressPackageStartupMessages(library(korvane, lib.loc = korvane_lib))
    tuned <- suppressWarnings(korvane_tune(w$x, w$y, threads = threads))
    predict(tuned, w$xq, threads = threads)
  },
  mbl_nnv = function(w, threads) {
    colnames(w$x) <- colnames(w$xq) <- paste0("x", seq_len(p))
    fit <- resemble::mbl(Xr = w$x, Yr = w$y, Xu = w$xq,
                  neighbors = resemble::neighbors_k(c(25, 50, 100, 200)),
                  diss_method = resemble::diss_pca(
                    ncomp = resemble::ncomp_by_opc(40)),
                  fit_method = resemble::fit_wapls(min_ncomp = 3,
                                                   max_ncomp = n_comp),
                  control = resemble::mbl_control(validation_type = "NNv",
                                                  allow_parallel = FALSE,
                                                  blas_threads = threads),
                  verbose = FALSE)
    # The predictions of the count that nearest-neighbour validation chose.
    nnv <- fit$validation_results$nearest_neighbor_validation
    k_best <- nnv$k[which.min(nnv$rmse)]
    as.numeric(resemble::get_predictions(fit)[[paste0("k_", k_best)]])
  })

# Loads the workload, resets the kernel's high-water mark (so that the
# peak is this step's, with the data already in memory), then times the
# method from the model to the predictions. Loading the method's package
# happens before the clock starts.
run_method <- function(file, method, threads, out, label = method) {
  package <- switch(method, korvane = , korvane_tune = "korvane",
                    mbl = , mbl_nnv = "resemble", lwplsr = "rchemo")
  if (!requireNamespace(package, quietly = TRUE)) {
    message(method, ": package ", package, " is not installed; skipped")
    return(invisible())
  }
  suppressPackageStartupMessages(loadNamespace(package))
  w <- readRDS(file)
  gc(FALSE)
  reset <- tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(e) FALSE)
  before <- status_mib("VmRSS")
  time <- system.time(pred <- methods[[method]](w, threads))
  seconds <- time[["elapsed"]]
  row <- data.frame(n = nrow(w$x), method = method, label = label,
                    threads = threads, seconds = seconds,
                    cpu_seconds = time[["user.self"]] + time[["sys.self"]],
                    data_mib = as.numeric(object.size(w$x)) / 2^20,
                    rss_before_mib = before,
                    peak_mib = if (reset) status_mib("VmHWM") else NA_real_,
                    load = readLines("/proc/loadavg"), blas = blas_name(),
                    rmsep = query_rmsep(pred, w$yq))
  message(sprintf("n = %6d  %-14s %d thread%s  %6.2f s (CPU %6.2f s)  peak %6.0f MiB  RMSEP %.4g",
                  row$n, label, threads, if (threads > 1) "s" else " ",
                  seconds, row$cpu_seconds, row$peak_mib, row$rmsep))
  saveRDS(row, out)
}

# The distance floor of a library: the FLOPs of the queries' distance
# cross-products (2 n m p) at the rate of a dgemm of that shape (n x p times
# p x m) with this process's BLAS on one thread, best of three.
measure_floor <- function(file, out) {
  w <- readRDS(file)
  queries_t <- t(w$xq)
  seconds <- min(replicate(3, system.time(w$x %*% queries_t)[["elapsed"]]))
  flops <- 2 * nrow(w$x) * nrow(w$xq) * ncol(w$x)
  row <- data.frame(n = nrow(w$x), floor_seconds = seconds,
                    gflops = flops / seconds / 1e9, blas = blas_name())
  message(sprintf("n = %6d  floor: dgemm %.3f s (%.1f GFLOP/s)", row$n,
                  seconds, row$gflops))
  saveRDS(row, out)
}

# RMSEP of the queries' predictions (the last count or column of an array
# or matrix of counts), NA for a workload saved without query responses.
query_rmsep <- function(pred, yq) {
  if (is.null(yq)) return(NA_real_)
  if (is.list(pred) && !is.null(pred$fit)) pred <- pred$fit
  pred <- as.numeric(if (length(dim(pred)) == 3) pred[, 1, dim(pred)[3]]
                     else if (is.matrix(pred)) pred[, ncol(pred)] else pred)
  sqrt(mean((pred - yq)^2))
}

# One table of runs: the ratio is of the fastest alternative's elapsed time
# to each row's, at the same n; korvane's rows also give their ratio to the
# distance floor measured in the same run.
scale_table <- function(rows, alternatives, floors = NULL) {
  rows <- rows[order(rows$n, match(rows$method, names(methods)),
                     rows$label != rows$method, rows$threads), ]
  alternative <- rows$method %in% alternatives
  fastest_alt <- tapply(rows$seconds[alternative], rows$n[alternative], min)
  label <- ifelse(alternative,
                  c(mbl = "resemble::mbl", lwplsr = "rchemo::lwplsr",
                    mbl_nnv = "resemble::mbl, NNv")[rows$method],
                  sprintf("%s, %d thread%s", rows$label, rows$threads,
                          ifelse(rows$threads > 1, "s", "")))
  speedup <- fastest_alt[as.character(rows$n)] / rows$seconds
  table <- data.frame(
    "training rows" = format(rows$n, big.mark = ","),
    method = label,
    "seconds" = sprintf("%.2f", rows$seconds),
    "CPU seconds" = sprintf("%.2f", rows$cpu_seconds),
    "faster alternative / this" = ifelse(is.na(speedup), "",
                                         sprintf("%.2f", speedup)),
    "this / distance floor" = floor_ratio(rows, floors),
    "peak memory (MiB)" = sprintf("%.0f", rows$peak_mib),
    RMSEP = if (is.null(rows$rmsep)) "" else sprintf("%.4g", rows$rmsep),
    "peak / training data" = sprintf("%.2f", rows$peak_mib / rows$data_mib),
    "training data (MiB)" = sprintf("%.0f", rows$data_mib),
    "load average (1, 5, 15 min)" = vapply(strsplit(rows$load, " "),
                                           function(v) paste(v[1:3], collapse = " "),
                                           character(1)),
    check.names = FALSE)
  c(paste0("| ", paste(names(table), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(table)), collapse = "|"), "|"),
    apply(table, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}

# Each korvane row's elapsed time over the floor at its n (empty for the
# alternatives and where no floor was measured).
floor_ratio <- function(rows, floors) {
  if (is.null(floors)) return(rep("", nrow(rows)))
  floor <- floors$floor_seconds[match(rows$n, floors$n)]
  ifelse(grepl("^korvane", rows$method) & !is.na(floor),
         sprintf("%.1f", rows$seconds / floor), "")
}

report <- function(dir, out) {
  files <- list.files(dir, "^run-.*\\.rds$", full.names = TRUE)
  rows <- do.call(rbind, lapply(files, readRDS))
  floor_files <- list.files(dir, "^floor-.*\\.rds$", full.names = TRUE)
  floors <- if (length(floor_files))
    do.call(rbind, lapply(floor_files, readRDS))
  tuning <- rows$method %in% c("korvane_tune", "mbl_nnv")
  blas <- paste(unique(rows$blas), collapse = ", ")
  lines <- c(
    paste0("# Library scale: model to predictions (", blas, ")"),
    "",
    sprintf(paste0("p = %d, %d queries, k = %d neighbours, %d components; ",
                   "simulated spectra (bench/bench.R's generator); korvane ",
                   "with `distance = \"raw\"`, mbl Euclidean with ",
                   "`fit_pls(%d)` and no validation, lwplsr Euclidean. ",
                   "Each row is its own process; peak memory is the ",
                   "process's high-water mark with the data loaded (R ",
                   "itself included). Elapsed and CPU seconds (all ",
                   "threads), %s on one thread; the ratio is of elapsed ",
                   "times. Generated by `bash bench/scale.sh%s` on %s."),
            p, m, k, n_comp, n_comp, blas,
            if (identical(blas, "reference BLAS")) " --blas=reference" else "",
            format(Sys.Date())),
    "",
    if (any(!tuning)) scale_table(rows[!tuning, ], c("mbl", "lwplsr"), floors))
  if (!is.null(floors))
    lines <- c(lines, "",
               paste0("Distance floor: the distances' FLOPs (2 n m p) at the ",
                      "rate of a dgemm of their shape on one core with the ",
                      "same BLAS, in the same run: ",
                      paste(sprintf("%s rows %.3f s (%.1f GFLOP/s)",
                                    format(floors$n, big.mark = ","),
                                    floors$floor_seconds, floors$gflops),
                            collapse = "; "), "."))
  if (any(tuning))
    lines <- c(lines, "", "## Default tuning and prediction", "",
               paste0("`korvane_tune(x, y)` with its defaults, then ",
                      "`predict()`, against mbl choosing k among 25, 50, ",
                      "100 and 200 by nearest-neighbour validation (PCA ",
                      "dissimilarity, weighted-average PLS of 3 to ",
                      n_comp, " components)."),
               "",
               scale_table(rows[tuning, ], "mbl_nnv"))
  writeLines(lines, out)
  cat(lines, sep = "\n")
}

switch(mode,
  data = make_data(as.integer(args[[2]]), args[[3]]),
  run = run_method(args[[2]], args[[3]], as.integer(args[[4]]), args[[5]],
                   if (length(args) >= 6) args[[6]] else args[[3]]),
  report = report(args[[2]], args[[3]]),
  floor = measure_floor(args[[2]], args[[3]]),
  stop("unknown mode: ", mode))
