# korvane's modified PLS against resemble's (fit_pls(method = "mpls")) at
# equal weights: every training row a neighbour, kernel_width = Inf, raw
# distances, so that each query's local model is the one global model that
# resemble::model() fits. resemble is installed into bench/.lib only.
#
#   bash bench/mpls-check.sh
#
# Prints the largest absolute difference per data set and count range and
# exits with status 1 when one exceeds 1e-8 of the responses' spread.
source("tools/options.R")
script_options()
suppressPackageStartupMessages(library(korvane))
if (!requireNamespace("resemble", quietly = TRUE)) {
  cat("resemble is not installed in bench/.lib: nothing to compare\n")
  quit(status = 1)
}

compare <- function(name, x, y, xq, ncomp) {
  colnames(x) <- colnames(xq) <- paste0("v", seq_len(ncol(x)))
  theirs <- suppressMessages(resemble::model(
    Xr = x, Yr = y, verbose = FALSE,
    fit_method = resemble::fit_pls(ncomp = ncomp, method = "mpls"),
    control = resemble::model_control(validation_type = "none")))
  theirs <- predict(theirs, newdata = xq)
  ours <- predict(korvane(x, y, ncomp = ncomp, n_neighbors = nrow(x),
                          kernel_width = Inf, distance = "raw", tol = 0,
                          pls_method = "mpls"), xq)[, 1, ]
  gap <- max(abs(unname(ours) - unname(theirs)))
  relative <- gap / stats::sd(y)
  cat(sprintf("%-34s %2d comps  max |difference| %.3g (%.3g of sd(y))\n",
              name, ncomp, gap, relative))
  relative
}

set.seed(1)
spread <- exp(seq(-2, 3, length.out = 30))
x <- matrix(rnorm(80 * 30), 80) %*% diag(spread)
y <- x[, 5] * 0.3 + x[, 20] * 0.01 + rnorm(80, sd = 0.2)
xq <- matrix(rnorm(10 * 30), 10) %*% diag(spread)
data(gasoline, package = "pls")
gas <- unclass(gasoline$NIR)
sim <- simulate_spectra(n = 300, p = 150, seed = 4)
gaps <- c(
  compare("random, predictors of unequal spread", x, y, xq, 8),
  compare("gasoline, raw spectra (1:50 / 51:60)", gas[1:50, ],
          gasoline$octane[1:50], gas[51:60, ], 10),
  compare("simulated spectra (250 / 50)", sim$x[1:250, ], sim$y[1:250, 1],
          sim$x[251:300, ], 15))
quit(status = if (all(gaps < 1e-8)) 0 else 1)
