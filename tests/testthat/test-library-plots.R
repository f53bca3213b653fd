# The library charts of a model: training rows (and queries) in the global
# PCA, against prcomp() and the statistics computed the slow way.

test_that("the score chart shows prcomp's first two scores of the training rows and queries", {
  d <- simulate_spectra(n = 120, p = 50, seed = 51)
  rownames(d$x) <- paste0("s", 1:120)
  cases <- list(list(name = "pca space", args = list()),
                list(name = "scaled, raw space",
                     args = list(distance = "raw", scale = TRUE)))
  pdf(NULL)
  on.exit(dev.off())
  for (case in cases) {
    fit <- do.call(korvane, c(list(d$x[1:100, ], d$y[1:100, ]), case$args))
    drawn <- plot(fit, which = "scores", newdata = d$x[101:120, ])$scores
    scaled <- isTRUE(case$args$scale)
    pca <- prcomp(d$x[1:100, ], scale. = scaled)
    queries <- scale(d$x[101:120, ], pca$center, pca$scale) %*% pca$rotation
    expected <- rbind(pca$x[, 1:2], queries[, 1:2])
    # Components are defined up to their sign.
    signs <- sign(colSums(expected[1:100, ] * as.matrix(drawn[1:100, c("PC1", "PC2")])))
    expect_equal(as.matrix(drawn[, c("PC1", "PC2")]),
                 sweep(expected, 2, signs, "*"), ignore_attr = TRUE,
                 tolerance = 1e-8, label = case$name)
    expect_identical(drawn$set, rep(c("training", "query"), c(100, 20)))
    expect_identical(drawn$name, rownames(d$x))
    expect_identical(drawn$row, c(1:100, 1:20))
  }
})

test_that("the distance chart's T2 and Q are those of the global PCA, with their limits", {
  d <- simulate_spectra(n = 90, p = 30, seed = 52)
  pdf(NULL)
  on.exit(dev.off())
  cases <- list(list(name = "pca space of 4 components",
                     args = list(pca_ncomp = 4), ncomp = 4L),
                list(name = "raw space: 99% of the variance",
                     args = list(distance = "raw"), ncomp = NULL))
  for (case in cases) {
    fit <- do.call(korvane, c(list(d$x[1:80, ], d$y[1:80, ]), case$args))
    drawn <- plot(fit, which = "distances", newdata = d$x[81:90, ],
                  conf_level = 0.9)$distances
    a <- attr(drawn, "ncomp")
    x <- d$x[1:80, ]
    center <- colMeans(x)
    # Eigen-decomposition of the covariance matrix, row by row.
    decomposition <- eigen(cov(x), symmetric = TRUE)
    lambda <- decomposition$values
    if (is.null(case$ncomp)) {
      expect_identical(a, which(cumsum(lambda) / sum(lambda) >= 0.99)[1])
    } else {
      expect_identical(a, case$ncomp)
    }
    loadings <- decomposition$vectors[, seq_len(a), drop = FALSE]
    rows <- rbind(x, d$x[81:90, ])
    t2 <- q <- numeric(nrow(rows))
    for (i in seq_len(nrow(rows))) {
      centred <- rows[i, ] - center
      scores <- drop(crossprod(loadings, centred))
      t2[i] <- sum(scores^2 / lambda[seq_len(a)])
      q[i] <- sum((centred - loadings %*% scores)^2)
    }
    expect_equal(drawn$T2, t2, tolerance = 1e-8, label = case$name)
    expect_equal(drawn$Q, q, tolerance = 1e-6, label = case$name)
    n <- 80
    expect_equal(drawn$T2_limit[1], a * (n - 1) / (n - a) * qf(0.9, a, n - a))
    rest <- lambda[-seq_len(a)]
    theta <- c(sum(rest), sum(rest^2), sum(rest^3))
    h0 <- 1 - 2 * theta[1] * theta[3] / (3 * theta[2]^2)
    jackson <- theta[1] * (qnorm(0.9) * sqrt(2 * theta[2] * h0^2) / theta[1] +
                             1 + theta[2] * h0 * (h0 - 1) / theta[1]^2)^(1 / h0)
    expect_equal(drawn$Q_limit[1], jackson, tolerance = 1e-8)
    expect_identical(attr(drawn, "Q_limit_method"), "Jackson-Mudholkar")
    expect_identical(drawn$beyond,
                     drawn$T2 > drawn$T2_limit | drawn$Q > drawn$Q_limit)
    # At 0.9, roughly a tenth of the training rows lie beyond each limit.
    expect_lt(mean(drawn$T2[1:80] > drawn$T2_limit[1]), 0.25)
    expect_lt(mean(drawn$Q[1:80] > drawn$Q_limit[1]), 0.25)
  }
  both <- plot(fit, which = c("scores", "distances"))
  expect_identical(names(both), c("scores", "distances"))
})

test_that("the library charts' legends sit where no point is, and the distance chart has one", {
  d <- simulate_spectra(n = 120, p = 40, seed = 53)
  fit <- korvane(d$x[1:100, ], d$y[1:100, ], ncomp = 4, n_neighbors = 40)
  png(tempfile(fileext = ".png"), width = 900, height = 700)
  on.exit(dev.off())
  for (queries in list(NULL, d$x[101:120, ])) {
    drawn <- plot(fit, newdata = queries)
    for (chart in names(drawn)) {
      legend <- attr(drawn[[chart]], "legend")
      xy <- if (chart == "scores") drawn[[chart]][c("PC1", "PC2")]
            else drawn[[chart]][c("T2", "Q")]
      box <- legend$box
      inside <- xy[[1]] >= box[1] & xy[[1]] <= box[2] &
        xy[[2]] >= box[3] & xy[[2]] <= box[4]
      expect_identical(legend$covered, 0L, label = chart)
      expect_false(any(inside), label = chart)
    }
  }
})
