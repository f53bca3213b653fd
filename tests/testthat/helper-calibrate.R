# Slow references for calibrated intervals.

# Conformal intervals the slow way: brute-force nearest rows in `fit`'s
# distance space, the mean absolute residual (`residuals`, one per training
# row) of the model's n_neighbors nearest (other) rows, but at most a fifth
# of the rows and at least 10, times
# sqrt(1 + T2 / n_eff) from `reliability` (the training rows') and from the
# queries' own local results, floored at a twentieth of the training rows'
# median, and the conformal rank; centred on `fit_values`.
reference_conformal <- function(fit, residuals, reliability, x_query,
                                fit_values, level) {
  coords <- korvane:::training_coordinates(fit)
  query_coords <- korvane:::query_coordinates(fit$distance, x_query, NULL)
  r <- abs(residuals)
  n <- length(r)
  K <- min(fit$settings$n_neighbors, max(10, floor(n / 5)), n - 1)
  neighbour_mean <- function(point, exclude = 0) {
    d <- sqrt(colSums((t(coords) - point)^2))
    if (exclude > 0) d[exclude] <- Inf
    mean(r[order(d)[seq_len(K)]])
  }
  leverage <- function(rel) {
    f <- sqrt(1 + rel$T2 / rel$effective_neighbors)
    ifelse(is.finite(f), f, 1)
  }
  train_sigma <- vapply(seq_len(n), function(i)
    neighbour_mean(coords[i, ], exclude = i), numeric(1)) *
    leverage(reliability)
  floor <- 0.05 * median(train_sigma)
  train_sigma <- pmax(train_sigma, floor)
  q_hat <- sort(r / train_sigma)[ceiling(level * (n + 1))]
  query_rel <- predict(fit, x_query, type = "local")$reliability
  sigma <- pmax(apply(query_coords, 1, neighbour_mean) * leverage(query_rel),
                floor)
  cbind(fit = fit_values, lwr = fit_values - q_hat * sigma,
        upr = fit_values + q_hat * sigma)
}
