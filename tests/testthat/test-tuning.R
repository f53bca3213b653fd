rmse_and_r2 <- function(cv, y) {
  y <- as.matrix(y)
  sse <- apply(sweep(cv, 1:2, y)^2, c(2, 3), sum)
  sst <- colSums(sweep(y, 2, colMeans(y))^2)
  list(rmsecv = sqrt(sse / nrow(y)), r2 = 1 - sse / sst)
}

test_that("every grid point's RMSECV and R2 match a direct loop over the folds", {
  d1 <- tune_fixture()
  d2 <- tune_fixture(q = 2, seed = 12)
  coordinates <- d1$x[, c(3, 9, 15, 21)]
  cases <- list(
    list(name = "pca distance, two responses", data = d2, args = list()),
    list(name = "raw distance, sparse", data = d1,
         args = list(distance = "raw", sparsity = 0.3)),
    list(name = "small unscaled pca, robust, group folds", data = d1,
         args = list(robust = "fair", pca_ncomp = 3, pca_scale = FALSE),
         groups = rep(1:20, each = 3)),
    list(name = "user coordinates", data = d1, coordinates = coordinates))
  n_neighbors <- c(15, 40)
  kernel_width <- c(0.5, Inf)
  for (case in cases) {
    d <- case$data
    tuning_args <- case$args
    if (!is.null(case$coordinates)) tuning_args$distance <- case$coordinates
    res <- quiet_neighbour_check(
      do.call(korvane_tune, c(list(d$x, d$y, ncomp = 5,
                                   n_neighbors = n_neighbors,
                                   kernel_width = kernel_width, folds = 4,
                                   groups = case$groups), tuning_args)))
    expect_identical(res$ncomp, 5L)
    loop_args <- case$args
    loop_args$distance <- NULL
    if (identical(case$args$distance, "raw")) loop_args$distance <- "raw"
    criterion <- matrix(NA_real_, nrow(res$grid), 5)
    for (point in seq_len(nrow(res$grid))) {
      cv <- do.call(loop_cv, c(list(d$x, d$y, res$folds, 5,
                                    coordinates = case$coordinates,
                                    n_neighbors = res$grid$n_neighbors[point],
                                    kernel_width = res$grid$kernel_width[point]),
                               loop_args))
      expected <- rmse_and_r2(cv, d$y)
      expect_equal(unname(res$rmsecv[point, , , drop = TRUE]),
                   drop(expected$rmsecv), tolerance = 1e-10, label = case$name)
      expect_equal(unname(res$r2[point, , , drop = TRUE]),
                   drop(expected$r2), tolerance = 1e-10, label = case$name)
      # One response: its RMSECV; several: the mean of RMSECV / sd.
      criterion[point, ] <- if (ncol(d$y) == 1) expected$rmsecv[1, ]
                            else colMeans(expected$rmsecv / apply(d$y, 2, sd))
      if (point == res$best$point)
        expect_equal(unname(res$predictions), cv, tolerance = 1e-10,
                     label = case$name)
    }
    best <- which(criterion == min(criterion), arr.ind = TRUE)
    expect_identical(c(res$best$point, res$best$ncomp), unname(best[1, ]),
                     label = case$name)
    expect_identical(res$grid$ncomp, apply(criterion, 1, which.min))

    # The returned model is the one korvane() makes with the best settings.
    final <- do.call(korvane, c(list(d$x, d$y, ncomp = res$best$ncomp,
                                     n_neighbors = res$best$n_neighbors,
                                     kernel_width = res$best$kernel_width),
                                tuning_args))
    expect_identical(res$model[c("x", "y", "settings", "distance")],
                     final[c("x", "y", "settings", "distance")],
                     label = case$name)
  }
})

test_that("the formula interface tunes like the matrix interface", {
  d <- tune_fixture()
  frame <- data.frame(y = d$y[, 1], spectra = I(d$x))
  by_formula <- korvane_tune(y ~ spectra, data = frame, ncomp = 4,
                             n_neighbors = c(20, 40), kernel_width = 1,
                             folds = 3, subset = 1:50)
  by_matrix <- korvane_tune(d$x[1:50, ], d$y[1:50, ], ncomp = 4,
                            n_neighbors = c(20, 40), kernel_width = 1, folds = 3)
  expect_equal(by_formula$rmsecv, by_matrix$rmsecv, ignore_attr = TRUE)
  expect_identical(by_formula$best, by_matrix$best)
  expect_equal(predict(by_formula$model, frame[51:60, ]),
               predict(by_matrix$model, d$x[51:60, ]), ignore_attr = TRUE)
  expect_identical(eval(by_formula$model$call)$settings,
                   by_formula$model$settings)
})

test_that("parallel and sequential runs agree exactly, the report counting every task's rows", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  d <- tune_fixture(q = 2)
  tune <- function(progress = FALSE)
    korvane_tune(d$x, d$y, ncomp = 4, n_neighbors = c(1, 15, 30),
                 kernel_width = c(0.5, 2), folds = 5, progress = progress)
  fields <- c("grid", "rmsecv", "r2", "criterion", "best", "predictions",
              "folds", "ncomp", "model")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  sequential <- tune()
  # Four grid points can be fitted, together on each of five folds, and the
  # calibration's folds follow: every row twice.
  counted <- function(lines) {
    parts <- report_parts(lines)
    c(started = sum(parts$done == 0), done = parts$done[nrow(parts)],
      total = unique(parts$total))
  }
  lines <- report_lines(with_bar <- tune(progress = TRUE))
  expect_identical(counted(lines), c(started = 1, done = 120, total = 120))
  expect_identical(with_bar[fields], sequential[fields])

  future::plan(future::multisession, workers = 2)
  parallel <- tune()
  expect_identical(parallel[fields], sequential[fields])
  expect_identical(parallel$model[c("x", "y", "settings", "distance")],
                   sequential$model[c("x", "y", "settings", "distance")])
  # The workers' progress reaches this process's report.
  lines <- report_lines(with_bar <- tune(progress = TRUE))
  expect_identical(counted(lines), c(started = 1, done = 120, total = 120))
  expect_identical(with_bar[fields], sequential[fields])
})

