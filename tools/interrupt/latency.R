# Interrupt latency and memory over repeated interrupted calls.
#
# Usage (from the package root; bash tools/interrupt.sh builds the package
# first and passes its options on):
#   Rscript tools/interrupt/latency.R [--calls=50] [--routines=predict,general,local]
#                                     [--threads=1]
#
# With --threads=N above 1 the threaded entry points run on N threads: R's
# thread polls for the interrupt every 50 ms while the workers compute, then
# tells them to stop at their next query and raises the interrupt once all
# have returned, so the latency stays within one unit plus the poll.
#
# For each routine a child R process first times one unit of work between
# two interrupt polls: one block of queries for the basic routine, 16
# queries for the general and local routines. It then starts the same
# routine --calls times on many units; the parent sends SIGINT at a random
# moment into each call. The latency of a call is the time from the signal
# to the child's interrupt handler; it should stay within one unit (plus the
# unwinding). After each interrupted call the child runs gc(), records its
# resident memory and checks that a small call still gives its reference
# result. Memory growth is the resident size after the last interrupted call
# minus that after the first. The general routine runs in plain mode, whose
# queries all cost about the same, so that one unit is a fair yardstick (a
# robust query's cost depends on how many reweighting fits it needs).
source("tools/options.R")
opts <- script_options(list(calls = 50, threads = 1L,
                            routines = "predict,general,local"))
suppressPackageStartupMessages(library(callr))
n_calls <- opts$calls
threads <- opts$threads
routines <- strsplit(opts$routines, ",")[[1]]
lib <- korvane_library()

