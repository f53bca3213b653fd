# One configuration of the benchmark (one BLAS, one thread count), run as a
# child process by bench/run.sh, which sets the BLAS through the loader path
# and the thread count through OPENBLAS_NUM_THREADS before R starts.
#
#   Rscript bench/bench.R workloads OUT.rds LABEL
#   Rscript bench/bench.R scaling   OUT.rds ROUTINE N M
#
# Libraries: korvane from $KORVANE_LIB (default .lib), the alternatives from
# bench/.lib when they were installed there.

args <- commandArgs(TRUE)
mode <- args[[1]]
out_file <- args[[2]]

korvane_lib <- Sys.getenv("KORVANE_LIB", ".lib")
.libPaths(c(korvane_lib, "bench/.lib", .libPaths()))
suppressPackageStartupMessages(library(korvane, lib.loc = korvane_lib))

p <- 700L
n_comp <- 15L
kernel_width <- 1
tol <- 1e-10
hampel_probs <- c(0.95, 0.975, 0.999)

# Training and query rows come from one seeded draw, so queries look like
# the library they are predicted from.
make_workload <- function(n, m, seed = 2024L) {
  d <- simulate_spectra(n = n + m, p = p, q = 1, n_bands = 5, noise = 0.002,
                        seed = seed)
  train <- seq_len(n)
  list(x = d$x[train, , drop = FALSE], y = d$y[train, , drop = FALSE],
       xq = d$x[-train, , drop = FALSE])
}

basic <- function(w, k) {
  korvane:::call_native("predict", list(x_train = w$x, y_train = w$y,
    x_query = w$xq, d_train = w$x, d_query = w$xq, n_comp = n_comp,
    kernel_width = kernel_width, n_neighbors = k, tol = tol))
}

general <- function(w, k, sparsity = 0, robust_method = 0L, max_iter = 5L) {
  korvane:::call_native("general", list(x_train = w$x, y_train = w$y,
    x_query = w$xq, d_train = w$x, d_query = w$xq, comp_list = n_comp,
    kernel_width = kernel_width, n_neighbors = k, sparsity = sparsity,
    robust_method = robust_method, fair_constant = 1.345,
    hampel_probs = hampel_probs, max_iter = max_iter, mean_center = TRUE,
    tol = tol))
}

local_routine <- function(w, k) {
  korvane:::call_native("local", list(x_train = w$x, y_train = w$y,
    x_query = w$xq, d_train = w$x, d_query = w$xq, n_comp = n_comp,
    kernel_width = kernel_width, n_neighbors = k, sparsity = 0,
    robust_method = 0L, fair_constant = 1.345, hampel_probs = hampel_probs,
    max_iter = 5L, mean_center = TRUE, tol = tol, conf_level = 0.95))
}

# What a user without this package would write: the k nearest rows by
# Euclidean distance, an unweighted PLS fit, predictions for 1..A components.
naive_loop <- function(w, k) {
  train_sumsq <- rowSums(w$x^2)
  pred <- matrix(NA_real_, nrow(w$xq), n_comp)
  for (i in seq_len(nrow(w$xq))) {
    d2 <- train_sumsq - 2 * drop(w$x %*% w$xq[i, ]) + sum(w$xq[i, ]^2)
    rows <- order(d2)[seq_len(k)]
    fit <- pls::plsr(y ~ x, ncomp = n_comp, method = "kernelpls",
                     data = data.frame(y = I(w$y[rows, , drop = FALSE]),
                                       x = I(w$x[rows, , drop = FALSE])))
    pred[i, ] <- predict(fit, newdata = data.frame(x = I(w$xq[i, , drop = FALSE])),
                         ncomp = seq_len(n_comp))
  }
  pred
}

alt_rchemo <- function(w, k) {
  fit <- rchemo::lwplsr(w$x, w$y, nlvdis = 0, diss = "eucl", h = kernel_width,
                        k = k, nlv = n_comp)
  predict(fit, w$xq)$pred
}

alt_resemble <- function(w, k) {
  threads <- as.integer(Sys.getenv("OPENBLAS_NUM_THREADS", "1"))
  wavelengths <- paste0("x", seq_len(ncol(w$x)))
  colnames(w$x) <- colnames(w$xq) <- wavelengths
  resemble::mbl(Xr = w$x, Yr = w$y[, 1], Xu = w$xq,
                neighbors = resemble::neighbors_k(k),
                diss_method = resemble::diss_euclidean(center = FALSE),
                diss_usage = "none",
                fit_method = resemble::fit_pls(ncomp = n_comp),
                control = resemble::mbl_control(validation_type = "none",
                                                allow_parallel = FALSE,
                                                blas_threads = threads),
                verbose = FALSE)
}

# Median elapsed seconds of up to three runs; one run when it is slow.
time_call <- function(f) {
  times <- numeric(0)
  repeat {
    gc(FALSE)
    times <- c(times, system.time(f())[["elapsed"]])
    if (length(times) >= 3 || sum(times) > 8) break
  }
  median(times)
}