test_that("grid points that cannot be fitted are reported, not fatal", {
  d <- tune_fixture()
  # Native calls that fit the one kernel width fail, as a native error
  # would: the folds' joint call of the grid's points, then that point's
  # own calls.
  suppressMessages(
    trace("call_native", where = asNamespace("korvane"), print = FALSE,
          tracer = quote(if (any(args$kernel_width == 0.7))
            stop("refused on purpose"))))
  on.exit(suppressMessages(
    untrace("call_native", where = asNamespace("korvane"))), add = TRUE)
  res <- korvane_tune(d$x, d$y, ncomp = 4, n_neighbors = c(1, 25),
                      kernel_width = c(0.7, 2), folds = 3)
  failed <- !is.na(res$grid$error)
  expect_identical(failed, c(TRUE, TRUE, TRUE, FALSE))
  expect_match(res$grid$error[res$grid$n_neighbors == 1], "n_neighbors = 1")
  expect_match(res$grid$error[res$grid$n_neighbors == 25 &
                                res$grid$kernel_width == 0.7],
               "^fold 1: refused on purpose$")
  expect_true(all(is.na(res$rmsecv[failed, , ])))
  expect_true(all(is.na(res$grid[failed, c("ncomp", "rmsecv", "r2")])))
  expect_identical(res$best$point, 4L)
  expect_output(print(res), "points? 1, 3: n_neighbors = 1")

  expect_error(korvane_tune(d$x, d$y, ncomp = 4, n_neighbors = 25,
                            kernel_width = 0.7, folds = 3),
               "no grid point could be fitted: fold 1: refused on purpose")
})

test_that("print and both plots show the grid and the chosen point", {
  d <- tune_fixture()
  res <- korvane_tune(d$x, d$y, ncomp = 4, n_neighbors = c(20, 40),
                      kernel_width = 1, sparsity = c(0, 0.2), folds = 3)
  b <- res$best
  expect_output(print(res),
                sprintf("Chosen: n_neighbors = %d, kernel_width = 1, ncomp = %d, sparsity = %s",
                        b$n_neighbors, b$ncomp, format(b$sparsity)))
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  # The curves: every point's criterion at every count, the chosen point's
  # marked.
  expect_invisible(curves <- plot(res))
  lines <- curves$rmsecv
  points <- nrow(res$grid)
  expect_identical(nrow(lines), points * 4L)
  expect_identical(lines$point, rep(seq_len(points), times = 4))
  expect_equal(lines$ncomp, rep(1:4, each = points))
  expect_identical(lines$label, rep(rownames(res$criterion), times = 4))
  expect_equal(lines$rmsecv, as.vector(res$criterion))
  expect_identical(lines$chosen, lines$point == b$point)
  # The heat map: one cell per neighbour count and width, each the best of
  # the sparsities there, with that point's count.
  expect_invisible(cells <- plot(res, which = "heatmap"))
  cells <- cells$heatmap
  expect_identical(cells$n_neighbors, c(20, 40))
  expect_identical(cells$kernel_width, c(1, 1))
  for (k in c(20, 40)) {
    here <- res$grid[res$grid$n_neighbors == k, ]
    cell <- cells[cells$n_neighbors == k, ]
    expect_identical(cell$rmsecv, min(here$rmsecv))
    expect_identical(cell$ncomp, here$ncomp[which.min(here$rmsecv)])
    expect_identical(cell$point, which(res$grid$n_neighbors == k &
                                         res$grid$rmsecv == min(here$rmsecv)))
  }
  expect_identical(cells$chosen, cells$n_neighbors == res$grid$n_neighbors[b$point])
})

