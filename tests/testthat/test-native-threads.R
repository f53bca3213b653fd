# The threaded entry points, BLAS pinning, thread counts, progress and
# futures that ship little.

# The routines with their arguments in the contract's order.
named_args <- function(routine, ...)
  stats::setNames(list(...), korvane:::native_routines[[routine]]$args)
threaded <- function(routine, ..., threads = 1L, progress = NULL)
  korvane:::call_native(routine, named_args(routine, ...), threads, progress)
plain <- function(routine, ...)
  korvane:::call_native(routine, named_args(routine, ...))
blas_threads <- function(count = NULL)
  .Call(korvane:::`_korvane_blas_threads_cpp`, count)

# Enough queries for several 16-query tasks and several basic blocks (the
# basic routine's block is 256 queries at this size), with repeated
# training rows whose distances would round differently if a task's
# grouping of queries depended on the threads.
thread_data <- function() {
  tied <- tied_data(p = 100)
  set.seed(3)
  xq <- rbind(tied$tied, tied$filler[1:40, ], tied$tied,
              matrix(rnorm(560 * 100), 560))
  y <- cbind(tied$y, tied$x[, 1:2] %*% c(1, -1) + rnorm(nrow(tied$x)))
  list(x = tied$x, y = y, xq = xq)
}

test_that("every routine gives the same bits on 1, 2 and 3 threads as the single-threaded routine", {
  dat <- thread_data()
  x <- dat$x; y <- dat$y; xq <- dat$xq
  few <- xq[1:75, ]
  probs <- c(0.95, 0.975, 0.999)
  # The single-threaded routines with the BLAS at one thread, as the
  # threaded entry points hold it (BLAS threads round products differently).
  pinned <- function(expr) {
    old <- blas_threads(1L)
    if (old > 0) on.exit(blas_threads(old))
    expr
  }
  cases <- list(
    basic = list("predict", list(x, y, xq, x, xq, 6L, 1, 10L, 1e-10)),
    general = list("general", list(x, y, few, x, few, c(1L, 3L, 6L), 1, 10L,
                                   0, 0L, 1.345, probs, 5L, TRUE, 1e-10)),
    general_sparse_fair = list("general", list(x, y, few, x, few, 1:4, 2, 12L,
                                               0.3, 1L, 1.345, probs, 5L,
                                               TRUE, 1e-10)),
    general_hampel = list("general", list(x, y, few, x, few, 1:4, 2, 12L, 0,
                                          2L, 1.345, probs, 5L, FALSE, 1e-10)),
    local = list("local", list(x, y, few, x, few, 5L, 1, 10L, 0, 0L, 1.345,
                               probs, 5L, TRUE, 1e-10, 0.95)),
    local_hampel = list("local", list(x, y, few, x, few, 4L, 2, 12L, 0, 3L,
                                      1.345, probs, 4L, FALSE, 1e-10, 0.9)),
    count_stats = list("count_stats", list(x, y, few, x, few, 2L, 5L, 1, 10L,
                                           0, 2L, 1.345, probs, 4L, TRUE,
                                           1e-10)))
  for (name in names(cases)) {
    routine <- cases[[name]][[1]]
    args <- cases[[name]][[2]]
    reference <- pinned(do.call(plain, c(list(routine), args)))
    for (threads in 1:3)
      expect_identical(do.call(threaded, c(list(routine), args,
                                           list(threads = threads))),
                       reference, label = paste(name, "on", threads, "threads"))
  }
})

