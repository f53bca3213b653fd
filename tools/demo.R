# Demo: predict synthetic NIR-like spectra with similarity-weighted local PLS
# and compare the errors for a few component counts.
suppressPackageStartupMessages(library(korvane))

data <- simulate_spectra(n = 600, p = 150, q = 1, seed = 42)
test <- seq(5, 600, by = 5)
x_train <- data$x[-test, ]
y_train <- data$y[-test, , drop = FALSE]
x_query <- data$x[test, ]
y_query <- data$y[test, , drop = FALSE]

n_comp <- 8L
pred <- .Call(korvane:::`_korvane_korvane_predict_cpp`,
              x_train, y_train, x_query, x_train, x_query,
              n_comp, 1.0, 100L, 1e-12)

cat(sprintf("korvane demo: %d training spectra, %d queries, %d wavelengths\n",
            nrow(x_train), nrow(x_query), ncol(x_train)))
cat("local PLS, 100 nearest rows, kernel width 1\n\n")
shown <- c(1, 3, 5, 8)
first <- cbind(observed = y_query[1:6, 1], pred[1:6, 1, shown])
colnames(first) <- c("observed", paste0(shown, " comp"))
cat("Predictions for the first six queries:\n")
print(round(first, 4))

rmsep <- sqrt(colMeans((pred[, 1, ] - y_query[, 1])^2))
cat("\nRMSEP by number of components:\n")
print(round(setNames(rmsep, paste0(seq_len(n_comp), " comp")), 4))