child <- function(routine, n_calls, sync, threads) {
  library(korvane)
  rss <- function() {
    line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  set.seed(1)
  n <- 20000; p <- 200
  x <- matrix(rnorm(n * p), n)
  y <- matrix(rowSums(x[, 1:5]) + rnorm(n))
  d <- x[, 1:20] + 0
  make_queries <- function(m) {
    xq <- matrix(rnorm(m * p), m)
    list(xq = xq, dq = xq[, 1:20, drop = FALSE] + 0)
  }
  run <- if (threads <= 1) switch(routine,
    predict = function(q) korvane:::call_native("predict", list(x_train = x,
                            y_train = y, x_query = q$xq, d_train = d,
                            d_query = q$dq, n_comp = 10L, kernel_width = 1,
                            n_neighbors = 5000L, tol = 1e-12)),
    general = function(q) korvane:::call_native("general", list(x_train = x,
                            y_train = y, x_query = q$xq, d_train = d,
                            d_query = q$dq, comp_list = 1:10,
                            kernel_width = 1, n_neighbors = 5000L,
                            sparsity = 0, robust_method = 0L,
                            fair_constant = 1.345,
                            hampel_probs = c(0.95, 0.975, 0.999),
                            max_iter = 10L, mean_center = TRUE, tol = 1e-12)),
    local = function(q) korvane:::call_native("local", list(x_train = x,
                          y_train = y, x_query = q$xq, d_train = d,
                          d_query = q$dq, n_comp = 10L, kernel_width = 1,
                          n_neighbors = 5000L, sparsity = 0,
                          robust_method = 0L, fair_constant = 1.345,
                          hampel_probs = c(0.95, 0.975, 0.999),
                          max_iter = 10L, mean_center = TRUE, tol = 1e-12,
                          conf_level = 0.95)))
  else switch(routine,
    predict = function(q)
      korvane:::call_native("predict", list(x_train = x, y_train = y,
        x_query = q$xq, d_train = d, d_query = q$dq, n_comp = 10L,
        kernel_width = 1, n_neighbors = 5000L, tol = 1e-12),
        threads = threads),
    general = function(q)
      korvane:::call_native("general", list(x_train = x, y_train = y,
        x_query = q$xq, d_train = d, d_query = q$dq, comp_list = 1:10,
        kernel_width = 1, n_neighbors = 5000L, sparsity = 0,
        robust_method = 0L, fair_constant = 1.345,
        hampel_probs = c(0.95, 0.975, 0.999), max_iter = 10L,
        mean_center = TRUE, tol = 1e-12),
        threads = threads),
    local = function(q)
      korvane:::call_native("local", list(x_train = x, y_train = y,
        x_query = q$xq, d_train = d, d_query = q$dq, n_comp = 10L,
        kernel_width = 1, n_neighbors = 5000L, sparsity = 0,
        robust_method = 0L, fair_constant = 1.345,
        hampel_probs = c(0.95, 0.975, 0.999), max_iter = 10L,
        mean_center = TRUE, tol = 1e-12, conf_level = 0.95),
        threads = threads))
  unit_queries <- if (routine == "predict") 256 else 16
  unit <- make_queries(unit_queries)
  unit_seconds <- min(replicate(3, system.time(run(unit))[["elapsed"]]))
  small <- make_queries(3)
  reference <- run(small)
  long <- make_queries(unit_queries * 40)

  caught <- rep(NA_real_, n_calls)
  memory <- rep(NA_real_, n_calls)
  same <- logical(n_calls)
  for (k in seq_len(n_calls)) {
    file.create(file.path(sync, sprintf("start-%d", k)))
    caught[k] <- tryCatch({
      run(long)
      NA_real_
    }, interrupt = function(e) as.numeric(Sys.time()))
    invisible(gc())
    memory[k] <- rss()
    same[k] <- identical(run(small), reference)
  }
  list(unit_queries = unit_queries, unit_seconds = unit_seconds,
       caught = caught, memory = memory, same = same)
}

results <- list()
for (routine in routines) {
  sync <- tempfile()
  dir.create(sync)
  proc <- callr::r_bg(child, args = list(routine = routine, n_calls = n_calls,
                                         sync = sync, threads = threads),
                      libpath = c(lib, .libPaths()),
                      env = c(callr::rcmd_safe_env(), OPENBLAS_NUM_THREADS = "1"))
  sent <- rep(NA_real_, n_calls)
  for (k in seq_len(n_calls)) {
    flag <- file.path(sync, sprintf("start-%d", k))
    while (!file.exists(flag) && proc$is_alive()) Sys.sleep(0.01)
    if (!proc$is_alive()) break
    # Land anywhere inside a unit of work, not just at its start.
    Sys.sleep(0.3 + runif(1, 0, 1.5))
    sent[k] <- as.numeric(Sys.time())
    proc$interrupt()
  }
  proc$wait(600000)
  res <- proc$get_result()
  latency <- res$caught - sent
  results[[routine]] <- data.frame(
    routine = routine,
    threads = threads,
    unit = sprintf("%d queries", res$unit_queries),
    unit_s = round(res$unit_seconds, 3),
    calls = n_calls,
    interrupted = sum(!is.na(res$caught)),
    latency_median_s = round(median(latency, na.rm = TRUE), 3),
    latency_max_s = round(max(latency, na.rm = TRUE), 3),
    within_unit = sum(latency <= res$unit_seconds + 0.05 +
                        if (threads > 1) 0.05 else 0, na.rm = TRUE),
    rss_first_mib = round(res$memory[1], 1),
    rss_last_mib = round(res$memory[n_calls], 1),
    rss_max_mib = round(max(res$memory), 1),
    correct_after = sum(res$same))
}
table <- do.call(rbind, results)
print(table, row.names = FALSE)
cat(sprintf("\ninterrupts: %d of %d calls ended by SIGINT; largest latency %.3f s; memory growth over %d interrupted calls: %s MiB\n",
            sum(table$interrupted), sum(table$calls), max(table$latency_max_s),
            n_calls,
            paste(sprintf("%s %+.1f", table$routine,
                          table$rss_last_mib - table$rss_first_mib),
                  collapse = ", ")))
