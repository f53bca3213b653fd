# Runs the testthat suite against the installed package and ends with one
# line of counts, so that a run without tests is visible, then the five
# test files that took longest.
suppressPackageStartupMessages({
  library(testthat)
  library(korvane)
})
Sys.setenv(NOT_CRAN = "true")
results <- as.data.frame(test_dir("tests/testthat", reporter = "summary",
                                  stop_on_failure = FALSE,
                                  package = "korvane", load_package = "installed"))
failed <- sum(results$failed) + sum(results$error)
skipped <- sum(results$skipped)
passed <- sum(results$nb) - sum(results$failed) - skipped
cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, skipped))
# Where the run's time went, for whoever makes a file slower: the reporter's
# elapsed time per test, summed per file.
if (nrow(results) > 0) {
  per_file <- sort(tapply(results$real, results$file, sum), decreasing = TRUE)
  slowest <- head(per_file, 5)
  cat("\nSlowest test files\n")
  cat(sprintf("  %6.1f s  %s\n", slowest, names(slowest)), sep = "")
}
quit(status = if (failed > 0 || passed == 0) 1 else 0)
