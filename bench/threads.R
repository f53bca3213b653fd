# Threads benchmark: what the query threads, the BLAS pinning and the
# future chunks gain, as ratios measured in one run. Run through
# bench/threads.sh, which builds the package and writes
# bench/out/threads.md.
#
#   1. Throughput (queries per second) of every routine on 1 and 2 threads,
#      on the NIR kNN (n = 2,000, p = 700, k = 200) and all-rows (k = n)
#      workloads; the thread counts alternate, five rounds, median ratio.
#   2. Latency of a one-spectrum predict() with R's default environment
#      (OpenBLAS on every core) while another process keeps a core busy,
#      against the same with OPENBLAS_NUM_THREADS=1; and, for scale, a
#      single-threaded routine called directly without pinning.
#   3. predict() under plan(multisession, workers = 2) at n = 20,000,
#      m = 4,000 against a sequential one-thread run, with the peak memory
#      (VmHWM) of each worker and of the sequential process.
#
#   Rscript bench/threads.R [--quick]   (--quick: small sizes, to try it out)

source("tools/options.R")
quick <- script_options(list(quick = FALSE))$quick
suppressPackageStartupMessages(library(korvane))
lines <- character()
say <- function(...) {
  text <- sprintf(...)
  cat(text, "\n", sep = "")
  lines <<- c(lines, text)
}
load_now <- function() trimws(sub(".*load average:", "", system("uptime", intern = TRUE)))

p <- 700L
n_comp <- 15L
probs <- c(0.95, 0.975, 0.999)
workload <- function(n, m, p, seed = 2024L) {
  d <- simulate_spectra(n = n + m, p = p, q = 1, n_bands = 5, noise = 0.002,
                        seed = seed)
  train <- seq_len(n)
  list(x = d$x[train, , drop = FALSE], y = d$y[train, , drop = FALSE],
       xq = d$x[-train, , drop = FALSE])
}
routine_call <- function(routine, w, k, threads) {
  switch(routine,
    basic = korvane:::call_native("predict", list(x_train = w$x,
              y_train = w$y, x_query = w$xq, d_train = w$x, d_query = w$xq,
              n_comp = n_comp, kernel_width = 1, n_neighbors = k, tol = 1e-10),
              threads = threads),
    general = korvane:::call_native("general", list(x_train = w$x,
                y_train = w$y, x_query = w$xq, d_train = w$x, d_query = w$xq,
                comp_list = seq_len(n_comp), kernel_width = 1,
                n_neighbors = k, sparsity = 0, robust_method = 0L,
                fair_constant = 1.345, hampel_probs = probs, max_iter = 5L,
                mean_center = TRUE, tol = 1e-10),
                threads = threads),
    local = korvane:::call_native("local", list(x_train = w$x, y_train = w$y,
              x_query = w$xq, d_train = w$x, d_query = w$xq, n_comp = n_comp,
              kernel_width = 1, n_neighbors = k, sparsity = 0,
              robust_method = 0L, fair_constant = 1.345, hampel_probs = probs,
              max_iter = 5L, mean_center = TRUE, tol = 1e-10,
              conf_level = 0.95),
              threads = threads))
}
elapsed <- function(f) system.time(f())[["elapsed"]]

say("# Threads benchmark")
say("")
say("Machine: %d cores (%d available to this process); load at start: %s",
    parallel::detectCores(), korvane:::available_cores(), load_now())
say("")

# ---- 1. Throughput --------------------------------------------------------
n <- if (quick) 500L else 2000L
m <- if (quick) 64L else 512L  # two basic blocks of 256
w_all <- workload(n, m, p)
say("## Throughput, queries per second (n = %d, p = %d, A = %d)", n, p, n_comp)
say("")
say("| workload | routine | m | 1 thread | 2 threads | ratio |")
say("|---|---|---|---|---|---|")
for (kind in c("kNN", "all-rows")) {
  k <- if (kind == "kNN") 200L else n
  for (routine in c("basic", "general", "local")) {
    queries <- if (kind == "all-rows" && routine != "basic") m %/% 2 else m
    w <- w_all
    w$xq <- w$xq[seq_len(queries), , drop = FALSE]
    routine_call(routine, w, k, 2L)  # warm-up
    one <- two <- numeric()
    for (round in 1:5) {
      one[round] <- elapsed(function() routine_call(routine, w, k, 1L))
      two[round] <- elapsed(function() routine_call(routine, w, k, 2L))
    }
    say("| %s | %s | %d | %.0f | %.0f | %.2f |", kind, routine, queries,
        queries / median(one), queries / median(two),
        median(one / two))
  }
}
say("")
say("Load after the throughput runs: %s", load_now())
say("")

