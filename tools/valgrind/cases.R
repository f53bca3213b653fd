# Reduced case set for the memcheck run (tools/valgrind.sh): every routine
# in each of its modes on small data, the edge shapes, the error paths and
# an interrupted call, so that every native code path runs at least once
# without the cost of the whole test suite under valgrind.
library(korvane)
predict <- function(...) korvane:::call_native_in_order("predict", ...)
general <- function(...) korvane:::call_native_in_order("general", ...)
local <- function(...) korvane:::call_native_in_order("local", ...)
probs <- c(0.95, 0.975, 0.999)

make <- function(n, p, q, m, r, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  y <- x %*% matrix(rnorm(p * q), p, q) + matrix(rnorm(n * q, sd = 0.3), n, q)
  y[2, ] <- y[2, ] + 8  # an outlier for the robust modes
  xq <- matrix(rnorm(m * p), m, p)
  list(x = x, y = y, xq = xq, d = matrix(rnorm(n * r), n, r),
       dq = matrix(rnorm(m * r), m, r))
}

outcomes <- character(0)
try_call <- function(label, expr) {
  out <- tryCatch({ force(expr); "value" },
                  error = function(e) paste("error:", conditionMessage(e)),
                  interrupt = function(e) "interrupted")
  outcomes[[label]] <<- out
}

for (q in 1:2) {
  d <- make(40, 6, q, 20, 3, q)
  try_call(sprintf("predict q=%d", q), predict(d$x, d$y, d$xq, d$d, d$dq, 4L, 1, 25L, 1e-12))
  try_call(sprintf("predict q=%d same space", q), predict(d$x, d$y, d$xq, d$x, d$xq, 3L, Inf, 40L, 0))
  for (robust in c(0L, 1L, 2L, 3L)) for (center in c(TRUE, FALSE)) for (sparsity in c(0, 0.5)) {
    label <- sprintf("q=%d robust=%d center=%s sparsity=%g", q, robust, center, sparsity)
    try_call(paste("general", label),
             general(d$x, d$y, d$xq, d$d, d$dq, c(1, 3, 5), 1, 25L, sparsity,
                     robust, 1.345, probs, 5L, center, 1e-12))
    try_call(paste("local", label),
             local(d$x, d$y, d$xq, d$d, d$dq, 4L, 1, 25L, sparsity, robust,
                   1.345, probs, 5L, center, 1e-12, 0.95))
  }
}