test_that("neighbour counts that clamping makes equal are fitted and reported once", {
  # 60 rows in 4 folds: every training part has 45 rows; 62 rows: the
  # smallest has 46; groups of 3 in 4 folds of 15 or 18 rows: 42.
  cases <- list(
    list(n = 60, folds = 4, groups = NULL, smallest = 45),
    list(n = 62, folds = 4, groups = NULL, smallest = 46),
    list(n = 60, folds = 4, groups = rep(1:20, each = 3)[c(1:57, 57:59)],
         smallest = NA))
  for (case in cases) {
    d <- tune_fixture(n = case$n)
    tune <- function(n_neighbors, ...) quiet_neighbour_check(
      korvane_tune(d$x, d$y, ncomp = 4, n_neighbors = n_neighbors,
                   kernel_width = c(0.5, Inf), folds = case$folds,
                   groups = case$groups, ...))
    probe <- tune(10)
    smallest <- as.double(length(probe$folds) - max(table(probe$folds)))
    if (!is.na(case$smallest)) expect_identical(smallest, case$smallest)
    requested <- tune(c(10, 100, smallest + 1, 200), robust = c("none", "fair"))
    distinct <- tune(c(10, smallest), robust = c("none", "fair"))

    expect_identical(requested$grid, distinct$grid)
    expect_identical(sort(unique(requested$grid$n_neighbors)),
                     c(10, smallest))
    expect_identical(nrow(requested$grid), 2L * 2L * 2L)
    expect_identical(requested$rmsecv, distinct$rmsecv)
    expect_identical(requested$criterion, distinct$criterion)
    # The same choice; the count of the final model and the one asked for
    # beside it follow the request.
    fold_fields <- setdiff(names(distinct$best),
                           c("n_neighbors", "n_neighbors_requested"))
    expect_identical(requested$best[fold_fields], distinct$best[fold_fields])
    if (requested$best$n_neighbors_folds == smallest) {
      expect_identical(requested$best$n_neighbors_requested, 200)
      expect_identical(requested$best$n_neighbors, as.double(case$n))
    }
    expect_identical(requested$clamped,
                     data.frame(requested = c(smallest + 1, 100, 200),
                                used = rep(as.double(smallest), 3)))
    expect_identical(nrow(distinct$clamped), 0L)
    expect_output(print(requested),
                  sprintf("n_neighbors %g, 100, 200 clamped to %g, the rows of the smallest training part: one grid point",
                          smallest + 1, smallest))
    expect_false(any(grepl("clamped", capture.output(print(distinct)))))
    # A merged point chosen stands for the largest count merged into it:
    # beyond every training part, the final model takes all rows.
    if (requested$best$n_neighbors_folds == smallest)
      expect_identical(requested$model$settings$n_neighbors,
                       as.integer(length(requested$folds)))

    # The merged point is what every fold fits at the clamped count.
    point <- which(requested$grid$n_neighbors == smallest &
                     requested$grid$kernel_width == 0.5 &
                     requested$grid$robust == "fair")
    cv <- loop_cv(d$x, d$y, requested$folds, 4, n_neighbors = smallest,
                  kernel_width = 0.5, robust = "fair")
    expect_equal(unname(requested$rmsecv[point, 1, ]),
                 drop(rmse_and_r2(cv, d$y)$rmsecv), tolerance = 1e-10)
  }
  # Kernel widths are never merged, nor sparsity 0 with a robust method.
  d <- tune_fixture()
  res <- korvane_tune(d$x, d$y, ncomp = 3, n_neighbors = 300,
                      kernel_width = c(1, 1e6, Inf), sparsity = c(0, 0.5),
                      robust = c("none", "hampel"), folds = 3)
  expect_identical(nrow(res$grid), 3L * 2L * 2L)
  expect_true(all(res$grid$n_neighbors == 40))
})

test_that("distance spaces, scaling and averaging ranges are grid dimensions", {
  d <- tune_fixture(n = 60, p = 20, seed = 21)
  d$x[, 1:5] <- d$x[, 1:5] * 50   # so that scaling changes the neighbours
  tune <- function(...)
    korvane_tune(d$x, d$y, ncomp = 4, n_neighbors = c(20, 40),
                 kernel_width = 1, folds = 4, calibrate = FALSE, ...)
  spaces <- c("pca", "correlation")
  ranges <- list(NULL, c(2, 4))
  res <- tune(distance = spaces, scale = c(TRUE, FALSE), ncomp_average = ranges)
  expect_identical(nrow(res$grid), 2L * 2L * 2L * 2L)
  expect_setequal(res$grid$ncomp_average, c("none", "2-4"))
  expect_true("k=20, distance=correlation, scale=TRUE, avg=2-4" %in%
                rownames(res$criterion))

  # Every point scores what a tuning with that point's settings alone does
  # on the same folds; an averaging point's error stands at its largest
  # count.
  for (point in seq_len(nrow(res$grid))) {
    g <- res$grid[point, ]
    range <- if (g$ncomp_average == "none") NULL else c(2, 4)
    alone <- tune(distance = g$distance, scale = g$scale,
                  ncomp_average = range)
    same <- alone$grid$n_neighbors == g$n_neighbors
    columns <- if (is.null(range)) 1:4 else 4
    expect_equal(unname(res$rmsecv[point, 1, columns]),
                 unname(alone$rmsecv[same, 1, columns]), tolerance = 1e-12,
                 label = rownames(res$criterion)[point])
    if (!is.null(range))
      expect_true(all(is.na(res$rmsecv[point, 1, 1:3])))
  }
  best <- which(res$criterion == min(res$criterion, na.rm = TRUE),
                arr.ind = TRUE)[1, ]
  chosen <- res$grid[best[1], ]
  expect_identical(res$best$distance, chosen$distance)
  expect_identical(!is.null(res$model$scaling), chosen$scale)
  expect_identical(res$model$settings$ncomp_average,
                   if (chosen$ncomp_average == "none") NULL else c(2L, 4L))
  # The returned model is the one its call makes.
  remade <- eval(res$model$call, list(d = d))
  expect_identical(predict(remade, d$x[1:5, ]), predict(res$model, d$x[1:5, ]))

  # A point of the grid chosen against the caller's other values.
  forced <- tune(distance = "correlation", scale = TRUE,
                 ncomp_average = list(c(2, 4)))
  expect_identical(forced$model$settings$ncomp_average, c(2L, 4L))
  expect_identical(forced$best$distance, "correlation")
  expect_output(print(forced), "distance = \"correlation\", pls_method = \"pls\", scale = TRUE, ncomp_average = \"2-4\"")
})

