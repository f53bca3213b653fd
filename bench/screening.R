# Screening benchmark: the default grid of korvane_tune() screened in two
# stages (the default, screen = c(100, 300), and a first stage of 50
# rows), in one stage of 300 rows and not at all (screen = Inf), on
# simulated libraries
# large enough to be screened, each split two thirds training, one third
# test. Reports each library's test RMSEP and tuning time per variant, and
# over all libraries the geometric mean of each variant's RMSEP ratio to
# full validation. Writes bench/out/screening.md. Not part of the test run.
#
#   bash bench/screening.sh [--libraries=N]   (default 8)
suppressPackageStartupMessages(library(korvane))
args <- commandArgs(trailingOnly = TRUE)
n_libraries <- 8L
for (a in args) if (startsWith(a, "--libraries="))
  n_libraries <- as.integer(sub("--libraries=", "", a))

variants <- list(two_stages = c(100, 300), two_stages_50 = c(50, 300),
                 one_stage = 300, full = Inf)

# Libraries that differ in size, number of bands, noise and (every other
# one) a response that bends with the first band, so that the points the
# screening keeps are not always the same.
library_data <- function(i) {
  n <- c(1800, 3000, 2200)[1 + i %% 3]
  d <- simulate_spectra(n = n, p = 200, n_bands = 3 + i %% 4,
                        noise = c(0.002, 0.005)[1 + i %% 2], seed = 500 + i)
  y <- d$y[, 1]
  if (i %% 2 == 0) y <- y + 0.5 * sign(y) * y^2
  set.seed(900 + i)
  test <- sample.int(n, n %/% 3)
  list(x_train = d$x[-test, ], y_train = y[-test], x_test = d$x[test, ],
       y_test = y[test], n = n)
}

rows <- list()
for (i in seq_len(n_libraries)) {
  d <- library_data(i)
  for (name in names(variants)) {
    seconds <- system.time(tuned <- suppressWarnings(korvane_tune(
      d$x_train, d$y_train, screen = variants[[name]], progress = FALSE,
      threads = 1)))[["elapsed"]]
    # The stack's combination, or (where the stack fell back to the chosen
    # point) the chosen count, the last of those predict() returns.
    pred <- predict(tuned, d$x_test)
    rmsep <- sqrt(mean((pred[, 1, dim(pred)[3]] - d$y_test)^2))
    rows[[length(rows) + 1]] <- data.frame(
      library = i, n = d$n, variant = name, rmsep = rmsep,
      seconds = round(seconds, 1), fits = tuned$cost$fits)
    message(sprintf("library %d (n = %d) %-10s RMSEP %.5g  %5.1f s  %d fits",
                    i, d$n, name, rmsep, seconds, tuned$cost$fits))
  }
}
results <- do.call(rbind, rows)
wide <- reshape(results[c("library", "n", "variant", "rmsep", "seconds")],
                idvar = c("library", "n"), timevar = "variant",
                direction = "wide")
ratio <- function(v) exp(mean(log(wide[[paste0("rmsep.", v)]] /
                                    wide$rmsep.full)))
summary_lines <- vapply(names(variants), function(v)
  sprintf("| %s | %s | %.4f | %.1f |", v,
          paste(variants[[v]], collapse = ", "), ratio(v),
          mean(wide[[paste0("seconds.", v)]])), "")
dir.create("bench/out", showWarnings = FALSE)
out <- c("# Screening: two stages, one stage, none", "",
         sprintf(paste("%d simulated libraries, `korvane_tune()` defaults but",
                       "`screen`, one thread; %s."),
                 n_libraries, format(Sys.time(), "%Y-%m-%d")), "",
         "| variant | screen | RMSEP / full validation (geometric mean) | mean seconds |",
         "|---|---|---|---|", summary_lines, "", "```",
         capture.output(print(wide, row.names = FALSE)), "```")
writeLines(out, "bench/out/screening.md")
cat(out, sep = "\n")
