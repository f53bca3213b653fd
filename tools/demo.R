# Demo: local PLS against one global PLS model on the same train/test split,
# first on real NIR spectra of gasoline (octane number), then on synthetic
# spectra whose response is non-linear in the band intensities.
#
#   bash tools/demo.sh   (sets up a fresh machine first)
source("tools/options.R")
script_options()
suppressPackageStartupMessages(library(korvane))

# Global PLS on the training rows: test RMSEP at every count and the count
# that 10-fold cross-validation on the training rows picks.
global_pls <- function(x_train, y_train, x_test, y_test, ncomp) {
  train <- data.frame(y = y_train, x = I(x_train))
  set.seed(1)
  fit <- pls::plsr(y ~ x, data = train, ncomp = ncomp, method = "kernelpls",
                   validation = "CV", segments = 10)
  pred <- predict(fit, newdata = data.frame(x = I(x_test)), ncomp = 1:ncomp)
  cv <- drop(fit$validation$PRESS)
  list(rmsep = sqrt(colMeans((pred[, 1, ] - y_test)^2)), chosen = which.min(cv))
}

side_by_side <- function(local_fit, x_test, y_test, global, local_chosen) {
  local <- korvane_accuracy(predict(local_fit, x_test), y_test)$rmsep[1, ]
  table <- rbind(korvane = local, "global PLS" = global$rmsep)
  colnames(table) <- seq_along(global$rmsep)
  print(round(table, 3))
  cat(sprintf(paste("at the counts that cross-validation on the training rows",
                    "picks:
  korvane %.3f (%d comps), global PLS %.3f (%d comps)
"),
              local[local_chosen], local_chosen,
              global$rmsep[global$chosen], global$chosen))
}

ncomp <- 8
if (requireNamespace("pls", quietly = TRUE)) {
  data(gasoline, package = "pls")
  train <- 1:50
  cat("Gasoline NIR spectra (401 wavelengths): octane number of 10 test",
      "samples\nfrom 50 training samples; RMSEP by number of components\n\n")
  tuned <- korvane_tune(octane ~ NIR, data = gasoline[train, ], ncomp = ncomp,
                        n_neighbors = c(20, 30, 40), kernel_width = c(1, 2, Inf),
                        distance = "raw", folds = 10)
  best <- tuned$best
  cat(sprintf(paste("korvane_tune (10-fold CV on the training rows) chose",
                    "n_neighbors = %d, kernel_width = %s\n\n"),
              best$n_neighbors, format(best$kernel_width)))
  fit <- korvane(octane ~ NIR, data = gasoline[train, ], ncomp = ncomp,
                 n_neighbors = best$n_neighbors,
                 kernel_width = best$kernel_width, distance = "raw")
  side_by_side(fit, gasoline[-train, ], gasoline$octane[-train],
               global_pls(unclass(gasoline$NIR[train, ]), gasoline$octane[train],
                          unclass(gasoline$NIR[-train, ]),
                          gasoline$octane[-train], ncomp),
               best$ncomp)
  # The tuned model is calibrated from the tuning's own folds: intervals
  # and outlier flags come with it.
  calibrated <- tuned$model
  intervals <- predict(calibrated, gasoline[-train, ], interval = "prediction",
                       level = 0.9)
  local <- predict(calibrated, gasoline[-train, ], type = "local")
  observed <- gasoline$octane[-train]
  cat("\nHow far to trust each test prediction (", best$ncomp,
      " components): 90% prediction interval,\nT2 and SPE over their ",
      "calibrated limits (beyond at > 1) and SPE over its native limit:\n",
      sep = "")
  rel <- local$reliability
  shown <- cbind(observed = observed, intervals,
                 effective_neighbors = rel$effective_neighbors,
                 T2_ratio = rel$T2_ratio, SPE_ratio = rel$SPE_ratio,
                 SPE_native = rel$SPE / rel$SPE_limit)
  print(signif(shown, 4))
  cat(sprintf(paste("%d of %d observed values lie inside their 90%% intervals;",
                    "%d beyond a calibrated limit, %d beyond the native SPE limit\n"),
              sum(observed >= intervals[, "lwr"] & observed <= intervals[, "upr"]),
              length(observed), sum(rel$T2_beyond | rel$SPE_beyond, na.rm = TRUE),
              sum(rel$SPE > rel$SPE_limit, na.rm = TRUE)))
} else {
  cat("(the pls package is not installed: skipping the gasoline example)\n")
}

cat("\nSynthetic spectra, response non-linear in the bands: 480 training and",
    "120 test samples\n\n")
data <- simulate_spectra(n = 600, p = 150, q = 1, seed = 42)
test <- seq(5, 600, by = 5)
tuned <- korvane_tune(data$x[-test, ], data$y[-test, ], ncomp = ncomp,
                      n_neighbors = c(50, 100, 200), kernel_width = c(1, 2),
                      folds = 5)
fit <- korvane(data$x[-test, ], data$y[-test, ], ncomp = ncomp,
               n_neighbors = tuned$best$n_neighbors,
               kernel_width = tuned$best$kernel_width)
side_by_side(fit, data$x[test, ], data$y[test, ],
             global_pls(data$x[-test, ], data$y[-test, ],
                        data$x[test, ], data$y[test, ], ncomp),
             tuned$best$ncomp)