test_that("several responses are weighed by their standard deviations", {
  d <- tune_fixture(q = 3, seed = 14)
  # Responses in very different units: without the division the third
  # would decide alone.
  d$y <- sweep(d$y, 2, c(1, 0.01, 1000), "*")
  res <- quiet_neighbour_check(
    korvane_tune(d$x, d$y, ncomp = 5, n_neighbors = c(12, 25, 45),
                 kernel_width = c(0.3, Inf), folds = 4))
  spread <- c(sd(d$y[, 1]), sd(d$y[, 2]), sd(d$y[, 3]))
  criterion <- matrix(NA_real_, nrow(res$grid), 5)
  for (point in seq_len(nrow(res$grid))) {
    cv <- loop_cv(d$x, d$y, res$folds, 5,
                  n_neighbors = res$grid$n_neighbors[point],
                  kernel_width = res$grid$kernel_width[point])
    rmsecv <- rmse_and_r2(cv, d$y)$rmsecv
    # rmsecv stays per response, in each response's units.
    expect_equal(unname(res$rmsecv[point, , ]), rmsecv, tolerance = 1e-10)
    for (count in 1:5)
      criterion[point, count] <- (rmsecv[1, count] / spread[1] +
                                    rmsecv[2, count] / spread[2] +
                                    rmsecv[3, count] / spread[3]) / 3
  }
  expect_equal(unname(res$criterion), criterion, tolerance = 1e-10)
  best <- which(criterion == min(criterion), arr.ind = TRUE)[1, ]
  expect_identical(c(res$best$point, res$best$ncomp), unname(best))
  expect_equal(res$best$rmsecv, min(criterion), tolerance = 1e-10)
  expect_equal(res$grid$rmsecv, apply(criterion, 1, min), tolerance = 1e-10)
  # The unweighted mean would have chosen by the third response alone here.
  unweighted <- apply(res$rmsecv, c(1, 3), mean)
  expect_equal(which(unweighted == min(unweighted), arr.ind = TRUE)[1, ],
               which(res$rmsecv[, 3, ] == min(res$rmsecv[, 3, ]),
                     arr.ind = TRUE)[1, ])
  expect_output(print(res), "mean RMSECV / sd")
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  # The curves show the weighed criterion, not any response's RMSECV.
  expect_invisible(drawn <- plot(res))
  expect_equal(drawn$rmsecv$rmsecv, as.vector(res$criterion))
  expect_equal(drawn$rmsecv$rmsecv, as.vector(criterion), tolerance = 1e-10)
  chosen <- drawn$rmsecv[drawn$rmsecv$chosen, ]
  expect_identical(unique(chosen$point), res$best$point)
  expect_equal(min(chosen$rmsecv), res$best$rmsecv)
})

test_that("predict, coef and summary of a tuning result are those of its model", {
  d <- tune_fixture(n = 70)
  frame <- data.frame(y = d$y[, 1], spectra = I(d$x))
  tuned <- list(
    matrix = korvane_tune(d$x[1:60, ], d$y[1:60, ], ncomp = 4,
                          n_neighbors = c(20, 40), kernel_width = c(1, Inf),
                          robust = c("none", "fair"), folds = 4),
    formula = korvane_tune(y ~ spectra, data = frame[1:60, ], ncomp = 4,
                           n_neighbors = c(20, 40), kernel_width = 1,
                           folds = 4))
  queries <- list(matrix = d$x[61:70, ], formula = frame[61:70, ])
  for (name in names(tuned)) {
    res <- tuned[[name]]
    newdata <- queries[[name]]
    calls <- list(
      function(f) f(res),
      function(f) f(res, newdata),
      function(f) f(res, newdata, ncomp = c(1, 3)),
      function(f) f(res, newdata, interval = "prediction", level = 0.8),
      function(f) f(res, newdata, type = "local"))
    for (call in calls)
      expect_identical(call(predict), call(function(x, ...)
        predict(x$model, ...)), label = name)
    expect_identical(coef(res, newdata), coef(res$model, newdata),
                     label = name)
    expect_identical(dim(coef(res, newdata)), c(10L, 30L, 1L))
    expect_identical(summary(res), summary(res$model), label = name)
  }
})

