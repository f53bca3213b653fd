# Repeated cross-validation and the stacking of tuned grid points.

# These small fixtures choose narrow kernels; the few-neighbours warning is
# not what this file tests.
# The caller's call is evaluated as written, so that stored calls read as
# the test wrote them.
korvane_tune <- function(...) {
  call <- sys.call()
  call[[1]] <- quote(classic_tune)
  quiet_neighbour_check(eval(call, parent.frame()))
}

stack_fixture <- function(n = 70, p = 30, q = 1, seed = 31)
  simulate_spectra(n = n, p = p, q = q, seed = seed)

# RMSECV and R2 (responses x counts) of cross-validated predictions.
cv_accuracy <- function(cv, y) {
  y <- as.matrix(y)
  sse <- apply(sweep(cv, 1:2, y)^2, c(2, 3), sum)
  sst <- colSums(sweep(y, 2, colMeans(y))^2)
  list(rmsecv = sqrt(sse / nrow(y)), r2 = 1 - sse / sst)
}

# The slow way to the best non-negative fit: the least-squares fit on every
# subset of columns, kept when its coefficients are all non-negative (the
# optimum is the unconstrained fit on its own support). With `simplex`,
# the fits on each subset are constrained to sum 1 (through the Lagrange
# system), as the stacking weights are.
brute_force <- function(a, b, simplex = FALSE) {
  n <- ncol(a)
  best <- list(value = if (simplex) Inf else sum(b^2), x = numeric(n))
  for (size in seq_len(n)) for (subset in combn(n, size, simplify = FALSE)) {
    sub <- a[, subset, drop = FALSE]
    coefficients <- if (simplex) {
      k <- length(subset)
      system <- rbind(cbind(crossprod(sub), 1), c(rep(1, k), 0))
      solved <- tryCatch(solve(system, c(crossprod(sub, b), 1)),
                         error = function(e) NULL)
      if (is.null(solved)) next
      solved[seq_len(k)]
    } else {
      qr.coef(qr(sub), b)
    }
    if (anyNA(coefficients) || any(coefficients < -1e-12)) next
    x <- numeric(n)
    x[subset] <- pmax(coefficients, 0)
    value <- sum((b - a %*% x)^2)
    if (value < best$value) best <- list(value = value, x = x)
  }
  best
}

test_that("non-negative least squares matches a brute-force search over supports", {
  set.seed(5)
  m <- 12
  base <- matrix(rnorm(m * 5), m)
  cases <- list(
    list(name = "random", a = base, b = rnorm(m)),
    list(name = "unconstrained fit already non-negative",
         a = base, b = drop(base %*% c(0.5, 1, 2, 0.1, 0.3))),
    list(name = "every coefficient pushed to zero",
         a = abs(base), b = -abs(rnorm(m))),
    list(name = "nearly collinear columns",
         a = cbind(base[, 1:3], base[, 1] + 1e-7 * rnorm(m),
                   base[, 2] - base[, 3]),
         b = rnorm(m)),
    list(name = "a repeated column", a = cbind(base[, 1:4], base[, 2]),
         b = rnorm(m)),
    list(name = "correlated predictions of one response",
         a = sapply(1:6, function(j) base[, 1] + 0.3 * rnorm(m)),
         b = base[, 1] + 0.1 * rnorm(m)),
    list(name = "more columns than rows", a = matrix(rnorm(4 * 6), 4),
         b = rnorm(4)),
    list(name = "six columns in a plane, up to rounding",
         a = base[, 1:2] %*% matrix(rnorm(12), 2) + 1e-9 * rnorm(m * 6),
         b = rnorm(m)))
  for (case in cases) {
    x <- korvane:::nnls(case$a, case$b)
    expected <- brute_force(case$a, case$b)
    expect_true(all(x >= 0), label = case$name)
    expect_equal(sum((case$b - case$a %*% x)^2), expected$value,
                 tolerance = 1e-9, label = case$name)
    # Optimality: no column can lower the error by growing from its value.
    gradient <- drop(crossprod(case$a, case$b - case$a %*% x))
    expect_true(all(gradient[x == 0] < 1e-8), label = case$name)
    expect_equal(gradient[x > 0], rep(0, sum(x > 0)), tolerance = 1e-8,
                 label = case$name)
    # Where the optimum is unique (a full-rank support), so is the answer.
    if (qr(case$a)$rank == ncol(case$a))
      expect_equal(x, expected$x, tolerance = 1e-7, label = case$name)

    # Weights on the simplex: the augmented problem's answer, normalised,
    # is the best non-negative combination summing to 1.
    w <- korvane:::simplex_weights(case$a, case$b)
    expect_true(all(w >= 0), label = case$name)
    expect_equal(sum(w), 1, label = case$name)
    expect_equal(sum((case$b - case$a %*% w)^2),
                 brute_force(case$a, case$b, simplex = TRUE)$value,
                 tolerance = 1e-8, label = case$name)
  }
  # A column that predicts exactly takes all the weight.
  a <- cbind(base[, 1] + 1, base[, 2], base[, 2] + 0.5)
  expect_identical(korvane:::simplex_weights(a, base[, 2]), c(0, 1, 0))
})

