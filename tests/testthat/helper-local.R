
# Smallest value whose cumulative weight reaches prob of the total weight.
reference_weighted_quantile <- function(values, weights, prob) {
  o <- order(values)
  reached <- which(cumsum(weights[o]) >= sum(weights) * prob * (1 - 1e-12))
  values[o][if (length(reached)) reached[1] else length(o)]
}

# Reliability columns 3-10 of an equally weighted model of `ncomp`
# components on the rows x, y, from pls::plsr's scores and loadings.
reference_reliability <- function(x, y, xq, ncomp, conf) {
  train <- data.frame(y = I(as.matrix(y)), x = I(x))
  fit <- pls::plsr(y ~ x, data = train, ncomp = ncomp, method = "oscorespls")
  h <- nrow(x)
  scores <- unclass(pls::scores(fit))[, seq_len(ncomp), drop = FALSE]
  x0 <- xq - colMeans(x)
  query_scores <- drop(x0 %*% fit$projection[, seq_len(ncomp), drop = FALSE])
  variances <- colSums(scores^2) / (h - 1)
  t2 <- rowSums(sweep(scores^2, 2, variances, "/"))
  t2_query <- sum(query_scores^2 / variances)
  loadings <- unclass(pls::loadings(fit))[, seq_len(ncomp), drop = FALSE]
  spe <- rowSums((sweep(x, 2, colMeans(x)) - scores %*% t(loadings))^2)
  spe_query <- sum((x0 - loadings %*% query_scores)^2)
  mu <- mean(spe)
  v <- mean((spe - mu)^2)
  ones <- rep(1, h)
  unname(c(t2_query,
    if (h > ncomp + 1)
      ncomp * (h^2 - 1) / (h * (h - ncomp)) * qf(conf, ncomp, h - ncomp) else NaN,
    spe_query,
    v / (2 * mu) * qchisq(conf, 2 * mu^2 / v),
    reference_weighted_quantile(t2, ones, conf),
    reference_weighted_quantile(spe, ones, conf),
    mean(t2 <= t2_query), mean(spe <= spe_query)))
}