test_that("robust fits centre on the median by default; plain fits are unchanged", {
  d <- tune_fixture(n = 80, p = 20)
  train <- 1:60
  fit <- function(...) korvane(d$x[train, ], d$y[train, ], ncomp = 4,
                               n_neighbors = 25, ...)
  pred <- function(model) predict(model, d$x[-train, ])
  for (method in c("fair", "hampel")) {
    default <- fit(robust = method)
    expect_identical(default$settings$center, "median")
    expect_identical(pred(default), pred(fit(robust = method, center = "median")))
    by_mean <- fit(robust = method, center = "mean")
    expect_identical(by_mean$settings$center, "mean")
    expect_false(isTRUE(all.equal(pred(default), pred(by_mean))))
    expect_output(print(default), sprintf("robust reweighting: %s, median centring",
                                          method))
  }
  # Without a robust method the centre is the weighted mean whatever
  # `center` says, on the basic and on the general routine alike.
  for (sparsity in c(0, 0.3)) {
    plain <- fit(sparsity = sparsity)
    expect_identical(plain$settings$center, "mean")
    for (center in c("mean", "median"))
      expect_identical(fit(sparsity = sparsity, center = center)$settings,
                       plain$settings)
    expect_identical(pred(fit(sparsity = sparsity, center = "median")),
                     pred(plain))
  }
  # Bit for bit what the native routines give with the mean centre, as
  # before the robust default changed.
  x <- d$x[train, ]
  y <- d$y[train, , drop = FALSE]
  xq <- d$x[-train, ]
  expect_identical(unname(pred(fit(distance = "raw"))),
                   unname(predict_cpp(x, y, xq, n_comp = 4L, kernel_width = 1,
                                      n_neighbors = 25L)[, , 1:4, drop = FALSE]))
  expect_identical(unname(pred(fit(distance = "raw", sparsity = 0.3,
                                   center = "median"))),
                   unname(general(x, y, xq, comp_list = 1:4, n_neighbors = 25L,
                                  sparsity = 0.3, max_iter = 30L,
                                  mean_center = TRUE, tol = 1e-10)))
  # Tuning passes the default on.
  tuned <- korvane_tune(d$x, d$y, ncomp = 3, n_neighbors = 20,
                        kernel_width = 1, robust = "fair", folds = 3)
  expect_identical(tuned$model$settings$center, "median")
})

test_that("with gross response outliers the robust default beats plain fits", {
  # 10% of the training responses shifted by +10 standard deviations; the
  # held-out responses are clean. Fair reweighting around the median (the
  # default centre) beats the plain fit, and the mean centre, every time;
  # with 80 neighbours it has less than a third of the plain error.
  cases <- expand.grid(seed = 1:3, n_neighbors = c(40, 80))
  for (i in seq_len(nrow(cases))) {
    d <- simulate_spectra(n = 250, p = 80, seed = cases$seed[i])
    train <- 1:150
    y <- d$y[train, , drop = FALSE]
    set.seed(cases$seed[i] + 1000)
    hit <- sample.int(150, 15)
    y[hit, ] <- y[hit, ] + 10 * sd(y[, 1])
    rmsep <- function(...) {
      model <- korvane(d$x[train, ], y, ncomp = 5,
                       n_neighbors = cases$n_neighbors[i], ...)
      sqrt(mean((predict(model, d$x[-train, ], ncomp = 5) - d$y[-train, ])^2))
    }
    label <- sprintf("seed %d, k %d", cases$seed[i], cases$n_neighbors[i])
    plain <- rmsep()
    robust <- rmsep(robust = "fair")
    expect_lt(robust, plain, label = label)
    expect_lt(robust, rmsep(robust = "fair", center = "mean"), label = label)
    if (cases$n_neighbors[i] == 80) expect_lt(robust, plain / 3, label = label)
  }
})

test_that("the robust criterion is the scaled median absolute residual, per MAD", {
  d <- tune_fixture(q = 2, seed = 15)
  d$y[, 2] <- 100 * d$y[, 2]
  res <- korvane_tune(d$x, d$y, ncomp = 4, n_neighbors = c(15, 40),
                      kernel_width = c(0.5, Inf), folds = 4,
                      criterion = "robust", calibrate = FALSE)
  expect_identical(res$criterion_type, "robust")
  criterion <- matrix(NA_real_, nrow(res$grid), 4)
  for (point in seq_len(nrow(res$grid))) {
    cv <- loop_cv(d$x, d$y, res$folds, 4,
                  n_neighbors = res$grid$n_neighbors[point],
                  kernel_width = res$grid$kernel_width[point])
    # rmsecv and r2 stay the ordinary ones.
    expect_equal(unname(res$rmsecv[point, , ]), rmse_and_r2(cv, d$y)$rmsecv,
                 tolerance = 1e-10)
    for (count in 1:4) {
      robust <- vapply(1:2, function(j)
        1.4826 * median(abs(cv[, j, count] - d$y[, j])), numeric(1))
      criterion[point, count] <- mean(robust / c(mad(d$y[, 1]), mad(d$y[, 2])))
    }
  }
  expect_equal(unname(res$criterion), criterion, tolerance = 1e-10)
  best <- which(criterion == min(criterion), arr.ind = TRUE)[1, ]
  expect_identical(c(res$best$point, res$best$ncomp), unname(best))
  expect_equal(res$grid$rmsecv, apply(criterion, 1, min), tolerance = 1e-10)
  expect_output(print(res), "mean robust RMSECV / MAD")
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  drawn <- plot(res)
  expect_equal(drawn$rmsecv$rmsecv, as.vector(res$criterion))
})

test_that("among gross response outliers the robust criterion chooses a robust fit", {
  # 10% of the training responses shifted by +10 standard deviations; the
  # held-out responses are clean. The plain RMSECV is dominated by the
  # shifted rows and keeps the plain fit that chases them.
  d <- simulate_spectra(n = 250, p = 80, seed = 2)
  train <- 1:150
  y <- d$y[train, , drop = FALSE]
  set.seed(1002)
  hit <- sample.int(150, 15)
  y[hit, ] <- y[hit, ] + 10 * sd(y[, 1])
  tune <- function(criterion)
    korvane_tune(d$x[train, ], y, ncomp = 5, n_neighbors = c(50, 100),
                 kernel_width = c(1, Inf), robust = c("none", "fair", "hampel"),
                 folds = 5, criterion = criterion, calibrate = FALSE)
  rmsep <- function(tuned)
    sqrt(mean((predict(tuned, d$x[-train, ], ncomp = tuned$best$ncomp) -
                 d$y[-train, ])^2))
  plain <- tune("rmse")
  robust <- tune("robust")
  expect_identical(plain$best$robust, "none")
  expect_true(robust$best$robust %in% c("fair", "hampel"))
  expect_lt(rmsep(robust), rmsep(plain) / 3)
  expect_output(print(robust), "robust RMSECV")
})