test_that("a query gives the same bits in a large batch, where its group gathers through a table of the group's rows, as alone", {
  # 400 training rows, 12 neighbours: a batch of 100 queries forms one
  # group whose local sets gather as many rows as the library holds, and so
  # through a table of their union; a query alone gathers from x_train.
  set.seed(5)
  x <- matrix(rnorm(400 * 30), 400)
  y <- cbind(x[, 1:3] %*% c(1, -1, 2) + rnorm(400), rnorm(400))
  xq <- matrix(rnorm(100 * 30), 100)
  probs <- c(0.95, 0.975, 0.999)
  cases <- list(
    general = function(q) plain("general", x, y, q, x, q, 1:4, 1, 12L, 0, 0L,
                                1.345, probs, 5L, TRUE, 1e-10),
    general_fair = function(q) plain("general", x, y, q, x, q, 1:4, 2, 12L,
                                     0.2, 1L, 1.345, probs, 5L, TRUE, 1e-10),
    local = function(q) plain("local", x, y, q, x, q, 4L, 1, 12L, 0, 0L,
                              1.345, probs, 5L, TRUE, 1e-10, 0.95),
    intervals = function(q) plain("intervals", x, y, q, x, q, 4L, 1, 12L, 0,
                                  0L, 1.345, probs, 5L, TRUE, 1e-10, 20L),
    count_stats = function(q) plain("count_stats", x, y, q, x, q, 1L, 4L, 1,
                                    12L, 0, 0L, 1.345, probs, 5L, TRUE, 1e-10))
  # Each query's share of a routine's result: its rows of every matrix and
  # array (the local routine's sums over queries are left out).
  rows_of <- function(res, i, m) {
    if (is.list(res)) return(lapply(res[vapply(res, function(r) {
      d <- dim(r)
      !is.null(d) && d[1] == m
    }, logical(1))], rows_of, i = i, m = m))
    if (length(dim(res)) == 3) res[i, , , drop = FALSE] else res[i, , drop = FALSE]
  }
  for (name in names(cases)) {
    batch <- cases[[name]](xq)
    for (i in c(1, 37, 100))
      expect_identical(rows_of(cases[[name]](xq[i, , drop = FALSE]), 1, 1),
                       rows_of(batch, i, 100), label = paste(name, "query", i))
  }
})

test_that("predict() gives the same results for every thread count", {
  dat <- thread_data()
  fit <- korvane(dat$x, dat$y, ncomp = 4, n_neighbors = 10, distance = "raw")
  robust <- korvane(dat$x, dat$y, ncomp = 4, n_neighbors = 12,
                    robust = "fair", max_iter = 4, distance = "raw")
  averaging <- korvane(dat$x, dat$y, ncomp = 4, n_neighbors = 12,
                       ncomp_average = c(2, 4), distance = "raw")
  # Intervals read each query's neighbour distance, shared out over the
  # prediction's threads too.
  calibrated <- korvane_calibrate(fit, progress = FALSE)
  queries <- dat$xq[1:300, ]
  runs <- function(threads) list(
    basic = predict(fit, queries, threads = threads),
    general = predict(robust, queries[1:60, ], threads = threads),
    average = predict(averaging, queries[1:60, ], threads = threads),
    local = predict(fit, queries[1:60, ], type = "local", threads = threads),
    interval = predict(calibrated, queries, interval = "prediction",
                       threads = threads))
  one <- runs(1)
  expect_identical(runs(2), one)
  expect_identical(runs(3), one)
  withr::with_options(list(korvane.threads = 3), expect_identical(runs(NULL), one))
})

test_that("the cores available are at least one and follow OMP_THREAD_LIMIT", {
  expect_gte(korvane:::available_cores(), 1L)
  withr::with_envvar(c(OMP_THREAD_LIMIT = "1"),
                     expect_identical(korvane:::available_cores(), 1L))
})

test_that("the first failing query's error is raised whatever the threads, and R stays usable", {
  dat <- thread_data()
  x <- dat$x; y <- dat$y; xq <- dat$xq[1:90, ]
  # Queries from row 37 on have no distance row: each fails, and a single
  # thread meets query 37 first.
  dq <- xq[1:36, ]
  probs <- c(0.95, 0.975, 0.999)
  messages <- function(threads) c(
    general = tryCatch(threaded("general", x, y, xq, x, dq, 1:3, 1, 10L, 0, 0L,
                                1.345, probs, 5L, TRUE, 1e-10,
                                threads = threads),
                       error = conditionMessage),
    local = tryCatch(threaded("local", x, y, xq, x, dq, 3L, 1, 10L, 0, 0L,
                              1.345, probs, 5L, TRUE, 1e-10, 0.95,
                              threads = threads),
                     error = conditionMessage))
  reference <- messages(1L)
  expect_false(anyNA(reference))
  expect_identical(reference[["general"]], tryCatch(
    plain("general", x, y, xq, x, dq, 1:3, 1, 10L, 0, 0L, 1.345, probs, 5L,
          TRUE, 1e-10), error = conditionMessage))
  for (threads in 2:3) expect_identical(messages(threads), reference)
  expect_identical(threaded("general", x, y, xq[1:5, ], x, xq[1:5, ], 1:3, 1,
                            10L, 0, 0L, 1.345, probs, 5L, TRUE, 1e-10,
                            threads = 2L),
                   plain("general", x, y, xq[1:5, ], x, xq[1:5, ], 1:3, 1, 10L,
                         0, 0L, 1.345, probs, 5L, TRUE, 1e-10))
})

