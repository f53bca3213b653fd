# Inputs at the edges of what the routines accept: counts that cannot be
# represented, component counts far beyond what the data support, robust
# models that never settle, and repeatability of every routine.

test_that("comp_list entries that truncate into a 32-bit count are accepted as before", {
  # (Entries without one are refused: see test-input-errors.R.)
  dat <- make_data(n = 12, p = 3, m = 2, seed = 4)
  expect_identical(dim(general(dat$x, dat$y, dat$xq, comp_list = c(-0.5, 2.7))),
                   c(2L, 1L, 2L))
  expect_identical(general(dat$x, dat$y, dat$xq, comp_list = c(-0.5, 2.7)),
                   general(dat$x, dat$y, dat$xq, comp_list = c(0, 2)))
})

test_that("component counts far beyond the data cost no more than the result", {
  # Five thousand predictors and a million requested components: directions
  # and loadings sized by the request would pass the 32-bit element limit.
  set.seed(11)
  n <- 10; p <- 5000; count <- 1e6
  x <- matrix(rnorm(n * p), n)
  y <- matrix(x[, 1:3] %*% c(1, -1, 2) + rnorm(n, sd = 0.1))
  xq <- matrix(rnorm(2 * p), 2)
  d <- x[, 1:4]; dq <- xq[, 1:4]
  predict_call <- function(y, n_comp)
    .Call(korvane:::`_korvane_korvane_predict_cpp`, x, y, xq, d, dq, n_comp,
          2, n, 1e-12)

  huge <- predict_call(y, count)
  expect_identical(dim(huge), c(2L, 1L, as.integer(count)))
  # At most n - 1 components; every later slice repeats the last prediction.
  small <- predict_call(y, n - 1)
  expect_equal(huge[, , 1:(n - 1)], small[, , ], tolerance = 1e-10)
  expect_identical(huge[, , count], huge[, , n - 1])
  expect_identical(dim(predict_call(y[, 0, drop = FALSE], count)),
                   c(2L, 0L, as.integer(count)))

  g_huge <- general(x, y, xq, comp_list = c(1, count))
  expect_identical(dim(g_huge), c(2L, 1L, as.integer(count)))
  expect_identical(g_huge[, , 1:12, drop = FALSE],
                   general(x, y, xq, comp_list = 1:12))
  expect_identical(g_huge[, , count], g_huge[, , n - 1])
  expect_identical(dim(general(x, y[, 0, drop = FALSE], xq, comp_list = c(1, count))),
                   c(2L, 0L, as.integer(count)))
})

# Twelve rows whose Hampel reweighting alternates between two fits for ever:
# only max_iter ends the loop.
cycling <- list(
  x = matrix(c(-0.08, 0.84, -0.46, -0.55, 0.74, -0.11, -0.17, -1.09, -3.01,
               -0.59, -0.76, 0.29, 0.42, -1.29, 0.07, -0.81, 1.51, -0.27,
               1.56, -0.24, 1.28, -0.01, -0.4, 0.02), 12),
  y = matrix(c(1.66, -0.27, -1.52, 1.4, 1.34, -2.13, 1.34, -0.12, -4.56,
               -1.37, 0.5, 0.72)),
  xq = matrix(c(0.84, -0.7), 1))