test_that("the direction rule is a grid dimension whose folds fit modified PLS", {
  d <- tune_fixture(n = 60)
  d$x[, 1:3] <- d$x[, 1:3] * 30
  res <- korvane_tune(d$x, d$y, ncomp = 4, n_neighbors = 30, kernel_width = 1,
                      pls_method = c("pls", "mpls"), folds = 4, seed = 2)
  expect_identical(res$grid$pls_method, c("pls", "mpls"))
  expect_match(rownames(res$rmsecv), "pls=mpls", all = FALSE)
  # The modified point's criterion is that of tuning modified PLS alone.
  alone <- korvane_tune(d$x, d$y, ncomp = 4, n_neighbors = 30,
                        kernel_width = 1, pls_method = "mpls", folds = 4,
                        seed = 2)
  expect_equal(unname(res$rmsecv[2, , ]), unname(alone$rmsecv[1, , ]))
  expect_identical(res$model$settings$pls_method,
                   res$grid$pls_method[res$best$point])
})

test_that("the default tuning tries both direction rules and three spaces, and predicts with the stack of its points", {
  d <- tune_fixture(n = 70)
  res <- quiet_neighbour_check(korvane::korvane_tune(
    d$x[1:60, ], d$y[1:60, ], ncomp = 4, n_neighbors = c(20, 40),
    kernel_width = c(1, Inf), folds = 4))
  expect_setequal(unique(res$grid$pls_method), c("pls", "mpls"))
  expect_setequal(unique(res$grid$distance), c("pca", "pls", "correlation"))
  expect_s3_class(res$stack, "korvane_stack")
  if (is.null(res$stack$fallback)) {
    expect_identical(predict(res, d$x[61:70, ]), predict(res$stack, d$x[61:70, ]))
    expect_identical(dimnames(predict(res, d$x[61:70, ]))[[3]], "stacked")
  }
  # The chosen model's call and every member's remake their models.
  for (model in c(list(res$model), res$stack$members))
    expect_identical(predict(update(model), d$x[61:70, ]),
                     predict(model, d$x[61:70, ]))
})

test_that("a library with flat rows is tuned without the correlation space, with a warning", {
  d <- tune_fixture(n = 60)
  x <- d$x
  x[c(7, 31), ] <- 0.5
  expect_warning(
    res <- quiet_neighbour_check(korvane::korvane_tune(
      x, d$y, ncomp = 3, n_neighbors = c(15, 30), kernel_width = 1,
      folds = 3)),
    "rows 7, 31 of `x` do not vary", class = "korvane_default_space")
  expect_setequal(unique(res$grid$distance), c("pca", "pls"))
  # Asked for, the space keeps its own error.
  expect_error(korvane::korvane_tune(x, d$y, ncomp = 3, n_neighbors = 15,
                                     kernel_width = 1, folds = 3,
                                     distance = "correlation"),
               "needs rows of `x` that vary", class = "korvane_input_error")
})

test_that("a space that a fold cannot make fails that space's points, not the tuning", {
  # One predictor. Rows 5-12, fold 1's training part, have no covariance
  # with the responses (exactly, in integers), so that fold has no PLS
  # space; rows 1-4 give the other folds and the library one.
  x <- cbind(c(5, 6, 7, 8, 1, 2, 3, 4, 1, 2, 3, 4))
  y <- c(5, 6, 7, 8, 1, -1, -1, 1, 1, -1, -1, 1)
  folds <- list(1:4, c(5, 9), c(6, 10), c(7, 11), c(8, 12))
  res <- quiet_neighbour_check(suppressWarnings(korvane::korvane_tune(
    x, y, ncomp = 1, n_neighbors = c(4, 8), kernel_width = Inf,
    folds = folds, distance = c("pca", "pls"), pls_method = "pls",
    calibrate = FALSE, stack = FALSE)))
  pls <- res$grid$distance == "pls"
  expect_true(all(grepl("^fold 1: `distance = \"pls\"` needs training predictors",
                        res$grid$error[pls])))
  expect_true(all(is.na(res$grid$error[!pls])))
  expect_identical(res$best$distance, "pca")
})

test_that("bounded validation within the budget is full validation", {
  d <- tune_fixture()
  tune <- function(...)
    quiet_neighbour_check(korvane::korvane_tune(
      d$x, d$y, ncomp = 4, n_neighbors = c(15, 30), kernel_width = c(1, Inf),
      folds = 4, progress = FALSE, ...))
  full <- tune(validate = Inf)
  for (budget in list(nrow(d$x), 1500, "all")) {
    within <- tune(validate = budget)
    within$call <- full$call <- within$stack$call <- full$stack$call <- NULL
    expect_identical(within, full)
  }
  expect_true(all(full$folds > 0))
  expect_null(full$model$calibration$rows)
})

