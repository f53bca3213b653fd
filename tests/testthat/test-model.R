# The user-facing layer: korvane() objects, predict() through the three
# native routines, distance spaces, chunking and diagnostics.

# spectra, train, x, y, xq, yq (helper-input-errors.R).
list2env(two_response_split(), environment())

test_that("predict() equals the native routines called directly", {
  settings_table <- list(
    plain = list(),
    sparse = list(sparsity = 0.3),
    fair = list(robust = "fair", max_iter = 5),
    hampel_median = list(robust = "hampel", center = "median", max_iter = 5))
  for (case in names(settings_table)) {
    fit <- do.call(korvane, c(list(x, y, ncomp = 6, n_neighbors = 50,
                                   kernel_width = 2, distance = "raw"),
                              settings_table[[case]]))
    s <- fit$settings
    pred <- predict(fit, xq, ncomp = c(2, 6))
    direct <- if (case == "plain") {
      predict_cpp(x, unname(y), xq, n_comp = 6L, kernel_width = 2,
                  n_neighbors = 50L, tol = s$tol)[, , c(2, 6)]
    } else {
      do.call(general, c(list(x, unname(y), xq, x, xq, c(2L, 6L)),
                         native_settings(s)))[, , c(2, 6)]
    }
    expect_identical(unname(pred), direct, label = case)
  }

  fit <- korvane(x, y, ncomp = 6, n_neighbors = 50, robust = "fair",
                 distance = "raw")
  local <- predict(fit, xq, type = "local", conf_level = 0.9)
  direct <- do.call(local_cpp, c(list(x, unname(y), xq, x, xq, 6L),
                                 native_settings(fit$settings),
                                 list(conf_level = 0.9)))
  expect_identical(unname(local$predictions), direct$pred)
  expect_identical(unname(local$coefficients), direct$coef)
  expect_identical(unname(as.matrix(local$reliability[1:11])),
                   direct$reliability)
  expect_identical(unname(local$vip), direct$vip)
  expect_identical(unname(local$selected), direct$selected != 0)
  expect_identical(unname(local$weight_sums),
                   cbind(direct$omega_sum, direct$omega_robust_sum))
  expect_identical(unname(local$selection_counts), direct$selected_comp)
  expect_identical(unname(local$component_counts), direct$comp_count[, 1])
})

test_that("plain models switch routines by neighbourhood share, with the same predictions", {
  # 120 training rows: up to 18 neighbours (15%) go through the general
  # routine, more through the basic one. Each side equals its own routine
  # exactly and the other to rounding, and a query's prediction does not
  # depend on the queries beside it.
  cases <- list(list(k = 6, engine = "general"), list(k = 18, engine = "general"),
                list(k = 19, engine = "predict"), list(k = 120, engine = "predict"))
  for (case in cases) {
    label <- paste("k =", case$k)
    fit <- korvane(x, y, ncomp = 5, n_neighbors = case$k, kernel_width = 2,
                   distance = "raw")
    expect_identical(korvane:::response_engine(fit), case$engine, label = label)
    pred <- unname(predict(fit, xq, threads = 1))
    s <- fit$settings
    basic <- predict_cpp(x, unname(y), xq, n_comp = 5L, kernel_width = 2,
                         n_neighbors = as.integer(case$k), tol = s$tol)
    general_pred <- do.call(general, c(list(x, unname(y), xq, x, xq, 1:5),
                                       native_settings(s)))
    own <- if (case$engine == "predict") basic else general_pred
    other <- if (case$engine == "predict") general_pred else basic
    expect_identical(pred, own, label = label)
    expect_equal(pred, other, tolerance = 1e-10, label = label)
    alone <- unname(predict(fit, xq[7, , drop = FALSE], threads = 1))
    expect_equal(alone[1, , ], pred[7, , ], tolerance = 1e-12, label = label)
  }
  # Sparse, robust and modified-PLS models stay with the general routine.
  for (args in list(list(sparsity = 0.2), list(robust = "fair"),
                    list(pls_method = "mpls")))
    expect_identical(korvane:::response_engine(do.call(
      korvane, c(list(x, y, n_neighbors = 100), args))), "general")
})