d <- make(15, 3, 1, 4, 2, 9)
# Edge shapes and degenerate data.
try_call("predict m=0", predict(d$x, d$y, d$xq[0, , drop = FALSE], d$d, d$dq, 3L, 1, 5L, 0))
try_call("predict n=0", predict(d$x[0, ], d$y[0, , drop = FALSE], d$xq, d$d[0, ], d$dq, 3L, 1, 5L, 0))
try_call("predict p=0", predict(d$x[, 0], d$y, d$xq[, 0], d$d, d$dq, 3L, 1, 5L, 0))
try_call("predict q=0", predict(d$x, d$y[, 0, drop = FALSE], d$xq, d$d, d$dq, 3L, 1, 5L, 0))
try_call("predict k=1", predict(d$x, d$y, d$xq, d$d, d$dq, 3L, 1, 0L, 0))
try_call("predict NaN", predict(replace(d$x, 3, NaN), d$y, d$xq, replace(d$d, 5, NaN), d$dq, 3L, 1, 5L, 0))
try_call("general m=0", general(d$x, d$y, d$xq[0, , drop = FALSE], d$d, d$dq, 2, 1, 5L, 0, 0L, 1.345, probs, 5L, TRUE, 0))
try_call("general n=0", general(d$x[0, ], d$y[0, , drop = FALSE], d$xq, d$d[0, ], d$dq, 2, 1, 5L, 0, 0L, 1.345, probs, 5L, TRUE, 0))
try_call("general k=1", general(d$x, d$y, d$xq, d$d, d$dq, c(1, 2), 1, 1L, 0, 1L, 1.345, probs, 5L, TRUE, 0))
try_call("local m=0", local(d$x, d$y, d$xq[0, , drop = FALSE], d$d, d$dq, 2L, 1, 5L, 0, 0L, 1.345, probs, 5L, TRUE, 0, 0.95))
try_call("local ties", local(d$x[rep(1, 15), ], d$y, d$xq, d$d[rep(1, 15), ], d$dq, 2L, 1, 5L, 0, 2L, 1.345, probs, 5L, FALSE, 0, 0.95))
try_call("local conf_level 2", local(d$x, d$y, d$xq, d$d, d$dq, 2L, 1, 10L, 0, 0L, 1.345, probs, 5L, TRUE, 0, 2))
try_call("general many slices", general(d$x, d$y[, 0, drop = FALSE], d$xq, d$d, d$dq, c(1, 1e5), 1, 10L, 0, 0L, 1.345, probs, 5L, TRUE, 0))
try_call("predict many slices", predict(d$x, d$y, d$xq, d$d, d$dq, 100000L, 1, 10L, 0))
# Error paths: conversions, shape checks, up-front checks, library errors.
try_call("not a matrix", predict(as.vector(d$x), d$y, d$xq, d$d, d$dq, 3L, 1, 5L, 0))
try_call("character", general(d$x, d$y, d$xq, d$d, "a", 2, 1, 5L, 0, 0L, 1.345, probs, 5L, TRUE, 0))
try_call("scalar length", local(d$x, d$y, d$xq, d$d, d$dq, 1:2, 1, 5L, 0, 0L, 1.345, probs, 5L, TRUE, 0, 0.95))
try_call("d_query short", predict(d$x, d$y, d$xq, d$d, d$dq[-1, ], 3L, 1, 5L, 0))
try_call("d_query short general", general(d$x, d$y, d$xq, d$d, d$dq[-1, ], 2, 1, 5L, 0, 0L, 1.345, probs, 5L, TRUE, 0))
try_call("d_train rows", local(d$x, d$y, d$xq, d$d[-1, ], d$dq, 2L, 1, 5L, 0, 0L, 1.345, probs, 5L, TRUE, 0, 0.95))
try_call("y_train rows", general(d$x, d$y[-1, , drop = FALSE], d$xq, d$d, d$dq, 2, 1, 15L, 0, 0L, 1.345, probs, 5L, TRUE, 0))
try_call("x_query cols", predict(d$x, d$y, d$xq[, -1], d$d, d$dq, 3L, 1, 5L, 0))
try_call("kernel_width", general(d$x, d$y, d$xq, d$d, d$dq, 2, NaN, 5L, 0, 0L, 1.345, probs, 5L, TRUE, 0))
try_call("hampel_probs", local(d$x, d$y, d$xq, d$d, d$dq, 2L, 1, 5L, 0, 2L, 1.345, 0.9, 5L, TRUE, 0, 0.95))
try_call("comp_list empty", general(d$x, d$y, d$xq, d$d, d$dq, numeric(0), 1, 5L, 0, 0L, 1.345, probs, 5L, TRUE, 0))
try_call("comp_list 0 robust", general(d$x, d$y, d$xq, d$d, d$dq, c(0, 2), 1, 5L, 0, 1L, 1.345, probs, 5L, TRUE, 0))
try_call("comp_list negative", general(d$x, d$y, d$xq, d$d, d$dq, -1, 1, 5L, 0, 0L, 1.345, probs, 5L, TRUE, 0))
try_call("max_iter 0", general(d$x, d$y, d$xq, d$d, d$dq, 2, 1, 5L, 0, 1L, 1.345, probs, 0L, TRUE, 0))
try_call("NaN in y robust", local(d$x, replace(d$y, 4, NaN), d$xq, d$d, d$dq, 2L, 1, 15L, 0, 1L, 1.345, probs, 5L, FALSE, 0, 0.95))
try_call("too large", predict(d$x, d$y, d$xq, d$d, d$dq, .Machine$integer.max, 1, 5L, 0))
# A pending interrupt ends each routine at its first poll.
for (name in c("predict", "general", "local")) {
  args <- switch(name,
    predict = list(d$x, d$y, d$xq, d$d, d$dq, 3L, 1, 5L, 0),
    general = list(d$x, d$y, d$xq, d$d, d$dq, 2, 1, 5L, 0, 0L, 1.345, probs, 5L, TRUE, 0),
    local = list(d$x, d$y, d$xq, d$d, d$dq, 2L, 1, 5L, 0, 0L, 1.345, probs, 5L, TRUE, 0, 0.95))
  fn <- get(name)
  # Under valgrind the signal may arrive only after the call has begun or
  # even ended; try again until it lands in a call.
  for (attempt in 1:10) {
    try_call(paste("interrupt", name), {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      do.call(fn, args)
    })
    if (outcomes[[paste("interrupt", name)]] == "interrupted") break
  }
}
# The threaded twins on two threads: workers allocate their own buffers,
# carry errors and Armadillo messages to R's thread, and stop when told.
threaded <- function(name, ...)
  korvane:::call_native_in_order(name, ..., threads = 2L)