test_that("a robust model that never settles runs max_iter fits and can be interrupted", {
  skip_if_not_installed("callr")
  run <- function(max_iter)
    general(cycling$x, cycling$y, cycling$xq, comp_list = 1, robust_method = 2L,
                 max_iter = max_iter, kernel_width = Inf)
  # The parity of max_iter picks the fit: the loop has not settled.
  expect_false(isTRUE(all.equal(run(2000L), run(2001L))))
  expect_equal(run(2000L), run(2002L))

  started <- tempfile()
  child <- callr::r_bg(function(d, started) {
    library(korvane)
    run <- function(max_iter)
      .Call(korvane:::`_korvane_korvane_general_cpp`, d$x, d$y, d$xq, d$x,
            d$xq, 1, Inf, nrow(d$x), 0, 2L, 1.345, c(0.95, 0.975, 0.999),
            max_iter, TRUE, 1e-12)
    before <- run(20L)
    file.create(started)
    outcome <- tryCatch({
      run(.Machine$integer.max)
      "completed"
    }, interrupt = function(e) "interrupted")
    list(outcome = outcome, same = identical(before, run(20L)))
  }, args = list(d = cycling, started = started), libpath = .libPaths())
  on.exit(child$kill(), add = TRUE)
  while (!file.exists(started) && child$is_alive()) Sys.sleep(0.05)
  Sys.sleep(0.5)
  child$interrupt()
  child$wait(60000)
  expect_false(child$is_alive())
  expect_identical(child$get_result(), list(outcome = "interrupted", same = TRUE))
})

test_that("every routine gives bit-identical results, whatever ran before", {
  a <- make_data(n = 40, p = 6, q = 2, m = 9, seed = 21)
  b <- make_data(n = 25, p = 4, q = 1, m = 5, seed = 22)
  b$y[3] <- 40  # an outlier for the robust fits
  calls <- list(
    predict = function(d) predict_cpp(d$x, d$y, d$xq, d$d, d$dq, n_comp = 4L,
                                      kernel_width = 1, n_neighbors = 20L),
    general_plain = function(d) general(d$x, d$y, d$xq, comp_list = 1:4),
    general_robust = function(d) general(d$x, d$y, d$xq, comp_list = c(2, 4),
                                              robust_method = 1L),
    local_hampel = function(d) local_cpp(d$x, d$y, d$xq, kernel_width = 1, max_iter = 10L,
                                   mean_center = FALSE, tol = 1e-12, robust_method = 2L),
    local_sparse = function(d) local_cpp(d$x, d$y, d$xq, kernel_width = 1, max_iter = 10L,
                                   mean_center = FALSE, tol = 1e-12, sparsity = 0.5))
  first <- lapply(calls, function(f) f(a))
  # Other data and settings in between, in another order.
  for (f in rev(calls)) f(b)
  again <- lapply(calls, function(f) f(a))
  expect_identical(again, first)
  expect_identical(lapply(calls, function(f) f(a)), first)
})

test_that("a result R refuses to allocate is std::bad_alloc and frees the native result", {
  skip_if_not_installed("callr")
  # R's vector memory limit refuses the result's R copy after the native
  # result has been computed; that refusal must unwind like any failure.
  out <- callr::r(function() {
    library(korvane)
    set.seed(3)
    x <- matrix(rnorm(10)); y <- matrix(rnorm(10)); xq <- matrix(rnorm(1))
    rss <- function() {
      line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", line)) / 1024
    }
    calls <- list(
      predict = function() .Call(korvane:::`_korvane_korvane_predict_cpp`, x,
                                 y, xq, x, xq, 1e7L, 1, 10L, 0),
      local = function() .Call(korvane:::`_korvane_korvane_local_cpp`, x, y,
                               xq, x, xq, 1e7L, 1, 10L, 0, 0L, 1.345,
                               c(0.95, 0.975, 0.999), 5L, TRUE, 0, 0.95))
    invisible(gc())
    mem.maxVSize(sum(gc()[, 2]) + 40)
    before <- rss()
    classes <- lapply(calls, function(f)
      replicate(5, class(tryCatch(f(), error = identity))[1]))
    invisible(gc())
    list(classes = classes, growth_mib = rss() - before)
  }, libpath = .libPaths())
  expect_identical(out$classes, list(predict = rep("std::bad_alloc", 5),
                                     local = rep("std::bad_alloc", 5)))
  # Each refused call held about 160 MiB of native results (values and
  # Armadillo's slice table), some 1.6 GiB in all if they were leaked. The
  # bound leaves room for allocators that keep freed memory for a while
  # (AddressSanitizer's quarantine holds up to 256 MiB).
  expect_lt(out$growth_mib, 500)
})