# Double-precision matrix-multiply rate on the basic routine's block shape:
# an n x p matrix against an n x c one, as in its X'W and X'F products.
matmul_gflops <- function(n, p, c) {
  a <- matrix(rnorm(n * p), n, p)
  b <- matrix(rnorm(n * c), n, c)
  reps <- 1L
  repeat {
    t <- system.time(for (i in seq_len(reps)) crossprod(a, b))[["elapsed"]]
    if (t > 1) break
    reps <- reps * 2L
  }
  best <- Inf
  for (trial in 1:3) {
    t <- system.time(for (i in seq_len(reps)) crossprod(a, b))[["elapsed"]]
    best <- min(best, t)
  }
  reps * 2 * n * p * c / best / 1e9
}

blas_description <- function() {
  blas <- extSoftVersion()[["BLAS"]]
  if (!nzchar(blas)) blas <- sessionInfo()$BLAS
  name <- if (grepl("openblas", blas, ignore.case = TRUE)) "OpenBLAS" else
    if (grepl("/blas/", blas)) "reference BLAS" else basename(blas)
  list(name = name, path = blas,
       threads = Sys.getenv("OPENBLAS_NUM_THREADS", "unset"))
}

run_workloads <- function(label) {
  blas <- blas_description()
  wanted <- if (grepl("^reference", label)) "reference BLAS" else
    if (grepl("^openblas", label)) "OpenBLAS" else blas$name
  if (blas$name != wanted)
    stop(label, " asked for ", wanted, " but R loaded ", blas$path)
  n <- 2000L
  m <- 200L
  w <- make_workload(n, m)
  have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
  rows <- list()
  add <- function(workload, routine, kind, seconds, queries) {
    message(sprintf("  %-28s %8.1f qps", routine, queries / seconds))
    rows[[length(rows) + 1L]] <<- data.frame(
      workload = workload, routine = routine, kind = kind,
      qps = if (is.na(seconds)) NA_real_ else queries / seconds,
      stringsAsFactors = FALSE)
  }
  for (workload in c("kNN", "all-rows")) {
    k <- if (workload == "kNN") 200L else n
    message(label, ": ", workload)
    add(workload, "basic", "korvane", time_call(function() basic(w, k)), m)
    add(workload, "general plain", "korvane",
        time_call(function() general(w, k)), m)
    add(workload, "general sparsity 0.3", "korvane",
        time_call(function() general(w, k, sparsity = 0.3)), m)
    add(workload, "general robust Fair", "korvane",
        time_call(function() general(w, k, robust_method = 1L)), m)
    add(workload, "general robust Hampel", "korvane",
        time_call(function() general(w, k, robust_method = 2L)), m)
    add(workload, "local plain", "korvane",
        time_call(function() local_routine(w, k)), m)

    # The alternatives fit unweighted or weighted PLS on k rows per query in
    # R; with every row in play they are timed on the first 40 queries.
    m_alt <- if (workload == "kNN") m else 40L
    wa <- w
    wa$xq <- w$xq[seq_len(m_alt), , drop = FALSE]
    add(workload, "naive R loop (pls::plsr)", "alternative",
        if (have("pls")) time_call(function() naive_loop(wa, k)) else NA, m_alt)
    add(workload, "rchemo::lwplsr", "alternative",
        if (have("rchemo")) time_call(function() alt_rchemo(wa, k)) else NA,
        m_alt)
    add(workload, "resemble::mbl", "alternative",
        if (have("resemble")) time_call(function() alt_resemble(wa, k)) else NA,
        m_alt)
  }
  table <- do.call(rbind, rows)
  rate <- matmul_gflops(n, p, m)
  # Block products per query of the basic routine: distances (r), weighted
  # means (1), cross-covariances (q) and two products per component (2A).
  basic_flop <- 2 * n * (p + p * (1 + 1 + 2 * n_comp))
  basic_qps <- table$qps[table$workload == "all-rows" & table$routine == "basic"]
  saveRDS(list(label = label, blas = blas, table = table,
               matmul_gflops = rate, basic_gflops = basic_qps * basic_flop / 1e9,
               korvane_lib = korvane_lib),
          out_file)
}

# One routine at one size; the parent runs this under /usr/bin/time -v.
# The kernel's high-water mark is reset after the data are made, so the
# reported peak is what the routine itself adds on top of its inputs.
run_scaling <- function(routine, n, m) {
  w <- make_workload(n, m, seed = 11L)
  gc(FALSE)
  status <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
                 value = TRUE)
    as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) / 1024
  }
  reset <- tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(e) FALSE)
  before <- status("VmRSS")
  seconds <- system.time(
    if (routine == "basic") basic(w, 200L) else general(w, 200L)
  )[["elapsed"]]
  peak <- status("VmHWM")
  saveRDS(data.frame(routine = routine, n = n, m = m, seconds = seconds,
                     input_mib = as.numeric(object.size(w$x) + object.size(w$y) +
                                            object.size(w$xq)) / 2^20,
                     rss_before_mib = before,
                     routine_peak_mib = if (reset) peak - before else NA_real_),
          out_file)
}

if (mode == "workloads") {
  run_workloads(args[[3]])
} else if (mode == "scaling") {
  run_scaling(args[[3]], as.integer(args[[4]]), as.integer(args[[5]]))
} else {
  stop("unknown mode: ", mode)
}
