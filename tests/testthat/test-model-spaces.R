# Predictor scaling, the PLS, correlation and cosine distance spaces, the
# nearest-neighbour agreement rule for the number of space components, and
# the GH extrapolation score.

spaces_data <- simulate_spectra(n = 90, p = 24, q = 2, seed = 31)
# Columns on very different scales, so that scaling changes the answer.
spaces_x <- sweep(spaces_data$x, 2, 10^seq(-2, 2, length.out = 24), "*")
s_train <- 1:70
sx <- spaces_x[s_train, ]
sy <- spaces_data$y[s_train, ]
sxq <- spaces_x[-s_train, ]

# Principal component or PLS scores the slow way: unit variance, compared
# up to the sign of each column.
align_signs <- function(a, b) sweep(a, 2, sign(colSums(a * b)), "*")

# Nearest-neighbour agreement the slow way: for every count, the full
# distance matrix of the first `count` unit-variance score columns, each
# row's nearest other row (first on ties), and the mean absolute difference
# of the standardised responses.
slow_nn_agreement <- function(scores, y) {
  y <- as.matrix(y)
  y <- sweep(y, 2, apply(y, 2, sd), "/")
  vapply(seq_len(ncol(scores)), function(count) {
    d <- as.matrix(dist(scores[, seq_len(count), drop = FALSE]))
    diag(d) <- Inf
    nearest <- apply(d, 1, which.min)
    mean(abs(y - y[nearest, , drop = FALSE]))
  }, numeric(1))
}

test_that("scale = TRUE predicts like a model fitted on pre-scaled predictors", {
  sds <- apply(sx, 2, sd)
  prescaled <- sweep(sx, 2, sds, "/")
  prescaled_q <- sweep(sxq, 2, sds, "/")
  cases <- list(
    list(name = "pca, basic routine", args = list()),
    list(name = "raw, basic routine", args = list(distance = "raw")),
    list(name = "pls space, robust", args = list(distance = "pls",
                                                 pls_ncomp = 3,
                                                 robust = "fair")),
    list(name = "correlation, sparse", args = list(distance = "correlation",
                                                   sparsity = 0.2)),
    list(name = "cosine, nn-chosen pca", args = list(distance = "cosine")),
    list(name = "pca nn rule", args = list(pca_ncomp = "nn")))
  for (case in cases) {
    common <- c(list(ncomp = 5, n_neighbors = 35, kernel_width = 1),
                case$args)
    scaled <- do.call(korvane, c(list(sx, sy, scale = TRUE), common))
    plain <- do.call(korvane, c(list(prescaled, sy), common))
    expect_identical(scaled$scaling, sds, label = case$name)
    expect_equal(predict(scaled, sxq), predict(plain, prescaled_q),
                 tolerance = 1e-12, label = case$name)
    local <- predict(scaled, sxq, type = "local", ncomp = 4)
    local_plain <- predict(plain, prescaled_q, type = "local", ncomp = 4)
    expect_equal(local$predictions, local_plain$predictions,
                 tolerance = 1e-12, label = case$name)
    expect_equal(local$reliability, local_plain$reliability,
                 tolerance = 1e-12, label = case$name)
    # Coefficients of the scaled predictors, divided by their scale.
    expect_equal(local$coefficients,
                 sweep(local_plain$coefficients, 2, sds, "/"),
                 tolerance = 1e-12, label = case$name)
  }
  # A scaled model differs from an unscaled one here.
  expect_gt(max(abs(predict(korvane(sx, sy, ncomp = 5, n_neighbors = 35,
                                    scale = TRUE), sxq) -
                    predict(korvane(sx, sy, ncomp = 5, n_neighbors = 35),
                            sxq))), 1e-3)
})

