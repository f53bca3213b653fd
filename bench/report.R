# Assembles the benchmark's child results into one Markdown table.
#   Rscript bench/report.R bench/out
args <- commandArgs(TRUE)
dir <- args[[1]]

fmt <- function(x, digits = 0) {
  ifelse(is.na(x), "n/a", formatC(x, format = "f", digits = digits, big.mark = ","))
}

files <- sort(list.files(dir, "^workloads-.*\\.rds$", full.names = TRUE))
runs <- lapply(files, readRDS)
order_key <- vapply(runs, function(r) r$label, "")
runs <- runs[order(!grepl("^openblas-1$", order_key), order_key)]

cat("# korvane speed benchmark\n\n")
cat("n = 2,000 training rows, m = 200 queries, p = r = 700, q = 1, A = 15,",
    "kernel_width = 1; kNN: n_neighbors = 200, all-rows: n_neighbors = n.",
    "Queries per second (qps) and, in brackets, the ratio to the fastest",
    "alternative of the same workload and configuration.",
    "All-rows alternatives are timed on the first 40 queries.\n\n")

if (length(runs)) {
  for (r in runs)
    cat(sprintf("- %s: %s, OPENBLAS_NUM_THREADS=%s (%s)\n", r$label,
                r$blas$name, r$blas$threads, r$blas$path))
  cat("\n")
  key <- paste(runs[[1]]$table$workload, runs[[1]]$table$routine, sep = "\r")
  header <- c("workload", "routine", vapply(runs, function(r) r$label, ""))
  lines <- list()
  for (kk in key) {
    parts <- strsplit(kk, "\r")[[1]]
    cells <- vapply(runs, function(r) {
      t <- r$table
      row <- t[t$workload == parts[1] & t$routine == parts[2], ]
      alt <- t$qps[t$workload == parts[1] & t$kind == "alternative"]
      best <- if (all(is.na(alt))) NA else max(alt, na.rm = TRUE)
      if (row$kind == "korvane")
        sprintf("%s (%sx)", fmt(row$qps), fmt(row$qps / best, 1))
      else fmt(row$qps, 1)
    }, "")
    lines[[length(lines) + 1]] <- c(parts, cells)
  }
  lines[[length(lines) + 1]] <- c("machine", "matrix multiply GFLOP/s",
    vapply(runs, function(r) fmt(r$matmul_gflops, 1), ""))
  lines[[length(lines) + 1]] <- c("all-rows", "basic GFLOP/s (share of matrix multiply)",
    vapply(runs, function(r) sprintf("%s (%s%%)", fmt(r$basic_gflops, 1),
                                     fmt(100 * r$basic_gflops / r$matmul_gflops)), ""))
  for (wl in c("kNN", "all-rows"))
    lines[[length(lines) + 1]] <- c(wl, "time of local / time of general plain",
      vapply(runs, function(r) {
        t <- r$table[r$table$workload == wl, ]
        fmt(t$qps[t$routine == "general plain"] / t$qps[t$routine == "local plain"], 2)
      }, ""))
  cat("|", paste(header, collapse = " | "), "|\n")
  cat("|", paste(rep("---", length(header)), collapse = " | "), "|\n")
  for (l in lines) cat("|", paste(l, collapse = " | "), "|\n")
  cat("\n")
}

scaling_files <- list.files(dir, "^scaling-.*\\.rds$", full.names = TRUE)
if (length(scaling_files)) {
  s <- do.call(rbind, lapply(scaling_files, readRDS))
  s <- s[order(s$routine, s$n, s$m), ]
  # The whole process's peak as /usr/bin/time saw it, when it ran.
  s$process_peak_mib <- vapply(seq_len(nrow(s)), function(i) {
    f <- file.path(dir, sprintf("time-%s-%d-%d.txt", s$routine[i], s$n[i], s$m[i]))
    if (!file.exists(f)) return(NA_real_)
    l <- grep("Maximum resident set size", readLines(f), value = TRUE)
    if (!length(l)) NA_real_ else as.numeric(sub(".*: *", "", l)) / 1024
  }, 0)
  cat("## Scaling (OpenBLAS, one thread, n_neighbors = 200)\n\n")
  cat("Time per query should stay flat in m and grow linearly in n.",
      "The basic routine's block state is designed to stay near 2^24 doubles",
      "(128 MiB); 'routine peak' is the resident memory the call added on top",
      "of its inputs (the kernel's high-water mark, reset before the call).\n\n")
  cat("| routine | n | m | seconds | ms per query | ms per query per 1,000 rows |",
      "inputs MiB | routine peak MiB | process peak MiB |\n")
  cat("|---|---|---|---|---|---|---|---|---|\n")
  for (i in seq_len(nrow(s)))
    cat(sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", s$routine[i],
                fmt(s$n[i]), fmt(s$m[i]), fmt(s$seconds[i], 2),
                fmt(1000 * s$seconds[i] / s$m[i], 2),
                fmt(1e6 * s$seconds[i] / s$m[i] / s$n[i], 3),
                fmt(s$input_mib[i]), fmt(s$routine_peak_mib[i]),
                fmt(s$process_peak_mib[i])))
}
