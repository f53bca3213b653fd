# Runs the testthat suite against the installed package and ends with one
# line of counts, so that a run without tests is visible.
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
quit(status = if (failed > 0 || passed == 0) 1 else 0)