test_that("scaled coefficients apply to the predictors as given", {
  # Equal weights on all rows: every query shares one global model, so the
  # coefficients (on the raw scale) turn predictor differences into
  # prediction differences, and they equal those of pls::plsr(scale = TRUE).
  fit <- korvane(sx, sy[, 1], ncomp = 4, n_neighbors = 70, kernel_width = Inf,
                 distance = "raw", scale = TRUE)
  local <- predict(fit, sxq, type = "local", ncomp = 4)
  b <- local$coefficients[1, , 1]
  for (i in 2:nrow(sxq))
    expect_equal(unname(local$coefficients[i, , 1]), unname(b),
                 tolerance = 1e-8)
  differences <- sweep(sxq, 2, sxq[1, ])
  expect_equal(unname(local$predictions[, 1] - local$predictions[1, 1]),
               unname(drop(differences %*% b)), tolerance = 1e-10)
  skip_if_not_installed("pls")
  reference <- pls::plsr(y ~ x, ncomp = 4, scale = TRUE,
                         data = data.frame(y = sy[, 1], x = I(sx)))
  # pls keeps its coefficients on the scaled predictors' scale.
  expect_equal(unname(b),
               unname(coef(reference, ncomp = 4)[, 1, 1] / reference$scale),
               tolerance = 1e-8)
  expect_equal(unname(local$predictions[, 1]),
               unname(predict(reference, data.frame(x = I(sxq)),
                              ncomp = 4)[, 1, 1]), tolerance = 1e-8)
})

test_that("a constant predictor column is left unscaled", {
  constant <- cbind(sx, 5)
  fit <- korvane(constant, sy, ncomp = 4, n_neighbors = 30, scale = TRUE,
                 distance = "raw")
  expect_identical(fit$scaling[25], 1)
  prescaled <- sweep(constant, 2, c(apply(sx, 2, sd), 1), "/")
  plain <- korvane(prescaled, sy, ncomp = 4, n_neighbors = 30,
                   distance = "raw")
  queries <- cbind(sxq, 5)
  expect_equal(predict(fit, queries),
               predict(plain, sweep(queries, 2, c(apply(sx, 2, sd), 1), "/")),
               tolerance = 1e-12)
})

test_that("the PLS space holds unit-variance scores of a global PLS model", {
  reference_scores <- function(x, y, ncomp) {
    # The slow way: NIPALS on centred data with explicit deflation of the
    # training rows and of the queries alike.
    x_mean <- colMeans(x)
    xr <- sweep(x, 2, x_mean)
    yr <- scale(as.matrix(y), scale = FALSE)
    scores <- matrix(0, nrow(x), ncomp)
    for (a in seq_len(ncomp)) {
      cross <- crossprod(xr, yr)
      w <- if (ncol(yr) == 1) cross[, 1] else
        cross %*% eigen(crossprod(cross))$vectors[, 1]
      w <- w / sqrt(sum(w^2))
      t <- drop(xr %*% w)
      p <- drop(crossprod(xr, t)) / sum(t^2)
      xr <- xr - t %o% p
      yr <- yr - t %o% (drop(crossprod(yr, t)) / sum(t^2))
      scores[, a] <- t
    }
    scores
  }
  for (q in 1:2) {
    y <- sy[, seq_len(q), drop = FALSE]
    fit <- korvane(sx, y, ncomp = 4, n_neighbors = 30, distance = "pls",
                   pls_ncomp = 4)
    expect_identical(fit$distance$ncomp, 4L)
    slow_train <- reference_scores(sx, y, 4)
    sds <- apply(slow_train, 2, sd)
    expected <- sweep(slow_train, 2, sds, "/")
    coords <- fit$distance$train
    expect_equal(align_signs(coords, expected), expected, tolerance = 1e-8,
                 label = paste(q, "responses"))
    expect_equal(apply(coords, 2, sd), rep(1, 4), tolerance = 1e-12)
    if (requireNamespace("pls", quietly = TRUE)) {
      reference <- pls::plsr(y ~ x, ncomp = 4, method = "oscorespls",
                             data = data.frame(y = I(y), x = I(sx)))
      train_scores <- unclass(pls::scores(reference))[, 1:4]
      query_scores <- predict(reference, data.frame(x = I(sxq)),
                              type = "scores")
      scaled_train <- sweep(train_scores, 2, apply(train_scores, 2, sd), "/")
      scaled_query <- sweep(query_scores, 2, apply(train_scores, 2, sd), "/")
      signs <- sign(colSums(coords * scaled_train))
      expect_equal(sweep(coords, 2, signs, "*"), unname(scaled_train),
                   tolerance = 1e-8, ignore_attr = TRUE)
      expect_equal(sweep(korvane:::query_coordinates(fit$distance, sxq, NULL),
                         2, signs, "*"),
                   unname(scaled_query), tolerance = 1e-8, ignore_attr = TRUE)
    }
  }
})