test_that("repeats = 1 is the tuning as it was; further repeats are seeded and averaged", {
  d <- stack_fixture(q = 2)
  tune <- function(...)
    korvane_tune(d$x, d$y, ncomp = 4, n_neighbors = c(15, 40),
                 kernel_width = c(0.5, Inf), folds = 4, ...)
  fields <- function(res) {
    res$call <- res$model$call <- NULL
    res
  }
  expect_identical(fields(tune(repeats = 1)), fields(tune()))

  set.seed(99)
  state <- .Random.seed
  three <- tune(repeats = 3, seed = 7)
  expect_identical(.Random.seed, state)
  expect_identical(tune(repeats = 3, seed = 7)[c("repeat_folds", "rmsecv", "best")],
                   three[c("repeat_folds", "rmsecv", "best")])
  single <- tune(seed = 7)
  folds <- three$repeat_folds
  expect_identical(dim(folds), c(70L, 3L))
  expect_identical(folds[, 1], single$folds)
  expect_identical(three$folds, single$folds)
  expect_false(identical(folds[, 2], folds[, 1]))
  expect_false(identical(folds[, 3], folds[, 2]))
  for (r in 1:3) expect_lte(diff(range(table(folds[, r]))), 1)
  expect_false(identical(tune(repeats = 3, seed = 8)$repeat_folds, folds))

  # Every point's RMSECV and R2 are the means over the repeats of a direct
  # loop over each repeat's folds; the criterion follows from them.
  for (point in seq_len(nrow(three$grid))) {
    per_repeat <- lapply(1:3, function(r)
      cv_accuracy(loop_cv(d$x, d$y, folds[, r], 4,
                          n_neighbors = three$grid$n_neighbors[point],
                          kernel_width = three$grid$kernel_width[point]),
                  d$y))
    expect_equal(unname(three$rmsecv[point, , ]),
                 Reduce(`+`, lapply(per_repeat, `[[`, "rmsecv")) / 3,
                 tolerance = 1e-10)
    expect_equal(unname(three$r2[point, , ]),
                 Reduce(`+`, lapply(per_repeat, `[[`, "r2")) / 3,
                 tolerance = 1e-10)
  }
  spread <- apply(d$y, 2, sd)
  expect_equal(three$criterion,
               apply(sweep(three$rmsecv, 2, spread, "/"), c(1, 3), mean),
               ignore_attr = TRUE, tolerance = 1e-12)
  best <- which(three$criterion == min(three$criterion), arr.ind = TRUE)[1, ]
  expect_identical(c(three$best$point, three$best$ncomp), unname(best))
  # The stored predictions and the calibration are the first repeat's.
  expect_equal(unname(three$predictions),
               loop_cv(d$x, d$y, folds[, 1], 4,
                       n_neighbors = three$best$n_neighbors,
                       kernel_width = three$best$kernel_width),
               tolerance = 1e-10)
  expect_identical(three$model$calibration$folds, folds[, 1])
  expect_output(print(three), "4 random folds, 3 repeats")
  expect_output(print(three), "mean over repeats")

  # Without a seed, from the caller's random state; groups stay whole in
  # every repeat.
  set.seed(3)
  unseeded <- tune(repeats = 2, seed = NULL)$repeat_folds
  set.seed(3)
  expect_identical(tune(repeats = 2, seed = NULL)$repeat_folds, unseeded)
  groups <- rep(1:14, each = 5)
  grouped <- tune(repeats = 2, groups = groups)$repeat_folds
  for (r in 1:2)
    expect_true(all(tapply(grouped[, r], groups,
                           function(f) length(unique(f))) == 1))
})

