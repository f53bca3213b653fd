# Where korvane_tune()'s distance spaces cost their time, one run per
# process (outside the test run):
#
#   Rscript bench/tune-spaces.R run LIB N OUT.rds
#   Rscript bench/tune-spaces.R report OUT.md FILE.rds ...
#
# `run` times korvane_tune(x, y, threads = 1) with its defaults on
# simulate_spectra(N, p = 700, q = 1, n_bands = 5, noise = 0.002,
# seed = 2024) with the korvane installed in LIB, in CPU seconds of this
# process: the whole call, the folds' distance spaces (fold_coordinates(),
# the held-out rows' projections included) and the spaces of the models
# made on all rows (the chosen point's and the stack members'). `report`
# writes the medians of the runs per library and size. Run the BLAS on one
# thread (OPENBLAS_NUM_THREADS=1), as bench/run-script.sh does.

args <- commandArgs(TRUE)

cpu_now <- function() sum(proc.time()[c("user.self", "sys.self")])

# Wraps the namespace's functions `names` so that the CPU seconds spent in
# their outermost calls accumulate in the returned environment, under the
# group each name maps to; calls nested in another watched call count once,
# in the outer one's group.
watch <- function(ns, groups) {
  clock <- new.env()
  clock$depth <- 0L
  for (group in unique(groups)) clock[[group]] <- 0
  for (name in names(groups)) local({
    original <- get(name, ns)
    group <- groups[[name]]
    timed <- function(...) {
      if (clock$depth > 0L) return(original(...))
      clock$depth <- 1L
      start <- cpu_now()
      on.exit({
        clock[[group]] <- clock[[group]] + cpu_now() - start
        clock$depth <- 0L
      })
      original(...)
    }
    unlockBinding(name, ns)
    assign(name, timed, ns)
  })
  clock
}

run <- function(lib, n, out) {
  suppressPackageStartupMessages(library(korvane, lib.loc = lib))
  ns <- asNamespace("korvane")
  d <- simulate_spectra(n, p = 700, q = 1, n_bands = 5, noise = 0.002,
                        seed = 2024)
  # Every space fitted on all rows passes through build_distance_space()
  # or global_pca_space() outside the folds.
  clock <- watch(ns, c(fold_coordinates = "folds",
                       build_distance_space = "all_rows",
                       global_pca_space = "all_rows"))
  start <- cpu_now()
  tuned <- suppressWarnings(korvane_tune(d$x, d$y, threads = 1,
                                         progress = FALSE))
  total <- cpu_now() - start
  saveRDS(data.frame(lib = basename(normalizePath(lib)), n = n,
                     total = total, folds = clock$folds,
                     all_rows = clock$all_rows,
                     members = length(tuned$stack$members)), out)
}

report <- function(out, files) {
  runs <- do.call(rbind, lapply(files, readRDS))
  medians <- stats::aggregate(cbind(total, folds, all_rows) ~ lib + n,
                              data = runs, FUN = stats::median)
  counts <- stats::aggregate(total ~ lib + n, data = runs, FUN = length)
  medians$runs <- counts$total[match(paste(medians$lib, medians$n),
                                     paste(counts$lib, counts$n))]
  medians <- medians[order(medians$n, medians$lib), ]
  lines <- c("| library | rows | runs | tuning | fold spaces | all-rows spaces |",
             "|---|---|---|---|---|---|",
             sprintf("| %s | %s | %d | %.1f s | %.2f s | %.2f s |",
                     medians$lib, format(medians$n, big.mark = ","),
                     medians$runs, medians$total, medians$folds,
                     medians$all_rows))
  writeLines(lines, out)
  writeLines(lines)
}

switch(args[1],
  run = run(args[2], as.integer(args[3]), args[4]),
  report = report(args[2], args[-(1:2)]),
  stop("usage: tune-spaces.R run LIB N OUT.rds | report OUT.md FILE.rds ..."))