test_that("correlation and cosine spaces order neighbours by 1 - r and 1 - cos", {
  # Spectra with offsets, so that centring each row matters.
  offsets <- sweep(sx, 1, seq(-3, 3, length.out = nrow(sx)), "+")
  queries <- sweep(sxq, 1, seq(2, -2, length.out = nrow(sxq)), "+")
  cosine <- function(a, b) drop(a %*% t(b)) /
    outer(sqrt(rowSums(a^2)), sqrt(rowSums(b^2)))
  dissimilarity <- list(
    correlation = 1 - cor(t(queries), t(offsets)),
    cosine = 1 - cosine(queries, offsets))
  k <- 12
  for (type in names(dissimilarity)) {
    fit <- korvane(offsets, sy[, 1], ncomp = 3, n_neighbors = k,
                   kernel_width = Inf, distance = type)
    coords <- korvane:::query_coordinates(fit$distance, queries, NULL)
    squared <- as.matrix(dist(rbind(coords, fit$distance$train)))[
      seq_len(nrow(queries)), nrow(queries) + seq_len(nrow(offsets))]
    expect_equal(unname(squared^2), unname(2 * dissimilarity[[type]]),
                 tolerance = 1e-10, label = type)
    local <- predict(fit, queries, type = "local", ncomp = 3)
    expect_equal(local$reliability$nearest_distance,
                 sqrt(2 * apply(dissimilarity[[type]], 1, min)),
                 tolerance = 1e-7, label = type)
    for (i in seq_len(nrow(queries))) {
      nearest <- order(dissimilarity[[type]][i, ])[seq_len(k)]
      w <- numeric(nrow(offsets))
      w[nearest] <- 1
      expected <- reference_pls(offsets, sy[, 1], w, queries[i, ], 3)$pred
      expect_equal(unname(local$predictions[i, 1]), expected[1, 3],
                   tolerance = 1e-8, label = paste(type, "query", i))
    }
  }
})

test_that("a query without a direction in a correlation or cosine space is an NA row", {
  # Each bad row is undefined on the model's own predictor scale: with
  # scale = TRUE a row that varies as given can be flat once scaled, and a
  # flat row as given varies once scaled.
  scaled <- korvane:::predictor_scaling(sx)
  cases <- list(
    list(name = "correlation, flat row", distance = "correlation",
         scale = FALSE, bad = rep(3, ncol(sx)), undefined = TRUE),
    list(name = "cosine, zero row", distance = "cosine", scale = FALSE,
         bad = numeric(ncol(sx)), undefined = TRUE),
    list(name = "correlation, flat once scaled", distance = "correlation",
         scale = TRUE, bad = 2 * scaled, undefined = TRUE),
    list(name = "correlation, flat as given but scaled",
         distance = "correlation", scale = TRUE, bad = rep(3, ncol(sx)),
         undefined = FALSE))
  for (case in cases) {
    fit <- korvane(sx, sy, ncomp = 3, n_neighbors = 20,
                   distance = case$distance, scale = case$scale)
    fit <- korvane_calibrate(fit, folds = 4)
    queries <- rbind(sxq[1, ], case$bad, sxq[2:4, ])
    alone <- predict(fit, queries[-2, ])
    if (!case$undefined) {
      expect_no_warning(pred <- predict(fit, queries))
      expect_false(anyNA(pred), label = case$name)
      next
    }
    # The same NA row whatever na.action: it has no missing value.
    for (action in list(na.pass, na.omit, na.fail)) {
      expect_warning(pred <- predict(fit, queries, na.action = action),
                     "`newdata` row 2 .*predictions are NA",
                     class = "korvane_undefined_query")
      expect_identical(dim(pred), c(5L, 2L, 3L))
      expect_true(all(is.na(pred[2, , ])), label = case$name)
      expect_equal(pred[-2, , ], alone, label = case$name)
      expect_null(attr(pred, "na.action"))
    }
    expect_warning(intervals <- predict(fit, queries, interval = "prediction"),
                   class = "korvane_undefined_query")
    expect_true(all(is.na(intervals[[1]][2, ])))
    expect_equal(intervals[[1]][-2, ],
                 predict(fit, queries[-2, ], interval = "prediction")[[1]])
    expect_warning(local <- predict(fit, queries, type = "local"),
                   class = "korvane_undefined_query")
    expect_true(all(is.na(local$reliability[2, ])))
    expect_false(anyNA(local$predictions[-2, ]))
  }
})