test_that("results carry dimnames and keep the queries' row names", {
  named_x <- x
  colnames(named_x) <- paste0("nm", 1:40)
  named_q <- xq
  colnames(named_q) <- colnames(named_x)
  rownames(named_q) <- paste0("sample", seq_len(nrow(xq)))
  fit <- korvane(named_x, data.frame(fat = y[, 1], water = y[, 2]), ncomp = 4)
  pred <- predict(fit, named_q, ncomp = c(1, 4))
  expect_identical(dimnames(pred), list(rownames(named_q), c("fat", "water"),
                                        c("1 comps", "4 comps")))
  local <- predict(fit, named_q, type = "local")
  expect_identical(dimnames(local$coefficients),
                   list(rownames(named_q), colnames(named_x), c("fat", "water")))
  expect_identical(rownames(local$reliability), rownames(named_q))
  expect_named(local$reliability, c(
    "effective_neighbors", "nearest_distance", "components", "T2", "T2_limit",
    "SPE", "SPE_limit", "T2_train_quantile", "SPE_train_quantile",
    "T2_train_fraction", "SPE_train_fraction", "GH"))
  expect_identical(coef(fit, named_q), local$coefficients)
  expect_identical(coef(local), local$coefficients)
  # A vector response gets one column named "y"; no newdata predicts the
  # training rows.
  fit1 <- korvane(x, y[, 1], ncomp = 3)
  expect_identical(dimnames(predict(fit1))[[2]], "y")
  expect_identical(dim(predict(fit1)), c(120L, 1L, 3L))
})

test_that("chunking and future plans never change the results", {
  fit <- korvane(x, y, ncomp = 5, n_neighbors = 40, robust = "hampel",
                 max_iter = 4)
  whole <- predict(fit, xq)
  expect_identical(predict(fit, xq, chunk_size = 1), whole)
  expect_identical(suppressMessages(
    predict(fit, xq, chunk_size = 17, progress = TRUE)), whole)

  # The basic routine's blocks are 256 queries: chunks are rounded up to
  # whole blocks, so 300 queries in chunks of "10" equal one call.
  many <- simulate_spectra(n = 420, p = 30, seed = 4)
  plain <- korvane(many$x[1:120, ], many$y[1:120, ], ncomp = 4,
                   n_neighbors = 60)
  queries <- many$x[121:420, ]
  expect_identical(predict(plain, queries, chunk_size = 10),
                   predict(plain, queries, chunk_size = 5000))

  local_fit <- korvane(x, y, ncomp = 5, n_neighbors = 40)
  one_call <- predict(local_fit, xq, type = "local", chunk_size = 1000)
  chunked <- predict(local_fit, xq, type = "local", chunk_size = 16)
  expect_identical(chunked$predictions, one_call$predictions)
  expect_identical(chunked$reliability, one_call$reliability)
  expect_identical(chunked$selection_counts, one_call$selection_counts)
  expect_identical(chunked$component_counts, one_call$component_counts)
  # Weight sums are added chunk by chunk: equal up to the order of addition.
  expect_equal(chunked$weight_sums, one_call$weight_sums, tolerance = 1e-13)

  skip_on_cran()
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  expect_identical(predict(fit, xq, chunk_size = 16), whole)
  expect_identical(predict(local_fit, xq, type = "local", chunk_size = 16),
                   chunked)
})

test_that("the formula interface agrees with the matrix interface", {
  frame <- data.frame(fat = y[, 1], nir = I(x))
  by_formula <- korvane(fat ~ nir, data = frame, ncomp = 5,
                        n_neighbors = 40)
  by_matrix <- korvane(x, y[, 1], ncomp = 5, n_neighbors = 40)
  pred_formula <- predict(by_formula, data.frame(nir = I(xq)))
  pred_matrix <- predict(by_matrix, xq)
  expect_identical(unname(pred_formula), unname(pred_matrix))
  expect_identical(dimnames(pred_formula)[[2]], "fat")
  # The formula named, as in lm(formula = ...): dispatch finds it all the same.
  named <- korvane(formula = fat ~ nir, data = frame, ncomp = 5,
                   n_neighbors = 40)
  expect_identical(predict(named, data.frame(nir = I(xq))), pred_formula)

  # Several response columns, a subset, and predictors named one by one.
  frame2 <- data.frame(a = x[, 1], b = x[, 2], c = x[, 3], r = y[, 2])
  sub <- korvane(r ~ a + b + c, data = frame2, subset = 1:100, ncomp = 2,
                 distance = "raw")
  direct <- korvane(x[1:100, 1:3], y[1:100, 2], ncomp = 2, distance = "raw")
  new_rows <- data.frame(a = xq[, 1], b = xq[, 2], c = xq[, 3])
  expect_identical(unname(predict(sub, new_rows)),
                   unname(predict(direct, xq[, 1:3])))
})

