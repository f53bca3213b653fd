# The PCA space's component rule in the default grid: korvane_tune()'s
# defaults with pca_ncomp = NULL (the 99% variance rule, the default) and
# with pca_ncomp = "nn" (the nearest-neighbour agreement rule), then
# predict() of 500 held-out rows, on simulated libraries (p = 300; 3 to 6
# bands and noise 0.002 or 0.005 by seed), one tuning per process on one
# thread, up to --jobs at a time.
#
#   bash bench/pca-rule.sh [--sizes=1500,4000,10000] [--seeds=6] [--jobs=N]
#
# First run (2027-01-03, 15 cores, 12 jobs): over 18 libraries the
# nearest-neighbour rule's test RMSEP was worse on 8, better on 2 and the
# same on 8, and its tunings took 10 to 20% longer; the default keeps the
# variance rule (bench/README.md, "Accuracy against the alternatives").
source("tools/options.R")
opts <- script_options(list(sizes = "1500,4000,10000", seeds = 6L, jobs = 4L,
                            one = ""))

one_library <- function(n, seed, rule) {
  suppressPackageStartupMessages(library(korvane))
  d <- simulate_spectra(n = n + 500, p = 300, q = 1, n_bands = 3 + seed %% 4,
                        noise = c(0.002, 0.005)[1 + seed %% 2],
                        seed = 100 + seed)
  train <- seq_len(n)
  started <- proc.time()[["elapsed"]]
  tuned <- suppressWarnings(korvane_tune(
    d$x[train, ], d$y[train, 1], threads = 1, progress = FALSE,
    pca_ncomp = if (rule == "nn") "nn" else NULL))
  pred <- predict(tuned, d$x[-train, ])
  data.frame(n = n, seed = seed, rule = rule,
             rmsep = sqrt(mean((pred[, 1, dim(pred)[3]] - d$y[-train, 1])^2)),
             seconds = proc.time()[["elapsed"]] - started)
}

# A child process: one library and rule, its row on standard output.
if (nzchar(opts$one)) {
  job <- strsplit(opts$one, ",")[[1]]
  row <- one_library(as.integer(job[1]), as.integer(job[2]), job[3])
  utils::write.table(row, stdout(), sep = ",", row.names = FALSE,
                     col.names = FALSE, quote = FALSE)
  quit(save = "no")
}

sizes <- as.integer(strsplit(opts$sizes, ",")[[1]])
jobs <- expand.grid(rule = c("variance", "nn"), seed = seq_len(opts$seeds),
                    n = sizes, stringsAsFactors = FALSE)
rscript <- file.path(R.home("bin"), "Rscript")
rows <- parallel::mclapply(seq_len(nrow(jobs)), function(i) {
  out <- system2(rscript, c("--vanilla", "bench/pca-rule.R",
                            sprintf("--one=%d,%d,%s", jobs$n[i], jobs$seed[i],
                                    jobs$rule[i])),
                 stdout = TRUE, env = "OPENBLAS_NUM_THREADS=1")
  utils::read.csv(text = out, header = FALSE,
                  col.names = c("n", "seed", "rule", "rmsep", "seconds"))
}, mc.cores = opts$jobs, mc.preschedule = FALSE)
rows <- do.call(rbind, rows)
print(rows[order(rows$n, rows$seed, rows$rule), ], row.names = FALSE)
wide <- reshape(rows, idvar = c("n", "seed"), timevar = "rule",
                direction = "wide")
ratio <- wide$rmsep.nn / wide$rmsep.variance
cat(sprintf(paste("\nnearest-neighbour rule over variance rule: worse on %d,",
                  "better on %d, the same on %d of %d libraries; geometric",
                  "mean RMSEP ratio %.4f; time ratio %.2f\n"),
            sum(ratio > 1), sum(ratio < 1), sum(ratio == 1), length(ratio),
            exp(mean(log(ratio))),
            sum(wide$seconds.nn) / sum(wide$seconds.variance)))