test_that("the nearest-neighbour agreement of a large library is that of rows spread evenly over it", {
  set.seed(7)
  n <- korvane:::nn_max_rows + 101L
  scores <- matrix(rnorm(n * 3), n, 3)
  y <- scores[, 1] + rnorm(n, sd = 0.5)
  rows <- unique(round(seq(1, n, length.out = korvane:::nn_max_rows)))
  # Standardised by the whole library's spread.
  expect_equal(korvane:::nn_agreement(scores, y),
               slow_nn_agreement(scores[rows, ], y[rows]) * sd(y[rows]) / sd(y),
               tolerance = 1e-12)
  # Ties go to the lower row, and the row itself is never its neighbour.
  tied <- matrix(c(0, 1, 1, 5), 4, 1)
  expect_equal(korvane:::nn_agreement(tied, c(0, 1, 3, 10)),
               (1 + 2 + 2 + 9) / 4 / sd(c(0, 1, 3, 10)))
  # Many equal distances within and across blocks of rows and of columns
  # (scores of a few whole values, 9 columns, 61 rows): still the first of
  # the nearest rows.
  few <- matrix(sample(0:2, 61 * 9, replace = TRUE), 61, 9)
  y_few <- rnorm(61)
  expect_equal(korvane:::nn_agreement(few, y_few),
               slow_nn_agreement(few, y_few), tolerance = 1e-12)
})

test_that("pca_ncomp = \"nn\" and pls_ncomp choose by nearest-neighbour agreement", {
  pcs <- prcomp(sx)
  k_cap <- min(40, ncol(sx))
  pc_scores <- sweep(pcs$x[, seq_len(k_cap)], 2, pcs$sdev[seq_len(k_cap)], "/")
  slow <- slow_nn_agreement(pc_scores, sy)
  expect_equal(korvane:::nn_agreement(pc_scores, sy), slow, tolerance = 1e-12)
  # The rule has something to choose between here.
  expect_gt(diff(range(slow)), 0.05)
  fit <- korvane(sx, sy, ncomp = 4, n_neighbors = 30, pca_ncomp = "nn")
  expect_identical(fit$distance$ncomp, which.min(slow))
  expect_identical(fit$distance$requested_ncomp, "nn")
  # Unscaled scores with pca_scale = FALSE.
  raw_scores <- pcs$x[, seq_len(k_cap)]
  fit <- korvane(sx, sy, ncomp = 4, n_neighbors = 30, pca_ncomp = "nn",
                 pca_scale = FALSE)
  expect_identical(fit$distance$ncomp,
                   which.min(slow_nn_agreement(raw_scores, sy)))
  # The PLS space applies the same rule to its scores by default (up to 40
  # components, and at most n - 2).
  fit <- korvane(sx, sy, ncomp = 4, n_neighbors = 30, distance = "pls")
  full <- korvane(sx, sy, ncomp = 4, n_neighbors = 30, distance = "pls",
                  pls_ncomp = min(40, ncol(sx)))
  slow <- slow_nn_agreement(full$distance$train, sy)
  expect_identical(fit$distance$ncomp, which.min(slow))
  expect_null(fit$distance$requested_ncomp)
  expect_identical(
    korvane(sx, sy, ncomp = 4, distance = "pls", pls_ncomp = "nn")$distance$ncomp,
    fit$distance$ncomp)
})