test_that("progress arrives on R's thread in steps of 16 queries, and its errors stop the call", {
  dat <- thread_data()
  x <- dat$x; y <- dat$y; xq <- dat$xq[1:100, ]
  probs <- c(0.95, 0.975, 0.999)
  for (threads in 1:2) {
    steps <- numeric()
    record <- function(k) steps <<- c(steps, k)
    res <- threaded("general", x, y, xq, x, xq, 1:3, 1, 10L, 0, 0L, 1.345,
                    probs, 5L, TRUE, 1e-10, threads = threads,
                    progress = record)
    expect_identical(sum(steps), 100)
    # Every step but the last covers at least 16 queries, unless a second
    # passed (this call takes far less).
    expect_true(all(head(steps, -1) >= 16))
  }
  failing <- function(k) stop("progress handler failed")
  for (threads in 1:2)
    expect_error(threaded("local", x, y, xq, x, xq, 3L, 1, 10L, 0, 0L, 1.345,
                          probs, 5L, TRUE, 1e-10, 0.95, threads = threads,
                          progress = failing),
                 "progress handler failed")
  expect_identical(sum(threaded("predict", x, y, xq, x, xq, 3L, 1, 10L, 0,
                                threads = 2L, progress = NULL)),
                   sum(threaded("predict", x, y, xq, x, xq, 3L, 1, 10L, 0)))

  # predict()'s report counts every query that the native loop reports.
  fit <- korvane(x, y, ncomp = 3, n_neighbors = 10, robust = "fair")
  parts <- report_parts(report_lines(predict(fit, xq, progress = TRUE,
                                             threads = 2)))
  expect_identical(parts$done[c(1, nrow(parts))], c(0, 100))
  expect_identical(report_lines(predict(fit, xq, progress = FALSE,
                                        threads = 2)), character())
})

test_that("the BLAS thread count is pinned during calls and restored after, also on errors", {
  before <- blas_threads()
  skip_if(before == 0, "no BLAS with a thread setter")
  target <- if (before == 1) 2L else before
  old <- blas_threads(target)
  on.exit(blas_threads(old), add = TRUE)
  seen <- korvane:::with_blas_threads(1L, blas_threads())
  expect_identical(seen, 1L)
  expect_identical(blas_threads(), target)
  expect_error(korvane:::with_blas_threads(1L, stop("inside")), "inside")
  expect_identical(blas_threads(), target)

  dat <- make_data(n = 40, p = 6, m = 20)
  inside <- integer()
  threaded("predict", dat$x, dat$y, dat$xq, dat$x, dat$xq, 2L, 1, 20L, 0,
           threads = 2L, progress = function(k) inside <<- c(inside, blas_threads()))
  expect_true(all(inside == 1L))
  expect_identical(blas_threads(), target)
  expect_error(threaded("general", dat$x, dat$y, dat$xq, dat$x, dat$xq[1:3, ],
                        1:2, 1, 20L, 0, 0L, 1.345, c(0.95, 0.975, 0.999), 5L,
                        TRUE, 1e-10, threads = 2L))
  expect_identical(blas_threads(), target)
})

