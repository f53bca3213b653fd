# Peak memory of each registered routine on a large problem.
#
# Usage (from the package root; bash tools/memory.sh builds the package
# first and passes its options on):
#   Rscript tools/memory/peak.R [--n=100000] [--p=500] [--m=1000] [--r=20]
#                               [--neighbors=1000] [--comp=10] [--threads=2]
#
# Each measurement runs in a fresh child R process, one after the other. The
# child builds the inputs, runs gc(), resets the kernel's peak-RSS mark
# (writing 5 to /proc/self/clear_refs), calls the routine once and reads
# VmHWM: the difference is the memory the call itself needed on top of its
# inputs. The "copy check" rows call the basic routine on a few queries with
# x_train as double and as integer: an integer matrix must be converted (a
# new n x p double matrix), a double one is read in place, so only the
# integer call's peak should grow by n * p * 8 bytes. tracemem() on the
# double inputs reports any duplication made by R itself.
# The "threads" rows call the threaded entry points on --threads threads:
# each thread keeps its own work buffers (a local set, a model, a group of
# distance cross-products; a block's storage in the basic routine), the
# training-side tables are shared, so the peak grows by about one thread's
# buffers per thread.
source("tools/options.R")
settings <- script_options(list(n = 1e5, p = 500, m = 1000, r = 20,
                                neighbors = 1000, comp = 10, threads = 2))
suppressPackageStartupMessages(library(callr))
lib <- korvane_library()

measure <- function(routine, s, x_type = "double", queries = s$m,
                    threads = 0L) {
  library(korvane)
  status <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024  # MiB
  }
  set.seed(1)
  n <- s$n; p <- s$p; m <- queries
  x <- matrix(rnorm(n * p), n, p)
  if (x_type == "integer") storage.mode(x) <- "integer"
  y <- matrix(rowSums(x[, 1:5]) + rnorm(n))
  xq <- matrix(rnorm(m * p), m, p)
  if (x_type == "integer") storage.mode(xq) <- "integer"
  d <- x[, seq_len(s$r), drop = FALSE] + 0
  dq <- xq[, seq_len(s$r), drop = FALSE] + 0
  copies <- character(0)
  if (x_type == "double") {
    traced <- c(x = tracemem(x), y = tracemem(y), d = tracemem(d))
  }
  call <- switch(routine,
    predict = function()
      korvane:::call_native("predict", list(x_train = x, y_train = y,
        x_query = xq, d_train = d, d_query = dq, n_comp = as.integer(s$comp),
        kernel_width = 1, n_neighbors = as.integer(s$neighbors), tol = 1e-12)),
    general = function()
      korvane:::call_native("general", list(x_train = x, y_train = y,
        x_query = xq, d_train = d, d_query = dq, comp_list = seq_len(s$comp),
        kernel_width = 1, n_neighbors = as.integer(s$neighbors), sparsity = 0,
        robust_method = 0L, fair_constant = 1.345,
        hampel_probs = c(0.95, 0.975, 0.999), max_iter = 10L,
        mean_center = TRUE, tol = 1e-12)),
    general_robust = function()
      korvane:::call_native("general", list(x_train = x, y_train = y,
        x_query = xq, d_train = d, d_query = dq, comp_list = seq_len(s$comp),
        kernel_width = 1, n_neighbors = as.integer(s$neighbors), sparsity = 0,
        robust_method = 2L, fair_constant = 1.345,
        hampel_probs = c(0.95, 0.975, 0.999), max_iter = 10L,
        mean_center = TRUE, tol = 1e-12)),
    local = function()
      korvane:::call_native("local", list(x_train = x, y_train = y,
        x_query = xq, d_train = d, d_query = dq, n_comp = as.integer(s$comp),
        kernel_width = 1, n_neighbors = as.integer(s$neighbors), sparsity = 0,
        robust_method = 0L, fair_constant = 1.345,
        hampel_probs = c(0.95, 0.975, 0.999), max_iter = 10L,
        mean_center = TRUE, tol = 1e-12, conf_level = 0.95)))
  if (threads > 0) call <- switch(routine,
    predict = function()
      korvane:::call_native("predict", list(x_train = x, y_train = y,
        x_query = xq, d_train = d, d_query = dq, n_comp = as.integer(s$comp),
        kernel_width = 1, n_neighbors = as.integer(s$neighbors), tol = 1e-12),
        threads = as.integer(threads)),
    general = function()
      korvane:::call_native("general", list(x_train = x, y_train = y,
        x_query = xq, d_train = d, d_query = dq, comp_list = seq_len(s$comp),
        kernel_width = 1, n_neighbors = as.integer(s$neighbors), sparsity = 0,
        robust_method = 0L, fair_constant = 1.345,
        hampel_probs = c(0.95, 0.975, 0.999), max_iter = 10L,
        mean_center = TRUE, tol = 1e-12),
        threads = as.integer(threads)),
    local = function()
      korvane:::call_native("local", list(x_train = x, y_train = y,
        x_query = xq, d_train = d, d_query = dq, n_comp = as.integer(s$comp),
        kernel_width = 1, n_neighbors = as.integer(s$neighbors), sparsity = 0,
        robust_method = 0L, fair_constant = 1.345,
        hampel_probs = c(0.95, 0.975, 0.999), max_iter = 10L,
        mean_center = TRUE, tol = 1e-12, conf_level = 0.95),
        threads = as.integer(threads)))
  input_mb <- (object.size(x) + object.size(y) + object.size(xq) +
                 object.size(d) + object.size(dq)) / 2^20
  invisible(gc(full = TRUE))
  writeLines("5", "/proc/self/clear_refs")
  before <- status("VmRSS")
  copies <- capture.output(elapsed <- system.time(result <- call())[["elapsed"]])
  peak <- status("VmHWM")
  list(routine = routine, threads = max(1L, threads), x_type = x_type,
       queries = m,
       inputs_mib = round(as.numeric(input_mb)),
       result_mib = round(as.numeric(object.size(result)) / 2^20, 1),
       peak_extra_mib = round(peak - before), seconds = round(elapsed, 1),
       r_copies = length(grep("tracemem", copies)))
}