test_that("stacking weights are the best non-negative combination summing to 1", {
  cases <- list(
    list(name = "one response", data = stack_fixture(), repeats = 1),
    list(name = "two responses", data = stack_fixture(q = 2, seed = 32),
         repeats = 1),
    list(name = "three repeats", data = stack_fixture(seed = 33), repeats = 3))
  for (case in cases) {
    d <- case$data
    res <- korvane_tune(d$x, d$y, ncomp = 4, n_neighbors = c(10, 25, 50),
                        kernel_width = c(0.3, Inf), folds = 4,
                        repeats = case$repeats, stack = TRUE)
    s <- res$stack
    expect_s3_class(s, "korvane_stack")
    expect_null(s$fallback)
    w <- s$weights
    expect_true(all(w >= 0), label = case$name)
    expect_true(all(rowSums(w) > 0), label = case$name)
    expect_equal(colSums(w), rep(1, ncol(d$y)), ignore_attr = TRUE,
                 label = case$name)
    expect_identical(rownames(w), rownames(res$criterion)[s$grid$point])
    expect_identical(names(s$members), rownames(w))

    # Every point's cross-validated predictions at its best count, the slow
    # way, on every repeat's folds.
    cv <- lapply(seq_len(nrow(res$grid)), function(point)
      lapply(seq_len(case$repeats), function(r)
        loop_cv(d$x, d$y, res$repeat_folds[, r], 4,
                n_neighbors = res$grid$n_neighbors[point],
                kernel_width = res$grid$kernel_width[point]
        )[, , res$grid$ncomp[point], drop = FALSE]))
    for (j in seq_len(ncol(d$y))) {
      z <- sapply(cv, function(point)
        unlist(lapply(point, function(repeat_cv) repeat_cv[, j, 1])))
      observed <- rep(d$y[, j], case$repeats)
      weights <- numeric(nrow(res$grid))
      weights[s$grid$point] <- w[, j]
      sse <- sum((observed - z %*% weights)^2)
      # No combination on the simplex does better (brute force over the
      # supports), and in particular no single point: the chosen one alone
      # has at least the stack's squared error.
      expect_equal(sse, brute_force(z, observed, simplex = TRUE)$value,
                   tolerance = 1e-8, label = case$name)
      single <- colSums((observed - z)^2)
      expect_true(all(sse <= single * (1 + 1e-12)), label = case$name)
      if (case$repeats == 1) {
        expect_lte(s$rmsecv["stacked", j],
                   res$rmsecv[res$best$point, j, res$best$ncomp] *
                     (1 + 1e-12))
        expect_equal(s$rmsecv["stacked", j], sqrt(sse / nrow(d$y)),
                     tolerance = 1e-10)
        stacked_cv <- drop(z %*% weights)
        expect_equal(unname(s$predictions[, j, 1]), stacked_cv,
                     tolerance = 1e-10)
      }
    }
    if (case$repeats == 1) {
      # The calibration's residuals: for every fold, each point's count and
      # the weights chosen on the other folds' rows alone (the weights by
      # brute force), then that fold's rows predicted.
      folds <- res$folds
      every_count <- lapply(seq_len(nrow(res$grid)), function(point)
        loop_cv(d$x, d$y, folds, 4, n_neighbors = res$grid$n_neighbors[point],
                kernel_width = res$grid$kernel_width[point]))
      spread <- apply(d$y, 2, sd)
      honest <- matrix(NA_real_, nrow(d$y), ncol(d$y))
      for (v in unique(folds)) {
        inside <- folds != v
        at_count <- lapply(every_count, function(cv) {
          error <- sapply(1:4, function(a)
            mean(sqrt(colMeans((matrix(cv[inside, , a], ncol = ncol(d$y)) -
                                  d$y[inside, , drop = FALSE])^2)) / spread))
          matrix(cv[, , which.min(error)], nrow(d$y))
        })
        for (j in seq_len(ncol(d$y))) {
          z <- sapply(at_count, function(cv) cv[, j])
          weights <- brute_force(z[inside, ], d$y[inside, j], simplex = TRUE)$x
          honest[folds == v, j] <- z[folds == v, ] %*% weights
        }
      }
      expect_equal(matrix(s$calibration$residuals[, , 1], nrow(d$y)),
                   matrix(honest - d$y, nrow(d$y)), tolerance = 1e-7,
                   label = case$name)
      # Their error is shown beside the stacked RMSECV.
      error <- sqrt(colMeans((honest - d$y)^2))
      if (ncol(d$y) > 1) error <- mean(error / apply(d$y, 2, sd))
      expect_equal(unname(s$chosen_apart), error, tolerance = 1e-7)
      expect_output(print(s), "chosen on the other folds: ")
    }
    expect_output(print(res), "Stacked grid points \\(predict\\(\\) uses the stack\\)")
    expect_output(print(res), "Stacked (RMSECV|mean RMSECV / sd)")
  }
})