# ---- 2. Latency under load ------------------------------------------------
latency_child <- function(quick, direct) {
  library(korvane)
  set.seed(7)
  sizes <- list(gasoline = c(n = 50, p = 401, k = 40),
                nir = c(n = if (quick) 500 else 2000, p = 700, k = 200))
  out <- list()
  for (name in names(sizes)) {
    s <- sizes[[name]]
    d <- simulate_spectra(n = s[["n"]] + 100, p = s[["p"]], seed = 3)
    train <- seq_len(s[["n"]])
    fit <- korvane(d$x[train, ], d$y[train, ], ncomp = 10,
                   n_neighbors = s[["k"]], robust = "fair", max_iter = 3)
    one <- d$x[s[["n"]] + 1, ]
    invisible(predict(fit, one, progress = FALSE))
    times <- vapply(1:30, function(i)
      system.time(predict(fit, one, progress = FALSE))[["elapsed"]], 0)
    out[[paste0(name, "_predict")]] <- median(times)
    if (direct) {
      # The single-threaded routine called as before this work: no pin.
      x <- d$x[train, ]; y <- d$y[train, , drop = FALSE]
      q <- d$x[-train, ]
      times <- vapply(1:5, function(i) system.time(
        korvane:::call_native("general", list(x_train = x, y_train = y,
          x_query = q, d_train = x, d_query = q, comp_list = 1:10,
          kernel_width = 1, n_neighbors = as.integer(s[["k"]]), sparsity = 0,
          robust_method = 0L, fair_constant = 1.345,
          hampel_probs = c(0.95, 0.975, 0.999), max_iter = 5L,
          mean_center = TRUE, tol = 1e-10)))[["elapsed"]], 0)
      out[[paste0(name, "_direct100")]] <- median(times)
    }
  }
  out
}
say("## One-spectrum predict() while another process keeps a core busy")
say("")
busy <- callr::r_bg(function() {
  end <- Sys.time() + 600
  x <- 0
  while (Sys.time() < end) x <- x + sum(sqrt(seq_len(1e5)))
})
Sys.sleep(1)
environment_runs <- list(
  default = callr::r(latency_child, args = list(quick = quick, direct = TRUE),
                     libpath = .libPaths(),
                     env = c(callr::rcmd_safe_env(),
                             OPENBLAS_NUM_THREADS = NA_character_)),
  pinned = callr::r(latency_child, args = list(quick = quick, direct = TRUE),
                    libpath = .libPaths(),
                    env = c(callr::rcmd_safe_env(), OPENBLAS_NUM_THREADS = "1")))
invisible(busy$kill())
say("| model | default environment | OPENBLAS_NUM_THREADS=1 | ratio |")
say("|---|---|---|---|")
for (name in c("gasoline", "nir")) {
  key <- paste0(name, "_predict")
  a <- environment_runs$default[[key]]; b <- environment_runs$pinned[[key]]
  say("| %s predict(), 1 query | %.1f ms | %.1f ms | %.2f |", name, 1000 * a,
      1000 * b, a / b)
  key <- paste0(name, "_direct100")
  a <- environment_runs$default[[key]]; b <- environment_runs$pinned[[key]]
  say("| %s unpinned general routine, 100 queries | %.1f ms | %.1f ms | %.2f |",
      name, 1000 * a, 1000 * b, a / b)
}
say("")
say("(gasoline: n = 50, p = 401, k = 40; nir: n = %d, p = 700, k = 200;",
    if (quick) 500L else 2000L)
say("robust Fair models, 10 components; median of 30 calls.)")
say("")

# ---- 3. Multisession ------------------------------------------------------
n_big <- if (quick) 2000L else 20000L
m_big <- if (quick) 400L else 4000L
p_big <- if (quick) 100L else 200L
say("## predict() on two multisession workers (n = %d, m = %d, p = %d)",
    n_big, m_big, p_big)
say("")
big <- workload(n_big, m_big, p_big, seed = 99L)
fit <- korvane(big$x, big$y, ncomp = 10, n_neighbors = 200, robust = "fair",
               max_iter = 3)
vmhwm <- function(pid) {
  line <- grep("^VmHWM:", readLines(sprintf("/proc/%d/status", pid)),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
sequential_child <- function(fit, xq) {
  library(korvane)
  seconds <- system.time(pred <- predict(fit, xq, threads = 1,
                                         progress = FALSE))[["elapsed"]]
  line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  list(seconds = seconds, pred = pred,
       peak = as.numeric(gsub("[^0-9]", "", line)) / 1024)
}
sequential <- callr::r(sequential_child, args = list(fit = fit, xq = big$xq),
                       libpath = .libPaths())
cluster <- parallelly::makeClusterPSOCK(2, autoStop = TRUE, verbose = FALSE)
pids <- unlist(parallel::clusterCall(cluster, Sys.getpid))
future::plan(future::cluster, workers = cluster)
invisible(predict(fit, big$xq[1:32, ], progress = FALSE))  # load korvane there
parallel_seconds <- system.time(
  pred <- predict(fit, big$xq, progress = FALSE))[["elapsed"]]
peaks <- vapply(pids, vmhwm, 0)
future::plan(future::sequential)
parallel::stopCluster(cluster)
say("| run | seconds | queries per second | peak memory (VmHWM) |")
say("|---|---|---|---|")
say("| sequential, 1 thread | %.1f | %.0f | %.0f MiB |", sequential$seconds,
    m_big / sequential$seconds, sequential$peak)
say("| 2 multisession workers, 1 thread each | %.1f | %.0f | %s MiB per worker |",
    parallel_seconds, m_big / parallel_seconds,
    paste(sprintf("%.0f", peaks), collapse = " and "))
say("")
say("Speed-up: %.2f; the same predictions: %s. Training data: %.0f MiB.",
    sequential$seconds / parallel_seconds,
    identical(pred, sequential$pred),
    as.numeric(object.size(big$x)) / 2^20)
say("")
say("Load at the end: %s", load_now())

out <- "bench/out"
dir.create(out, showWarnings = FALSE)
writeLines(lines, file.path(out, "threads.md"))