test_that("PCA distance space projects queries with the training PCA", {
  for (scale in c(TRUE, FALSE)) {
    fit <- korvane(x, y, pca_ncomp = 3, pca_scale = scale)
    reference <- stats::prcomp(x, rank. = 3)
    scores <- reference$x
    query_scores <- predict(reference, xq)
    if (scale) {
      query_scores <- sweep(query_scores, 2, reference$sdev[1:3], "/")
      scores <- sweep(scores, 2, reference$sdev[1:3], "/")
    }
    # Coordinates are unique up to the sign of each component: compare
    # the distances they imply.
    train_coords <- fit$distance$train
    query_coords <- korvane:::query_coordinates(fit$distance, xq, NULL)
    expect_equal(as.matrix(dist(rbind(train_coords, query_coords))),
                 as.matrix(dist(rbind(scores, query_scores))),
                 tolerance = 1e-10, ignore_attr = TRUE)
  }
  # A training row used as a query is at distance 0 from itself.
  fit <- korvane(x, y, ncomp = 3, n_neighbors = 30)
  local <- predict(fit, x[c(3, 77), ], type = "local")
  expect_equal(local$reliability$nearest_distance, c(0, 0), tolerance = 1e-7)
  # The default keeps the components that explain 99% of the variance.
  explained <- cumsum(prcomp(x)$sdev^2) / sum(prcomp(x)$sdev^2)
  expect_identical(fit$distance$ncomp, which(explained >= 0.99)[1])
})

test_that("user-supplied distance coordinates need query coordinates", {
  coords <- spectra$y[, 1, drop = FALSE]
  fit <- korvane(x, y, ncomp = 3, n_neighbors = 20,
                 distance = coords[train, , drop = FALSE])
  pred <- predict(fit, xq, newdist = coords[-train, , drop = FALSE])
  direct <- predict_cpp(x, unname(y), xq, coords[train, , drop = FALSE],
                        coords[-train, , drop = FALSE], n_comp = 3L,
                        kernel_width = 1, n_neighbors = 20L, tol = 1e-10)
  expect_identical(unname(pred), direct)
})

test_that("max_iter is only a robust setting: plain models accept any value", {
  expect_s3_class(korvane(x, y, max_iter = 0), "korvane")
})

test_that("accuracy is RMSEP and R2 per component count", {
  fit <- korvane(x, y, ncomp = 4, n_neighbors = 60)
  pred <- predict(fit, xq)
  acc <- korvane_accuracy(pred, yq)
  for (j in 1:2) for (a in 1:4) {
    residual <- pred[, j, a] - yq[, j]
    expect_equal(acc$rmsep[j, a], sqrt(mean(residual^2)))
    expect_equal(acc$r2[j, a], 1 - sum(residual^2) / sum((yq[, j] - mean(yq[, j]))^2))
  }
  expect_identical(dimnames(acc$rmsep), list(c("y1", "y2"), paste(1:4, "comps")))
  local <- predict(fit, xq, type = "local")
  expect_equal(korvane_accuracy(local, yq)$rmsep[, 1],
               acc$rmsep[, 4], tolerance = 1e-10)
  expect_output(print(acc), "RMSEP")
})