test_that("GH is the squared Mahalanobis distance in global PCA scores over the count", {
  slow_gh <- function(x, queries, ncomp = NULL, scale = FALSE) {
    pcs <- prcomp(x, scale. = scale)
    if (is.null(ncomp)) {
      explained <- cumsum(pcs$sdev^2) / sum(pcs$sdev^2)
      ncomp <- which(explained >= 0.99)[1]
    }
    train <- pcs$x[, seq_len(ncomp), drop = FALSE]
    query <- predict(pcs, queries)[, seq_len(ncomp), drop = FALSE]
    mahalanobis(query, rep(0, ncomp), cov(train)) / ncomp
  }
  far <- rbind(sxq, sxq[1:3, ] * 4)
  cases <- list(
    list(name = "pca space", args = list(), ncomp = NULL),
    list(name = "pca space, 3 components", args = list(pca_ncomp = 3),
         ncomp = 3),
    list(name = "raw space", args = list(distance = "raw"), ncomp = NULL),
    list(name = "correlation space, scaled",
         args = list(distance = "correlation", scale = TRUE), ncomp = NULL,
         scale = TRUE),
    list(name = "user coordinates", args = list(distance = sx[, 1:2]),
         ncomp = NULL))
  for (case in cases) {
    fit <- do.call(korvane, c(list(sx, sy, ncomp = 4, n_neighbors = 30),
                              case$args))
    newdist <- if (is.matrix(case$args$distance)) far[, 1:2]
    local <- predict(fit, far, type = "local", newdist = newdist)
    expected <- slow_gh(sx, far, case$ncomp, isTRUE(case$scale))
    expect_equal(local$reliability$GH, unname(expected), tolerance = 1e-8,
                 label = case$name)
    expect_identical(names(local$reliability)[12], "GH")
    summary_text <- capture.output(print(summary(local)))
    beyond <- sum(local$reliability$GH > 3)
    expect_identical(summary(local)$beyond_GH, beyond)
    expect_true(any(grepl(sprintf("GH above 3: %d", beyond), summary_text)),
                label = case$name)
  }
  # The training rows average (n - 1) / n, and the far queries lie beyond 3.
  fit <- korvane(sx, sy, ncomp = 4, n_neighbors = 30)
  gh <- predict(fit, type = "local")$reliability$GH
  expect_equal(mean(gh), (nrow(sx) - 1) / nrow(sx), tolerance = 1e-10)
  expect_true(all(predict(fit, far, type = "local")$reliability$GH[21:23] > 3))
  # No PCA from training rows that do not vary: GH is NA.
  single <- korvane(sx[c(1, 1), ], sy[c(1, 1), ], distance = "raw",
                    ncomp = 1)
  expect_identical(predict(single, sxq[1:2, ], type = "local")$reliability$GH,
                   c(NA_real_, NA_real_))
})

test_that("a raw model fits its global PCA only when the GH score asks for it", {
  fit <- korvane(sx, sy, ncomp = 4, n_neighbors = 30, distance = "raw")
  expect_null(fit$global_pca)
  # Raw models saved by earlier versions hold the PCA and use it.
  saved <- fit
  saved$global_pca <- korvane:::global_pca_space(sx)
  # Equal to rounding: the PCA's BLAS products may round differently from
  # one copy of the data to another.
  expect_equal(predict(fit, sxq, type = "local")$reliability$GH,
               predict(saved, sxq, type = "local")$reliability$GH,
               tolerance = 1e-12)
  expect_identical(predict(fit, sxq), predict(saved, sxq))
})

test_that("tuning and calibration rebuild scaling and the new spaces per fold", {
  d <- simulate_spectra(n = 60, p = 30, q = 1, seed = 41)
  x <- sweep(d$x, 2, 10^seq(-1, 1, length.out = 30), "*")
  cases <- list(
    list(name = "scaled pca", args = list(scale = TRUE)),
    list(name = "scaled raw", args = list(scale = TRUE, distance = "raw")),
    list(name = "pls space, nn count", args = list(distance = "pls")),
    list(name = "scaled pls space", args = list(distance = "pls", pls_ncomp = 3,
                                                scale = TRUE)),
    list(name = "correlation", args = list(distance = "correlation")),
    list(name = "scaled cosine", args = list(distance = "cosine",
                                             scale = TRUE)),
    list(name = "pca nn count", args = list(pca_ncomp = "nn")))
  for (case in cases) {
    res <- do.call(korvane_tune, c(list(x, d$y, ncomp = 4,
                                        n_neighbors = c(15, 40),
                                        kernel_width = c(1, Inf), folds = 4,
                                        calibrate = FALSE), case$args))
    for (point in seq_len(nrow(res$grid))) {
      cv <- do.call(loop_cv, c(list(x, d$y, res$folds, 4,
                                    n_neighbors = res$grid$n_neighbors[point],
                                    kernel_width = res$grid$kernel_width[point]),
                               case$args))
      expect_equal(unname(res$rmsecv[point, 1, ]),
                   sqrt(colMeans((cv[, 1, ] - d$y[, 1])^2)),
                   tolerance = 1e-10, label = case$name)
    }
    fit <- do.call(korvane, c(list(x, d$y, ncomp = 4, n_neighbors = 25),
                              case$args))
    cal <- korvane_calibrate(fit, folds = 5)$calibration
    cv <- do.call(loop_cv, c(list(x, d$y, cal$folds, 4, n_neighbors = 25),
                             case$args))
    expect_equal(unname(cal$residuals), cv - as.vector(d$y),
                 tolerance = 1e-10, label = case$name)
    expect_identical(korvane:::model_space_options(fit)$scale,
                     isTRUE(case$args$scale))
  }
})