test_that("a stack predicts the weighted sum of its members' own predictions", {
  d <- stack_fixture(n = 90, q = 2, seed = 34)
  train <- 1:70
  res <- korvane_tune(d$x[train, ], d$y[train, ], ncomp = 4,
                      n_neighbors = c(10, 25, 50),
                      kernel_width = c(0.3, Inf), folds = 4, stack = TRUE)
  s <- res$stack
  expect_gte(length(s$members), 2)
  queries <- d$x[-train, ]
  by_member <- lapply(s$members, function(m) {
    expect_s3_class(m, "korvane")
    predict(m, queries, ncomp = m$settings$ncomp)[, , 1]
  })
  weighted <- Reduce(`+`, Map(function(p, k) sweep(p, 2, s$weights[k, ], "*"),
                              by_member, seq_along(by_member)))
  pred <- predict(s, queries)
  expect_identical(dim(pred), c(20L, 2L, 1L))
  expect_identical(dimnames(pred)[[3]], "stacked")
  expect_equal(pred[, , 1], weighted, tolerance = 1e-12)
  expect_identical(predict(res, queries), pred)
  # The training rows themselves when there are no new data.
  expect_equal(predict(s)[, , 1],
               predict(s, d$x[train, ])[, , 1], tolerance = 1e-12)

  # Each member is the model korvane() makes with its point's settings on
  # all rows, sharing the training data of the chosen point's model.
  for (k in seq_along(s$members)) {
    point <- s$grid$point[k]
    m <- s$members[[k]]
    expected <- korvane(d$x[train, ], d$y[train, ], ncomp = res$grid$ncomp[point],
                        n_neighbors = res$grid$n_neighbors[point],
                        kernel_width = res$grid$kernel_width[point])
    expect_identical(m[c("x", "y", "settings", "distance")],
                     expected[c("x", "y", "settings", "distance")])
    expect_identical(eval(m$call, list(d = d, train = train))$settings,
                     m$settings)
  }
  expect_identical(s$anchor, res$model)
  chosen <- match(res$best$point, s$grid$point)
  if (!is.na(chosen)) expect_identical(s$members[[chosen]], res$model)

  # Local predictions and coefficients: the weighted sums of the members';
  # the diagnostics and calibrated flags are the chosen point's.
  local <- predict(res, queries[1:5, ], type = "local")
  member_local <- lapply(s$members, function(m)
    predict(m, queries[1:5, ], type = "local", ncomp = m$settings$ncomp))
  for (j in 1:2) {
    expect_equal(unname(local$predictions[, j]),
                 unname(Reduce(`+`, Map(function(l, k) s$weights[k, j] * l$predictions[, j],
                                        member_local, seq_along(member_local)))),
                 tolerance = 1e-12)
    expect_equal(local$coefficients[, , j],
                 Reduce(`+`, Map(function(l, k) s$weights[k, j] * l$coefficients[, , j],
                                 member_local, seq_along(member_local))),
                 tolerance = 1e-12)
  }
  own <- predict(res$model, queries[1:5, ], type = "local")
  expect_identical(local$reliability, own$reliability)
  expect_identical(local$stack_weights, s$weights)
  expect_identical(coef(res, queries[1:5, ]), local$coefficients)
  # The stacked intercept and coefficients give the stacked prediction.
  b <- coef(res, queries[1:5, ], intercept = TRUE)
  expect_identical(b[, -1, ], local$coefficients)
  rebuilt <- sapply(1:2, function(j) b[, 1, j] + rowSums(queries[1:5, ] * b[, -1, j]))
  expect_equal(unname(rebuilt), unname(pred[1:5, , 1]), tolerance = 1e-10)
  # The same when the chosen point is no member (as least-squares weights
  # may leave it under the robust criterion).
  others <- s
  keep <- s$grid$point != s$best_point
  others$members <- s$members[keep]
  others$grid <- s$grid[keep, ]
  others$weights <- sweep(s$weights[keep, , drop = FALSE], 2,
                          colSums(s$weights[keep, , drop = FALSE]), "/")
  local_others <- predict(others, queries[1:5, ], type = "local")
  expect_equal(local_others$predictions,
               predict(others, queries[1:5, ])[, , 1], tolerance = 1e-10)
  expect_identical(local_others$reliability, own$reliability)
})

