# Slow references for averaging over component counts.


# Every query's averaged prediction written out: the similarity weights and
# the weighted PLS of helper-korvane.R on the query's weighted rows; the
# coefficients of each count from the prediction's linearity in the query
# (the prediction at the weighted predictor mean plus a unit step in each
# predictor, minus the prediction at the mean), the training residuals from
# those coefficients, and the weights 1 / (residual RMS x coefficient norm)
# normalised per response, the residual being the training rows' (weights
# "training") or the query's own predictor residual ("query"). Assumes every
# local model extracts every count.
reference_average <- function(x, y, xq, d, dq, k, kernel_width, range,
                              sparsity = 0, weights = "training",
                              modified = FALSE) {
  y <- as.matrix(y)
  q <- ncol(y); p <- ncol(x); m <- nrow(xq)
  counts <- seq.int(range[1], range[2])
  shape <- c(m, q, length(counts))
  out <- list(pred = array(NA_real_, shape), resid_size = array(NA_real_, shape),
              coef_norm = array(NA_real_, shape),
              weights = array(NA_real_, shape), average = matrix(NA_real_, m, q))
  for (i in seq_len(m)) {
    w <- reference_weights(euclidean_to(d, dq[i, ]), k, kernel_width)
    rows <- which(w > 0)
    w <- w[rows]
    xl <- x[rows, , drop = FALSE]; yl <- y[rows, , drop = FALSE]
    x_mean <- colSums(w * xl) / sum(w)
    predict_at <- function(query)
      reference_pls(xl, yl, w, query, range[2], sparsity,
                    modified = modified)$pred[, counts, drop = FALSE]
    query_resid <- reference_pls(xl, yl, w, xq[i, ], range[2], sparsity,
                                 modified = modified)$query_resid[counts]
    at_mean <- predict_at(x_mean)
    steps <- lapply(seq_len(p), function(j) {
      query <- x_mean
      query[j] <- query[j] + 1
      predict_at(query) - at_mean
    })
    pred <- predict_at(xq[i, ])
    for (s in seq_along(counts)) {
      b <- t(vapply(steps, function(step) step[, s], numeric(q)))
      b <- matrix(b, p, q)
      fitted <- sweep(sweep(xl, 2, x_mean) %*% b, 2, at_mean[, s], "+")
      resid <- yl - fitted
      out$pred[i, , s] <- pred[, s]
      out$resid_size[i, , s] <- sqrt(colSums(w * resid^2) / sum(w))
      out$coef_norm[i, , s] <- sqrt(colSums(b^2))
    }
    size <- if (weights == "query")
      array(rep(query_resid, each = q), c(1, q, length(counts)))
    else out$resid_size[i, , , drop = FALSE]
    raw <- 1 / (size * out$coef_norm[i, , , drop = FALSE])
    for (j in seq_len(q)) {
      out$weights[i, j, ] <- raw[1, j, ] / sum(raw[1, j, ])
      out$average[i, j] <- sum(out$weights[i, j, ] * out$pred[i, j, ])
    }
  }
  out
}