test_that("a scaled model averages over counts on the scaled predictors", {
  d <- simulate_spectra(n = 120, p = 30, seed = 3)
  d$x[, 1:10] <- d$x[, 1:10] * 100
  train <- 1:100
  spread <- apply(d$x[train, ], 2, sd)
  scaled <- korvane(d$x[train, ], d$y[train, ], ncomp = 5, n_neighbors = 40,
                    scale = TRUE, ncomp_average = c(2, 5))
  by_hand <- korvane(sweep(d$x[train, ], 2, spread, "/"), d$y[train, ],
                     ncomp = 5, n_neighbors = 40, ncomp_average = c(2, 5))
  expect_equal(predict(scaled, d$x[-train, ]),
               predict(by_hand, sweep(d$x[-train, ], 2, spread, "/")),
               tolerance = 1e-12)
  expect_equal(predict(scaled, d$x[-train, ], type = "local")$count_weights,
               predict(by_hand, sweep(d$x[-train, ], 2, spread, "/"),
                       type = "local")$count_weights, tolerance = 1e-12)
})

test_that("the global PCA matches a full decomposition, rank-deficient data included", {
  # The former route, a singular value decomposition of the centred rows
  # with the rank from the singular values, is the oracle: same count,
  # same explained share and the same distances (scores may flip sign).
  svd_space <- function(x, ncomp, scale = TRUE) {
    centred <- sweep(x, 2, colMeans(x))
    s <- svd(centred, nu = 0)
    rank <- sum(s$d > max(s$d) * 1e-10)
    sdev <- s$d / sqrt(nrow(x) - 1)
    if (is.null(ncomp))
      ncomp <- which(cumsum(sdev^2) / sum(sdev^2) >= 0.99 - 1e-12)[1]
    k <- as.integer(min(ncomp, rank))
    scores <- centred %*% s$v[, seq_len(k), drop = FALSE]
    if (scale) scores <- sweep(scores, 2, sdev[seq_len(k)], "/")
    list(ncomp = k, explained = sum(sdev[seq_len(k)]^2) / sum(sdev^2),
         scores = scores)
  }
  set.seed(8)
  base <- simulate_spectra(n = 90, p = 20, seed = 8)$x
  low_rank <- matrix(rnorm(90 * 3), 90, 3) %*% matrix(rnorm(3 * 20), 3, 20)
  cases <- list(
    list(name = "full rank", x = base, ncomp = NULL),
    list(name = "duplicated and summed columns",
         x = cbind(base, base[, 1:4], base[, 5] + base[, 6]), ncomp = 25),
    list(name = "rank 3, more components asked", x = low_rank, ncomp = 10),
    list(name = "rank 3, the 99% rule", x = low_rank, ncomp = NULL),
    list(name = "offset columns (centring by blocks)",
         x = base + 1e5, ncomp = 4),
    list(name = "fewer rows than columns", x = t(base)[, 1:15], ncomp = 12),
    list(name = "offset columns over two blocks of rows",
         x = matrix(rnorm(5000 * 6), 5000, 6) %*% diag(6:1) + 1e5,
         ncomp = NULL))
  for (case in cases) {
    y <- rowSums(case$x[, 1:3]) + rnorm(nrow(case$x))
    for (scale in c(TRUE, FALSE)) {
      label <- paste(case$name, if (scale) "(scaled scores)" else "")
      space <- korvane:::build_distance_space(case$x, "pca", case$ncomp, scale,
                                              y = y)
      expected <- svd_space(case$x, case$ncomp, scale)
      expect_identical(space$ncomp, expected$ncomp, label = label)
      expect_equal(space$explained, expected$explained, tolerance = 1e-10,
                   label = label)
      # Distances among the first rows and to the last one (the last
      # block of rows).
      rows <- c(seq_len(min(nrow(case$x), 200)), nrow(case$x))
      expect_equal(as.matrix(dist(space$train[rows, ])),
                   as.matrix(dist(expected$scores[rows, ])), tolerance = 1e-8,
                   ignore_attr = TRUE, label = label)
    }
  }
})

test_that("models saved without their kept scaled predictors still predict", {
  fit <- korvane(sx, sy, ncomp = 4, n_neighbors = 30, scale = TRUE,
                 distance = "raw")
  expect_equal(fit$x_model, sweep(sx, 2, fit$scaling, "/"))
  old <- fit
  old$x_model <- NULL
  expect_identical(predict(old, sxq), predict(fit, sxq))
  expect_identical(predict(old, sxq, type = "local"),
                   predict(fit, sxq, type = "local"))
})