t2 <- make(60, 6, 2, 40, 3, 11)
try_call("threaded predict", threaded("predict", t2$x, t2$y, t2$xq, t2$d, t2$dq, 4L, 1, 25L, 0))
try_call("threaded general", threaded("general", t2$x, t2$y, t2$xq, t2$d, t2$dq, c(1, 3), 1, 25L, 0.5, 2L, 1.345, probs, 5L, FALSE, 0))
try_call("threaded local", threaded("local", t2$x, t2$y, t2$xq, t2$d, t2$dq, 3L, 1, 25L, 0, 1L, 1.345, probs, 5L, TRUE, 0, 0.95))
try_call("threaded count_stats", threaded("count_stats", t2$x, t2$y, t2$xq, t2$d, t2$dq, 2L, 5L, 1, 25L, 0, 0L, 1.345, probs, 5L, TRUE, 0))
# A query whose robust fit meets NaN responses fails on a worker.
try_call("threaded worker error", threaded("local", t2$x, replace(t2$y, 4, NaN), t2$xq, t2$d, t2$dq, 2L, 1, 60L, 0, 1L, 1.345, probs, 5L, FALSE, 0, 0.95))
try_call("threaded failing progress", korvane:::call_native("general", list(
  x_train = t2$x, y_train = t2$y, x_query = t2$xq, d_train = t2$d,
  d_query = t2$dq, comp_list = 2, kernel_width = 1, n_neighbors = 25L,
  sparsity = 0, robust_method = 0L, fair_constant = 1.345,
  hampel_probs = probs, max_iter = 5L, mean_center = TRUE, tol = 0),
  threads = 2L, progress = function(k) stop("progress failed")))
for (attempt in 1:10) {
  try_call("threaded interrupt", {
    tools::pskill(Sys.getpid(), tools::SIGINT)
    threaded("local", t2$x, t2$y, t2$xq, t2$d, t2$dq, 3L, 1, 25L, 0, 1L, 1.345, probs, 5L, TRUE, 0, 0.95)
  })
  if (outcomes[["threaded interrupt"]] == "interrupted") break
}
invisible(gc())
cat(sprintf("%-45s %s\n", names(outcomes), substr(outcomes, 1, 70)), sep = "")
cat(sprintf("%d calls: %d values, %d errors, %d interrupted\n", length(outcomes),
            sum(outcomes == "value"), sum(startsWith(outcomes, "error")),
            sum(outcomes == "interrupted")))