# Stack intervals the slow way: the stacked cross-validated residuals with
# the chosen model's distance space and diagnostics (see
# reference_conformal).
reference_stack_intervals <- function(stack, stacked_cv, y, x_query, level)
  reference_conformal(stack$anchor, stacked_cv - y,
                      stack$anchor$calibration$reliability, x_query,
                      predict(stack, x_query)[, 1, 1], level)

test_that("stack intervals come from the calibration's stacked residuals", {
  d <- stack_fixture(n = 110, seed = 35)
  train <- 1:90
  res <- korvane_tune(d$x[train, ], d$y[train, ], ncomp = 4,
                      n_neighbors = c(10, 25, 50),
                      kernel_width = c(0.3, Inf), folds = 4, stack = TRUE)
  s <- res$stack
  queries <- d$x[-train, ]
  # The plain neighbour score, as calibrations saved before the adaptive
  # one predict.
  s$calibration$adaptive <- NULL
  for (level in c(0.9, 0.5)) {
    intervals <- predict(s, queries, interval = "prediction", level = level)
    expect_identical(dim(intervals), c(20L, 3L))
    expect_identical(colnames(intervals), c("fit", "lwr", "upr"))
    expect_equal(intervals[, "fit"], predict(s, queries)[, 1, 1])
    expect_true(all(intervals[, "lwr"] < intervals[, "fit"] &
                      intervals[, "fit"] < intervals[, "upr"]))
    expect_equal(unname(intervals),
                 unname(reference_stack_intervals(
                   s, s$calibration$residuals[, 1, 1] + d$y[train, 1],
                   d$y[train, 1], queries, level)),
                 tolerance = 1e-10)
  }
  local <- predict(res, queries, type = "local", interval = "prediction")
  expect_equal(local$intervals, predict(res, queries, interval = "prediction"),
               tolerance = 1e-12)
  expect_output(print(s), "intervals for the stacked prediction")

  # Several responses: one interval matrix per response.
  d2 <- stack_fixture(n = 80, q = 2, seed = 36)
  res2 <- korvane_tune(d2$x[1:70, ], d2$y[1:70, ], ncomp = 3,
                       n_neighbors = c(10, 30), kernel_width = c(0.3, Inf),
                       folds = 4, stack = TRUE)
  intervals2 <- predict(res2, d2$x[71:80, ], interval = "prediction")
  expect_identical(names(intervals2), c("y1", "y2"))
  for (j in 1:2) {
    expect_identical(dim(intervals2[[j]]), c(10L, 3L))
    expect_equal(intervals2[[j]][, "fit"],
                 predict(res2, d2$x[71:80, ])[, j, 1])
  }

  uncalibrated <- korvane_tune(d$x[train, ], d$y[train, ], ncomp = 4,
                               n_neighbors = c(10, 50), kernel_width = 1,
                               folds = 4, stack = TRUE, calibrate = FALSE)
  expect_null(uncalibrated$stack$calibration)
})