test_that("above the budget, the held-out rows are spread out and predicted by fold models on every other row", {
  d <- tune_fixture(n = 150, p = 20, seed = 21)
  tune <- function(...)
    quiet_neighbour_check(korvane::korvane_tune(
      d$x, d$y, ncomp = 4, n_neighbors = c(15, 40), kernel_width = c(1, Inf),
      distance = "pca", folds = 4, validate = 40, progress = FALSE, ...))
  res <- tune(threads = 1)
  held <- res$folds > 0
  expect_identical(res$validated, 40L)
  expect_identical(sum(held), 40L)
  expect_identical(tabulate(res$folds[held]), rep(10L, 4))
  # Every tenth of the response range has its share (4 rows, give or take).
  decile <- cut(d$y[, 1], quantile(d$y[, 1], 0:10 / 10), include.lowest = TRUE)
  expect_true(all(table(decile[held]) >= 3))
  # The chosen point's predictions are those of korvane() on every row but
  # the fold's held-out ones; the others have none.
  expect_true(all(is.na(res$predictions[!held, , ])))
  expect_true(all(is.na(fitted(res)[!held])))
  expect_equal(fitted(res)[held], drop(d$y)[held] - residuals(res)[held])
  for (v in 1:4) {
    out <- res$folds == v
    fit <- korvane(d$x[!out, ], d$y[!out, ], ncomp = 4,
                   n_neighbors = res$best$n_neighbors_folds,
                   kernel_width = res$best$kernel_width,
                   pls_method = res$best$pls_method)
    expect_equal(unname(res$predictions[out, , ]),
                 unname(predict(fit, d$x[out, ], ncomp = 1:4)[, 1, ]),
                 tolerance = 1e-10)
  }
  # RMSECV, the stack's errors and the summary use the held-out rows alone.
  expect_equal(unname(res$rmsecv[res$best$point, 1, ]),
               unname(sqrt(colMeans((res$predictions[held, 1, ] -
                                       d$y[held, 1])^2))))
  stacked <- res$stack$predictions[held, 1, 1]
  expect_equal(res$stack$rmsecv["stacked", 1],
               sqrt(mean((stacked - d$y[held, 1])^2)))
  expect_equal(summary(res)$cross_validation[1, "RMSECV"],
               res$stack$rmsecv["stacked", 1])
  expect_output(print(res), "40 held out of 150 rows")
  expect_output(print(res), "320 local fits, 40 per grid point")
  # The calibration holds the same rows, and gives intervals.
  cal <- res$model$calibration
  expect_identical(cal$rows, which(held))
  expect_identical(dim(cal$residuals)[1], 40L)
  expect_equal(cal$residuals[, 1, 4], res$predictions[held, 1, 4] - d$y[held, 1],
               ignore_attr = TRUE)
  expect_identical(res$stack$calibration$rows, which(held))
  expect_true(all(is.na(fitted(res$model)[!held])))
  intervals <- predict(res, d$x[1:5, ], interval = "prediction")
  expect_true(all(intervals[, "lwr"] < intervals[, "fit"] &
                  intervals[, "fit"] < intervals[, "upr"]))
  # The same seed holds out the same rows in every repeat and on any number
  # of threads; another seed other rows.
  fields <- c("grid", "rmsecv", "predictions", "folds", "best")
  two <- tune(threads = 2)
  expect_identical(two[fields], res[fields])
  expect_identical(two$stack$weights, res$stack$weights)
  expect_identical(two$model$calibration, res$model$calibration)
  repeated <- tune(repeats = 2)
  expect_identical(repeated$repeat_folds[, 1] > 0, held)
  expect_identical(repeated$repeat_folds[, 2] > 0, held)
  expect_false(identical(repeated$repeat_folds[, 1], repeated$repeat_folds[, 2]))
  expect_false(identical(tune(seed = 2)$folds > 0, held))
})

test_that("bounded validation holds out whole groups, and given folds hold out every row", {
  d <- tune_fixture(n = 150, p = 20, seed = 22)
  groups <- rep(1:50, each = 3)
  tune <- function(..., folds = 4)
    quiet_neighbour_check(korvane_tune(
      d$x, d$y, ncomp = 3, n_neighbors = c(15, 40), folds = folds,
      validate = 45, progress = FALSE, ...))
  grouped <- tune(groups = groups)
  # Each group is held out whole, in one fold, or not at all.
  per_group <- tapply(grouped$folds, groups, function(f) length(unique(f)))
  expect_true(all(per_group == 1))
  expect_identical(sum(grouped$folds > 0), 45L)
  expect_true(all(tapply(grouped$folds > 0, groups, any) ==
                  tapply(grouped$folds > 0, groups, all)))
  for (type in c("consecutive", "interleaved"))
    expect_true(all(tune(segment_type = type)$folds > 0))
  listed <- tune(folds = split(seq_len(150), rep(1:3, 50)))
  expect_true(all(listed$folds > 0))
})

