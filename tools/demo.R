# Demo: local PLS against one global PLS model on the same train/test split,
# first on real NIR spectra of gasoline (octane number), then on synthetic
# spectra whose response is non-linear in the band intensities.
suppressPackageStartupMessages(library(korvane))

global_pls_rmsep <- function(x_train, y_train, x_test, y_test, ncomp) {
  train <- data.frame(y = y_train, x = I(x_train))
  fit <- pls::plsr(y ~ x, data = train, ncomp = ncomp, method = "kernelpls")
  pred <- predict(fit, newdata = data.frame(x = I(x_test)), ncomp = 1:ncomp)
  sqrt(colMeans((pred[, 1, ] - y_test)^2))
}

side_by_side <- function(local_fit, x_test, y_test, global) {
  local <- korvane_accuracy(predict(local_fit, x_test), y_test)$rmsep[1, ]
  table <- rbind(korvane = local, "global PLS" = global)
  colnames(table) <- seq_along(global)
  print(round(table, 3))
  cat(sprintf("best: korvane %.3f (%d comps), global PLS %.3f (%d comps)\n",
              min(local), which.min(local), min(global), which.min(global)))
}

ncomp <- 8
if (requireNamespace("pls", quietly = TRUE)) {
  data(gasoline, package = "pls")
  train <- 1:50
  cat("Gasoline NIR spectra (401 wavelengths): octane number of 10 test",
      "samples\nfrom 50 training samples; RMSEP by number of components\n\n")
  fit <- korvane(octane ~ NIR, data = gasoline[train, ], ncomp = ncomp,
                 n_neighbors = 40, kernel_width = 2, distance = "raw")
  side_by_side(fit, gasoline[-train, ], gasoline$octane[-train],
               global_pls_rmsep(unclass(gasoline$NIR[train, ]),
                                gasoline$octane[train],
                                unclass(gasoline$NIR[-train, ]),
                                gasoline$octane[-train], ncomp))
  local <- predict(fit, gasoline[-train, ], type = "local", ncomp = 3)
  cat("\nHow far to trust each test prediction (local models with 3",
      "components):\n")
  shown <- cbind(observed = gasoline$octane[-train],
                 predicted = local$predictions[, 1],
                 local$reliability[, c("effective_neighbors", "T2", "T2_limit",
                                       "SPE", "SPE_limit")])
  print(signif(shown, 4))
} else {
  cat("(the pls package is not installed: skipping the gasoline example)\n")
}

cat("\nSynthetic spectra, response non-linear in the bands: 480 training and",
    "120 test samples\n\n")
data <- simulate_spectra(n = 600, p = 150, q = 1, seed = 42)
test <- seq(5, 600, by = 5)
fit <- korvane(data$x[-test, ], data$y[-test, ], ncomp = ncomp,
               n_neighbors = 100, kernel_width = 1)
side_by_side(fit, data$x[test, ], data$y[test, ],
             global_pls_rmsep(data$x[-test, ], data$y[-test, ],
                              data$x[test, ], data$y[test, ], ncomp))