test_that("a stack of one point falls back to the chosen point", {
  d <- stack_fixture(n = 80, seed = 37)
  train <- 1:70
  queries <- d$x[-train, ]
  cases <- list(
    list(name = "one grid point", args = list(n_neighbors = 30),
         reason = "only one grid point could be fitted"),
    list(name = "the other cannot be fitted",
         args = list(n_neighbors = c(1, 30)),
         reason = "only one grid point could be fitted"),
    list(name = "averaging point", args = list(n_neighbors = 30,
                                               ncomp_average = c(2, 4)),
         reason = "only one grid point could be fitted"))
  for (case in cases) {
    res <- do.call(korvane_tune, c(list(d$x[train, ], d$y[train, ], ncomp = 4,
                                        kernel_width = 1, folds = 4,
                                        stack = TRUE), case$args))
    s <- res$stack
    expect_identical(s$fallback, case$reason, label = case$name)
    expect_identical(length(s$members), 1L)
    expect_identical(s$members[[1]], res$model)
    expect_equal(unname(s$weights), matrix(1))
    # The tuning result is its chosen model's, as without stacking.
    expect_identical(predict(res, queries), predict(res$model, queries))
    # The stack's own machinery gives back the model's calibrated intervals.
    expect_equal(predict(s, queries, interval = "prediction", level = 0.8),
                 predict(res$model, queries, interval = "prediction",
                         level = 0.8), tolerance = 1e-12, label = case$name)
    expect_output(print(res), "Stacking fell back to the chosen grid point")
    expect_output(print(res), "predict\\(\\) uses the chosen point's model")
    expect_s3_class(summary(res), "summary.korvane_stack")
    expect_output(print(summary(res)), case$reason)
  }
})

test_that("a stack tuned through a formula predicts from data frames", {
  d <- stack_fixture(n = 80, seed = 38)
  frame <- data.frame(y = d$y[, 1], spectra = I(d$x))
  args <- list(ncomp = 4, n_neighbors = c(10, 25, 50),
               kernel_width = c(0.3, Inf), folds = 4, stack = TRUE)
  by_formula <- do.call(korvane_tune, c(list(y ~ spectra, data = frame,
                                             subset = 1:70), args))
  by_matrix <- do.call(korvane_tune, c(list(d$x[1:70, ], d$y[1:70, ]), args))
  expect_identical(by_formula$stack$weights, by_matrix$stack$weights)
  expect_equal(predict(by_formula, frame[71:80, ]),
               predict(by_matrix, d$x[71:80, ]), ignore_attr = TRUE)
  expect_equal(predict(by_formula, frame[71:80, ], interval = "prediction"),
               predict(by_matrix, d$x[71:80, ], interval = "prediction"),
               ignore_attr = TRUE)
  for (m in by_formula$stack$members) {
    expect_false(is.null(m$terms))
    expect_identical(eval(m$call)$settings, m$settings)
  }
  expect_identical(by_formula$stack$anchor, by_formula$model)
  summary_text <- capture.output(print(summary(by_formula)))
  expect_true(any(grepl("^Members:", summary_text)))
  expect_true(any(grepl("weight", summary_text)))
})

test_that("a stack sets incomplete queries aside by na.action as its chosen model does", {
  d <- stack_fixture(n = 80, seed = 39)
  res <- korvane_tune(d$x[1:70, ], d$y[1:70, ], ncomp = 4,
                      n_neighbors = c(10, 25, 50), kernel_width = c(0.3, Inf),
                      folds = 4, stack = TRUE)
  expect_null(res$stack$fallback)
  queries <- d$x[71:76, ]
  rownames(queries) <- paste0("q", 1:6)
  holed <- queries
  holed[c(2, 5), 3] <- NA
  complete <- queries[-c(2, 5), ]
  # The query rows of a result (its first count) and its record of the
  # rows left out.
  rows_of <- function(value) {
    if (inherits(value, "korvane_local")) value <- value$predictions
    if (length(dim(value)) == 3) value <- value[, , 1]
    as.matrix(value)
  }
  left_out <- function(value)
    if (inherits(value, "korvane_local")) value$na.action
    else attr(value, "na.action")
  for (interval in c("none", "prediction")) for (type in c("response", "local")) {
    label <- paste(interval, type)
    alone <- rows_of(predict(res, complete, interval = interval, type = type))
    for (action in list(na.pass, na.exclude, na.omit)) {
      got <- predict(res, holed, interval = interval, type = type,
                     na.action = action)
      # The rows shown and the record of those left out are the model's.
      shape <- predict(res$model, holed, interval = interval, type = type,
                       na.action = action)
      values <- rows_of(got)
      expect_identical(rownames(values), rownames(rows_of(shape)),
                       label = label)
      expect_identical(left_out(got), left_out(shape), label = label)
      if (type == "local")
        expect_identical(rownames(got$reliability), rownames(values))
      expect_true(all(is.na(values[rownames(values) %in% c("q2", "q5"), ])),
                  label = label)
      expect_equal(values[rownames(complete), , drop = FALSE], alone,
                   label = label)
    }
    expect_error(predict(res, holed, interval = interval, type = type,
                         na.action = na.fail),
                 "which `na.action` \\(na.fail\\) refuses",
                 class = "korvane_input_error")
  }

  # Without new data, the training rows: NA where a formula fitted with
  # na.exclude left rows out, intervals included.
  frame <- data.frame(y = d$y[1:70, 1], spectra = I(d$x[1:70, ]))
  frame$y[c(3, 9)] <- NA
  by_formula <- korvane_tune(y ~ spectra, data = frame, na.action = na.exclude,
                             ncomp = 4, n_neighbors = c(10, 25, 50),
                             kernel_width = c(0.3, Inf), folds = 4,
                             stack = TRUE)
  expect_null(by_formula$stack$fallback)
  intervals <- predict(by_formula, interval = "prediction")
  expect_identical(dim(intervals), c(70L, 3L))
  expect_identical(unname(which(is.na(intervals[, "lwr"]))), c(3L, 9L))
  expect_equal(intervals[-c(3, 9), ],
               predict(by_formula, frame[-c(3, 9), ], interval = "prediction"),
               ignore_attr = TRUE)
})