test_that("futures carry their own chunks' query rows, not all of them", {
  skip_on_cran()
  skip_if_not_installed("future.apply")
  set.seed(5)
  n <- 60; p <- 20; m <- 2000
  x <- matrix(rnorm(n * p), n)
  y <- x[, 1] + rnorm(n, sd = 0.1)
  xq <- matrix(rnorm(m * p), m)
  fit <- korvane(x, y, ncomp = 3, n_neighbors = 30, robust = "fair",
                 max_iter = 2, distance = "raw")
  sequential <- predict(fit, xq, threads = 1)
  # Two local PSOCK workers stand for two machines.
  cluster <- tryCatch(
    parallelly::makeClusterPSOCK(2, autoStop = TRUE, verbose = FALSE),
    error = function(e) NULL)
  skip_if(is.null(cluster), "no local PSOCK cluster could be started")
  old_plan <- future::plan(future::cluster, workers = cluster)
  on.exit(future::plan(old_plan), add = TRUE)
  # What the futures are handed: one chunk of rows per worker, and the
  # queries themselves never as a whole.
  shipped <- list()
  original <- korvane:::future_chunks
  spy <- function(items, ...) {
    shipped[[length(shipped) + 1]] <<- list(
      rows = vapply(items, function(item) nrow(item$x), numeric(1)),
      queries = list(...)$queries)
    original(items, ...)
  }
  utils::assignInNamespace("future_chunks", spy, "korvane")
  on.exit(utils::assignInNamespace("future_chunks", original, "korvane"),
          add = TRUE)
  expect_identical(predict(fit, xq), sequential)
  expect_identical(shipped, list(list(rows = c(1008, 992), queries = NULL)))
  expect_identical(predict(fit, xq, type = "local")$predictions,
                   predict(fit, xq, type = "local", threads = 1)$predictions)
  expect_identical(predict(fit, xq, chunk_size = 100), sequential)
})

test_that("forked workers read the queries in place", {
  skip_on_cran()
  skip_if_not_installed("future.apply")
  skip_if_not(future::supportsMulticore(), "forking is not supported here")
  dat <- make_data(n = 50, p = 6, m = 200)
  fit <- korvane(dat$x, dat$y, ncomp = 3, n_neighbors = 20, robust = "fair",
                 max_iter = 2)
  sequential <- predict(fit, dat$xq)
  old_plan <- future::plan(future::multicore, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  items <- NULL
  original <- korvane:::future_chunks
  utils::assignInNamespace("future_chunks", function(chunks, ...) {
    items <<- chunks
    original(chunks, ...)
  }, "korvane")
  on.exit(utils::assignInNamespace("future_chunks", original, "korvane"),
          add = TRUE)
  expect_identical(predict(fit, dat$xq), sequential)
  # Row numbers only (the workers share this process's query matrix), the
  # 16-query groups dealt out in turn.
  expect_identical(items, list(c(1:16, 33:48, 65:80, 97:112, 129:144,
                                 161:176, 193:200),
                               c(17:32, 49:64, 81:96, 113:128, 145:160,
                                 177:192)))
  local <- predict(fit, dat$xq, type = "local")
  expect_identical(local$predictions,
                   predict(fit, dat$xq, type = "local", threads = 1)$predictions)
  expect_identical(local$reliability,
                   predict(fit, dat$xq, type = "local", threads = 1)$reliability)
})

test_that("a session without a plan never loads future; a plan named by option is used", {
  skip_on_cran()
  skip_if_not_installed("callr")
  skip_if_not_installed("future.apply")
  skip_if_not(future::supportsMulticore(), "forking is not supported here")
  child <- function(plan) {
    if (!is.null(plan)) options(future.plan = plan)
    library(korvane)
    set.seed(1)
    x <- matrix(stats::rnorm(80 * 5), 80)
    y <- x[, 1] + stats::rnorm(80, sd = 0.1)
    # A robust fit runs the general routine, whose chunks are 16 queries.
    fit <- korvane(x[1:40, ], y[1:40], ncomp = 2, n_neighbors = 20,
                   robust = "fair", max_iter = 2)
    shipped <- 0L
    original <- korvane:::future_chunks
    utils::assignInNamespace("future_chunks", function(chunks, ...) {
      shipped <<- shipped + length(chunks)
      original(chunks, ...)
    }, "korvane")
    predict(fit, x[41:80, ], chunk_size = 16)
    korvane_tune(x[1:40, ], y[1:40], ncomp = 2, n_neighbors = 20,
                 kernel_width = 1, folds = 4)
    list(loaded = isNamespaceLoaded("future"), shipped = shipped)
  }
  expect_identical(callr::r(child, list(NULL)),
                   list(loaded = FALSE, shipped = 0L))
  named <- callr::r(child, list("multicore"))
  expect_true(named$loaded)
  expect_gt(named$shipped, 0L)
})