run <- function(...) {
  callr::r(measure, args = list(...), libpath = c(lib, .libPaths()),
           env = c(callr::rcmd_safe_env(), OPENBLAS_NUM_THREADS = "1"))
}

cat(sprintf("n = %d, p = %d, m = %d, r = %d, n_neighbors = %d, components = %d\n",
            settings$n, settings$p, settings$m, settings$r, settings$neighbors,
            settings$comp))
rows <- list(run("predict", settings), run("general", settings),
             run("general_robust", settings), run("local", settings),
             run("predict", settings, "double", 16),
             run("predict", settings, "integer", 16),
             run("predict", settings, threads = settings$threads),
             run("general", settings, threads = settings$threads),
             run("local", settings, threads = settings$threads))
table <- do.call(rbind, lapply(rows, as.data.frame))
print(table, row.names = FALSE)

block <- with(settings, {
  v <- 2^24 / (2 * p * comp + 3 * n + p + 4 * p + r)
  if (v >= 256) 256 else if (v > 1) floor(v) else 1
})
transposes <- (settings$n * settings$p + settings$n) * 8 / 2^20
cat(sprintf(paste0("\nbasic routine: %d queries per block; its transposed copies of ",
                   "x_train and y_train take %.0f MiB, so the block storage and ",
                   "per-call vectors come to about %.0f MiB (2^24 doubles = 128 MiB)\n"),
            block, transposes, table$peak_extra_mib[1] - transposes))
copy <- table$peak_extra_mib[6] - table$peak_extra_mib[5]
cat(sprintf(paste0("copy check: an integer x_train costs %d MiB more at its peak than ",
                   "a double one (its double copy is %.0f MiB); R-level copies of the ",
                   "double inputs: %d\n"),
            copy, settings$n * settings$p * 8 / 2^20, table$r_copies[5]))