test_that("screening scores every point on a sample of held-out rows and carries the best 8 on, as full validation would score them", {
  d <- tune_fixture(n = 150, p = 20, seed = 23)
  tune <- function(...)
    quiet_neighbour_check(korvane::korvane_tune(
      d$x, d$y, ncomp = 4, n_neighbors = c(10, 20, 40),
      kernel_width = c(0.5, 1, 2, Inf), distance = "pca", folds = 4,
      progress = FALSE, ...))
  full <- tune(screen = Inf)
  screened <- tune(screen = 30)
  grid <- screened$grid
  dropped <- grid$screened
  expect_identical(sum(!dropped), 8L)
  expect_null(full$grid$screened)
  # The survivors are scored, chosen and stacked exactly as without
  # screening: the same fold models predict the same rows.
  for (point in which(!dropped))
    expect_identical(screened$rmsecv[point, , ], full$rmsecv[point, , ])
  expect_true(all(is.na(screened$criterion[dropped, ])))
  expect_false(screened$best$point %in% which(dropped))
  expect_false(any(screened$stack$members$point %in% which(dropped)))
  # A dropped point's error is that of its full-validation predictions on
  # the screening rows, and no survivor did worse there.
  rows <- screened$screening$rows
  expect_length(rows, 30)
  expect_true(all(screened$folds[rows] > 0))
  point <- which(dropped)[1]
  settings <- grid[point, ]
  pred <- matrix(NA_real_, 150, 4)
  for (v in 1:4) {
    out <- screened$folds == v
    fit <- korvane(d$x[!out, ], d$y[!out, ], ncomp = 4,
                   n_neighbors = settings$n_neighbors,
                   kernel_width = settings$kernel_width,
                   pls_method = settings$pls_method)
    pred[out, ] <- predict(fit, d$x[out, ], ncomp = 1:4)[, 1, ]
  }
  expect_equal(unname(screened$rmsecv[point, 1, ]),
               sqrt(colMeans((pred[rows, ] - d$y[rows, 1])^2)),
               tolerance = 1e-10)
  expect_identical(screened$screening$survivors, which(!dropped))
  expect_equal(screened$cost$screened, 30)
  expect_equal(screened$cost$fits, 8 * 150 + 16 * 30)
  expect_output(print(screened), "every grid point on 30 screening rows")
  expect_output(print(screened), "s: dropped at screening")
  # The best full-validation point survives on this fixture, and the
  # choice is then the same.
  expect_identical(screened$best$point, full$best$point)
  # Two threads screen alike.
  two <- tune(screen = 30, threads = 2)
  expect_identical(two[c("grid", "rmsecv", "screening", "best")],
                   screened[c("grid", "rmsecv", "screening", "best")])
  # In stages, each sample inside the next: every point on the first, the
  # best 16 on the second, the best 8 of those on every row. A point
  # dropped at the last stage has the error of one stage on its rows.
  staged <- tune(screen = c(20, 40))
  one_stage <- tune(screen = 40)
  stages <- staged$screening$stages
  expect_identical(lengths(lapply(stages, `[[`, "rows")), c(20L, 40L))
  expect_true(all(stages[[1]]$rows %in% stages[[2]]$rows))
  expect_identical(stages[[2]]$rows, one_stage$screening$rows)
  expect_length(stages[[1]]$survivors, 16)
  expect_true(all(stages[[2]]$survivors %in% stages[[1]]$survivors))
  kept <- staged$screening$survivors
  expect_identical(kept, stages[[2]]$survivors)
  expect_identical(which(!staged$grid$screened), kept)
  for (point in kept)
    expect_identical(staged$rmsecv[point, , ], full$rmsecv[point, , ])
  last_dropped <- setdiff(stages[[1]]$survivors, kept)
  for (point in last_dropped)
    expect_identical(staged$rmsecv[point, , ], one_stage$rmsecv[point, , ])
  expect_equal(staged$cost$fits, 24 * 20 + 16 * 20 + 8 * 110)
  expect_output(print(staged),
                "every grid point on 20 screening rows,\\s+the best 16 on 40")
  # Small grids and few held-out rows are not screened.
  expect_null(tune(screen = 75)$grid$screened)
  expect_error(tune(screen = c(40, 20)), class = "korvane_input_error")
  expect_error(tune(screen = 1), class = "korvane_input_error")
  expect_error(tune(screen = "a"), class = "korvane_input_error")
})

test_that("a tuning reports one neighbour count, with the requested one beside it", {
  d <- simulate_spectra(n = 50, p = 12, q = 1, seed = 41)
  # 50 rows in 5 folds: training parts of 40; 100 and 200 merge into 40 on
  # the folds and mean all 50 rows in the final model.
  tuned <- korvane_tune(d$x, d$y, ncomp = 3, n_neighbors = c(100, 200),
                        kernel_width = 1, folds = 5)
  b <- tuned$best
  expect_identical(b$n_neighbors, 50)
  expect_identical(b$n_neighbors_requested, 200)
  expect_identical(b$n_neighbors_folds, tuned$grid$n_neighbors[b$point])
  expect_identical(b$n_neighbors_folds, 40)
  expect_identical(tuned$model$settings$n_neighbors, 50L)
  expect_identical(tuned$model$call$n_neighbors, 50)
  expect_output(print(tuned),
                "Chosen: n_neighbors = 50 \\(requested 200; 40 on the folds\\)")
  expect_output(print(summary(tuned)), "n_neighbors = 50")
  expect_output(print(summary(tuned)), "50 \\(requested 200\\)")
  expect_output(print(tuned$model), "50 neighbours \\(requested 200\\)")
  # Unclamped counts read plainly.
  plain <- korvane_tune(d$x, d$y, ncomp = 3, n_neighbors = 20,
                        kernel_width = 1, folds = 5)
  expect_identical(plain$best[c("n_neighbors", "n_neighbors_requested",
                                "n_neighbors_folds")],
                   list(n_neighbors = 20, n_neighbors_requested = 20,
                        n_neighbors_folds = 20))
  expect_output(print(plain), "Chosen: n_neighbors = 20, kernel_width")
  expect_false(any(grepl("requested", capture.output(print(plain$model)))))
})