test_that("ncomp predicts with the stack's chosen model; the stack stays the default", {
  d <- stack_fixture(n = 90, q = 2, seed = 40)
  res <- korvane_tune(d$x[1:70, ], d$y[1:70, ], ncomp = 4,
                      n_neighbors = c(10, 25, 50), kernel_width = c(0.3, Inf),
                      folds = 4, stack = TRUE)
  expect_null(res$stack$fallback)
  test <- 71:90
  queries <- d$x[test, ]
  counts <- seq_len(res$best$ncomp)
  cases <- list(
    list(ncomp = counts),
    list(ncomp = 1, interval = "prediction", level = 0.8),
    list(ncomp = res$best$ncomp, type = "local"))
  for (args in cases) {
    expected <- do.call(predict, c(list(res$model, queries), args))
    expect_identical(do.call(predict, c(list(res, queries), args)), expected)
    expect_identical(do.call(predict, c(list(res$stack, queries), args)),
                     expected)
  }
  # The error on test data by count, beside the stacked prediction's.
  by_count <- korvane_accuracy(predict(res, queries, ncomp = counts),
                               d$y[test, ])
  expect_identical(colnames(by_count$rmsep), paste(counts, "comps"))
  stacked <- predict(res, queries)
  expect_identical(dimnames(stacked)[[3]], "stacked")
  expect_false(isTRUE(all.equal(stacked[, , 1],
                                predict(res$model, queries)[, , res$best$ncomp])))
  expect_error(predict(res, queries, ncomp = res$best$ncomp + 1),
               "must not exceed", class = "korvane_input_error")
})

test_that("stack members are labelled by the neighbour count their models use", {
  # 100 neighbours are clamped to the folds' 30 training rows, and to all
  # 40 rows in the members' models.
  d <- stack_fixture(n = 40, seed = 41)
  res <- korvane_tune(d$x, d$y, ncomp = 3, n_neighbors = c(8, 100),
                      kernel_width = c(0.5, Inf), folds = 4, stack = TRUE)
  s <- res$stack
  used <- vapply(s$members, function(m) m$settings$n_neighbors, numeric(1))
  expect_true(all(c(8, 40) %in% used))
  expect_identical(unname(startsWith(rownames(s$weights), paste0("k=", used, ","))),
                   rep(TRUE, length(used)))
  expect_identical(names(s$members), rownames(s$weights))
  expect_identical(rownames(s$rmsecv)[-1][seq_along(used)], rownames(s$weights))
  members <- summary(res)$members
  expect_identical(members$n_neighbors, unname(used))
  expect_identical(members$n_neighbors_folds, pmin(unname(used), 30))
  for (shown in list(capture.output(print(res)),
                     capture.output(print(summary(res)))))
    expect_false(any(grepl("k=30", shown)))
  expect_output(print(s), "k: the neighbours each member uses on all 40 rows")
})