test_that("print and summary run; the charts draw and return what they drew", {
  fit <- korvane(x, y, ncomp = 4, n_neighbors = 50, robust = "hampel")
  expect_output(print(fit), "up to 4 components, 50 neighbours")
  expect_output(print(summary(fit)), "hampel_probs")
  local <- predict(fit, xq, type = "local")
  expect_output(print(local), "30 queries")
  expect_output(print(summary(local)), "Beyond the T2 limit")
  accuracy <- korvane_accuracy(predict(fit, xq), yq)
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  drawn <- plot(local)
  vip <- plot(local, which = "vip")
  errors <- plot(accuracy)
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)

  # What the charts drew, from the local results and the accuracy.
  expect_named(drawn, c("reliability", "vip", "weights"))
  rel <- local$reliability
  ratio <- function(stat, limit) {
    r <- stat / limit
    ifelse(is.finite(r), r, NA_real_)
  }
  t2 <- ratio(rel$T2, rel$T2_limit)
  spe <- ratio(rel$SPE, rel$SPE_limit)
  points <- drawn$reliability
  expect_identical(points$query, as.character(1:30))
  expect_equal(points$T2_ratio, t2)
  expect_equal(points$SPE_ratio, spe)
  defined <- !is.na(t2) & !is.na(spe)
  expect_equal(points$x[defined], t2[defined])
  expect_equal(points$y[defined], spe[defined])
  beyond <- (t2 > 1) %in% TRUE | (spe > 1) %in% TRUE
  expect_identical(points$status, ifelse(beyond, "beyond",
                                         ifelse(defined, "within", "undefined")))
  # The fixture has queries of every kind, several without either limit.
  expect_setequal(points$status, c("within", "beyond", "undefined"))
  corner <- sum(is.na(t2) & is.na(spe))
  expect_gt(corner, 1)
  expect_identical(attr(points, "corner_label"), sprintf("%d queries", corner))

  expect_identical(vip, drawn["vip"])
  expect_identical(drawn$vip$predictor, paste0("x", 1:40))
  expect_identical(drawn$vip$at, 1:40)
  expect_false(anyNA(local$vip))
  expect_equal(drawn$vip$mean, unname(colMeans(local$vip)))
  expect_equal(drawn$vip$lower, unname(apply(local$vip, 2, quantile, 0.1)))
  expect_equal(drawn$vip$upper, unname(apply(local$vip, 2, quantile, 0.9)))

  expect_identical(drawn$weights$row, 1:120)
  expect_identical(drawn$weights$similarity,
                   unname(local$weight_sums[, "similarity"]))

  expect_named(errors, "rmsep")
  expect_identical(errors$rmsep$response, rep(c("y1", "y2"), 4))
  expect_identical(errors$rmsep$ncomp, as.numeric(rep(1:4, each = 2)))
  expect_equal(errors$rmsep$rmsep, as.vector(accuracy$rmsep))
  # Predictions of several counts without their model: none is chosen.
  expect_identical(errors$rmsep$chosen, rep(FALSE, 8))
})

test_that("a modified PLS model predicts through the general routine's modified fits and says so", {
  d <- make_data(n = 60, p = 8, m = 6, r = 8, seed = 4)
  d$x[, 1] <- d$x[, 1] * 50
  fit <- korvane(d$x, d$y, ncomp = 4, n_neighbors = 40, distance = "raw",
                 pls_method = "mpls")
  expected <- general(d$x, d$y, d$xq, d$x, d$xq, comp_list = 1:4,
                      n_neighbors = 40L, tol = fit$settings$tol,
                      pls_method = 1L)
  expect_equal(unname(predict(fit, d$xq)), expected, tolerance = 1e-12)
  ordinary <- korvane(d$x, d$y, ncomp = 4, n_neighbors = 40, distance = "raw")
  expect_false(isTRUE(all.equal(predict(fit, d$xq), predict(ordinary, d$xq))))
  local <- predict(fit, d$xq, type = "local", ncomp = 4)
  expect_equal(unname(drop(local$pred)), expected[, , 4], tolerance = 1e-10)
  expect_output(print(fit), "modified PLS")
  expect_output(print(summary(fit)), "mpls")
  # Models saved before the setting existed fit ordinary PLS.
  old <- ordinary
  old$settings$pls_method <- NULL
  old$settings$average_weights <- NULL
  expect_identical(predict(old, d$xq), predict(ordinary, d$xq))
})

test_that("summary() of local results counts queries that were not predicted apart", {
  d <- simulate_spectra(n = 70, p = 20, seed = 43)
  fit <- korvane(d$x[1:60, ], d$y[1:60, ], ncomp = 3, n_neighbors = 30,
                 distance = "raw")
  holed <- d$x[61:70, ]
  holed[c(2, 7), 1] <- NA
  # The rows predicted summarise as they do alone.
  alone <- summary(predict(fit, holed[-c(2, 7), ], type = "local"))
  expect_identical(alone$missing, 0L)
  for (action in list(na.pass, na.exclude)) {
    s <- summary(predict(fit, holed, type = "local", na.action = action))
    expect_identical(c(s$queries, s$missing), c(10L, 2L))
    same <- setdiff(names(alone), c("queries", "missing"))
    expect_identical(s[same], alone[same])
    shown <- capture.output(print(s))
    expect_match(shown[1], "^10 queries \\(2 missing, not predicted")
    expect_identical(shown[-1], capture.output(print(alone))[-1])
  }
})
