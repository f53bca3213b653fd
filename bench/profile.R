# Where predict()'s time goes, one workload per process (run by
# bench/profile.sh):
#
#   Rscript bench/profile.R run FILE DISTANCE OUT.rds
#   Rscript bench/profile.R report DIR OUT.md
#
# FILE is a library of bench/scale.R (200 queries, p = 700); DISTANCE is
# "raw" or "pca". On one thread, with the BLAS this process loaded, it times
# korvane() (and in it the global PCA), predict() with k = 200 and 15
# components, the native routine inside predict(), the distances alone (the
# neighbour search of the same distance space, which forms the same
# cross-products and selects the neighbours) and a dgemm of the distances'
# shape, whose rate gives the floor: the distance FLOPs (2 n m r) at that
# rate.

args <- commandArgs(TRUE)
source("bench/process.R")
korvane_lib <- Sys.getenv("KORVANE_LIB", ".lib")
.libPaths(c(korvane_lib, .libPaths()))
suppressPackageStartupMessages(library(korvane, lib.loc = korvane_lib))

k <- 200L
n_comp <- 15L

# CPU seconds of this process (user and system): everything here runs on
# one thread, where they equal the elapsed time of a quiet machine and,
# unlike it, do not grow with other processes' load.
cpu_now <- function() sum(proc.time()[c("user.self", "sys.self")])
elapsed <- function(expr) {
  start <- cpu_now()
  force(expr)
  cpu_now() - start
}

# Seconds of the native routines called while `expr` runs.
native_seconds <- function(expr) {
  ns <- asNamespace("korvane")
  original <- get("call_native", ns)
  # The wrapper's frame sits in the namespace, where call_native() looks
  # up the registered routines' symbols from its own environment.
  clock <- new.env(parent = ns)
  clock$spent <- 0
  clock$original <- original
  timed <- function(...) {
    start <- cpu_now()
    on.exit(spent <<- spent + cpu_now() - start)
    original(...)
  }
  environment(timed) <- clock
  unlockBinding("call_native", ns)
  assign("call_native", timed, ns)
  on.exit({
    assign("call_native", original, ns)
    lockBinding("call_native", ns)
  })
  total <- elapsed(expr)
  c(total = total, native = clock$spent)
}

run <- function(file, distance, out) {
  w <- readRDS(file)
  n <- nrow(w$x); p <- ncol(w$x); m <- nrow(w$xq)
  gc(FALSE)
  reset <- tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(e) FALSE)
  fit_time <- elapsed(fit <- korvane(w$x, w$y, ncomp = n_comp,
                                     n_neighbors = k, distance = distance))
  pca_time <- elapsed(korvane:::global_pca_space(w$x))
  timed <- native_seconds(predict(fit, w$xq, ncomp = n_comp, threads = 1))
  peak <- if (reset) status_mib("VmHWM") else NA_real_
  d_train <- korvane:::training_coordinates(fit)
  d_query <- korvane:::query_coordinates(fit$distance, w$xq, NULL)
  r <- ncol(d_train)
  dist_time <- elapsed(korvane:::native_neighbors(d_train, d_query,
                                                  fit$settings))
  # The distances' product as one dgemm (n x r times r x m), best of three.
  gemm_time <- min(replicate(3, elapsed(d_train %*% t(d_query))))
  row <- data.frame(
    n = n, distance = distance, r = r, blas = blas_name(),
    fit = fit_time, global_pca = pca_time,
    predict = timed[["total"]], native = timed[["native"]],
    r_overhead = timed[["total"]] - timed[["native"]],
    distances = dist_time, local_fits = timed[["native"]] - dist_time,
    dgemm = gemm_time, floor = gemm_time,
    gflops = 2 * n * m * r / gemm_time / 1e9,
    peak_mib = peak, data_mib = as.numeric(object.size(w$x)) / 2^20,
    load = readLines("/proc/loadavg"))
  message(sprintf(paste0("n = %6d %-3s %-14s fit %6.2f (PCA %5.2f) predict %6.2f ",
                         "native %6.2f dist %6.2f dgemm %5.2f peak %5.0f MiB"),
                  n, distance, row$blas, fit_time, pca_time, row$predict,
                  row$native, dist_time, gemm_time, peak))
  saveRDS(row, out)
}

report <- function(dir, out) {
  files <- list.files(dir, "^prof-.*\\.rds$", full.names = TRUE)
  rows <- do.call(rbind, lapply(files, readRDS))
  rows <- rows[order(rows$blas, rows$distance, rows$n), ]
  f <- function(x) sprintf("%.2f", x)
  table <- data.frame(
    BLAS = rows$blas, "training rows" = format(rows$n, big.mark = ","),
    space = sprintf("%s (r = %d)", rows$distance, rows$r),
    "korvane()" = f(rows$fit), "global PCA" = f(rows$global_pca),
    "predict()" = f(rows$predict), "distances" = f(rows$distances),
    "local fits" = f(rows$local_fits), "R overhead" = f(rows$r_overhead),
    "distance floor (dgemm)" = f(rows$floor),
    "distances / floor" = f(rows$distances / rows$floor),
    "dgemm GFLOP/s" = sprintf("%.1f", rows$gflops),
    "peak MiB (data)" = sprintf("%.0f (%.0f)", rows$peak_mib, rows$data_mib),
    load = vapply(strsplit(rows$load, " "), `[`, character(1), 1),
    check.names = FALSE)
  lines <- c(
    paste0("| ", paste(names(table), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(table)), collapse = "|"), "|"),
    apply(table, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
  writeLines(lines, out)
  cat(lines, sep = "\n")
}

switch(args[[1]],
  run = run(args[[2]], args[[3]], args[[4]]),
  report = report(args[[2]], args[[3]]),
  stop("mode is run or report"))
