test_that("arguments are converted by R's rules", {
  dat <- make_data(n = 15, p = 3, m = 2, seed = 9)
  reference <- predict_cpp(dat$x, dat$y, dat$xq, n_comp = 2L)

  int_x <- matrix(as.integer(round(10 * dat$x)), nrow(dat$x))
  expect_identical(predict_cpp(int_x, dat$y, dat$xq, int_x, n_comp = 2L),
                   predict_cpp(int_x + 0, dat$y, dat$xq, int_x + 0, n_comp = 2L))
  lgl_y <- matrix(dat$y > 0, ncol = 1)
  expect_identical(predict_cpp(dat$x, lgl_y, dat$xq, n_comp = 2L),
                   predict_cpp(dat$x, lgl_y + 0, dat$xq, n_comp = 2L))

  # Scalars: truncation toward zero, NA as the smallest integer.
  slices <- function(n_comp) dim(predict_cpp(dat$x, dat$y, dat$xq, n_comp = n_comp))[3]
  expect_identical(slices(2.9), 2L)
  expect_identical(slices(-2.9), 1L)
  expect_identical(slices(NA), 1L)
  expect_identical(slices(TRUE), 1L)
  expect_identical(predict_cpp(dat$x, dat$y, dat$xq, n_comp = 2, n_neighbors = 15.7),
                   reference)
})

test_that("conversion failures carry Rcpp's messages and classes", {
  dat <- make_data(n = 15, p = 3, m = 2, seed = 9)
  cases <- list(
    list(args = list(x_train = as.vector(dat$x)), class = "Rcpp::not_a_matrix",
         message = "Not a matrix."),
    list(args = list(d_query = matrix(letters[1:6], 2)), class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=character; target=double]."),
    list(args = list(y_train = list(1, 2)), class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=list; target=double]."),
    list(args = list(n_comp = 1:2), class = "Rcpp::not_compatible",
         message = "Expecting a single value: [extent=2]."),
    list(args = list(tol = numeric(0)), class = "Rcpp::not_compatible",
         message = "Expecting a single value: [extent=0]."),
    list(args = list(n_neighbors = NULL), class = "Rcpp::not_compatible",
         message = "Expecting a single value: [extent=0]."),
    # The first failing argument ends the conversion.
    list(args = list(x_train = "a", y_train = 1:3), class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=character; target=double]."))
  base <- list(x_train = dat$x, y_train = dat$y, x_query = dat$xq,
               d_train = dat$x, d_query = dat$xq, n_comp = 2L,
               kernel_width = 1, n_neighbors = 10L, tol = 0)
  for (case in cases) {
    args <- base
    args[names(case$args)] <- case$args
    err <- tryCatch(do.call(predict_cpp, args), `C++Error` = identity)
    expect_s3_class(err, c(case$class, "C++Error", "error", "condition"), exact = TRUE)
    expect_identical(conditionMessage(err), case$message)
    expect_identical(names(unclass(err)), c("message", "call", "cppstack"))
  }
})

test_that("the result is a plain double array", {
  dat <- make_data(n = 15, p = 3, q = 2, m = 4, seed = 9)
  res <- predict_cpp(dat$x, dat$y, dat$xq, n_comp = 3L)
  expect_identical(typeof(res), "double")
  expect_identical(attributes(res), list(dim = c(4L, 2L, 3L)))
})

test_that("an interrupt ends a long call of any routine and leaves R usable", {
  skip_if_not_installed("callr")
  signals <- tempfile()
  dir.create(signals)
  child <- callr::r_bg(function(signals) {
    library(korvane)
    set.seed(1)
    x <- matrix(rnorm(2000 * 100), 2000)
    y <- matrix(rnorm(2000))
    queries <- matrix(rnorm(20000 * 100), 20000)
    routines <- list(
      predict = function(q) .Call(korvane:::`_korvane_korvane_predict_cpp`,
                                  x, y, q, x, q, 10L, 1, 2000L, 0),
      general = function(q) .Call(korvane:::`_korvane_korvane_general_cpp`,
                                  x, y, q, x, q, 1:10, 1, 2000L, 0, 0L, 1.345,
                                  c(0.95, 0.975, 0.999), 5L, TRUE, 0),
      local = function(q) .Call(korvane:::`_korvane_korvane_local_cpp`,
                                x, y, q, x, q, 10L, 1, 2000L, 0, 0L, 1.345,
                                c(0.95, 0.975, 0.999), 5L, TRUE, 0, 0.95),
      # On worker threads R's thread polls, tells the workers to stop and
      # raises the interrupt once they have returned.
      predict_threads = function(q)
        .Call(korvane:::`_korvane_korvane_predict_threaded_cpp`, x, y, q, x,
              q, 10L, 1, 2000L, 0, 2L, NULL),
      general_threads = function(q)
        .Call(korvane:::`_korvane_korvane_general_threaded_cpp`, x, y, q, x,
              q, 1:10, 1, 2000L, 0, 0L, 1.345, c(0.95, 0.975, 0.999), 5L,
              TRUE, 0, 2L, NULL, 0L),
      local_threads = function(q)
        .Call(korvane:::`_korvane_korvane_local_threaded_cpp`, x, y, q, x, q,
              10L, 1, 2000L, 0, 0L, 1.345, c(0.95, 0.975, 0.999), 5L, TRUE,
              0, 0.95, 2L, NULL, 0L))
    outcome <- list()
    for (name in names(routines)) {
      run <- routines[[name]]
      small <- run(queries[1:3, ])
      file.create(file.path(signals, name))  # the parent interrupts now
      during <- tryCatch({
        run(queries)
        "completed"
      }, interrupt = function(e) "interrupted")
      # An interrupt already pending when the call starts.
      pending <- tryCatch({
        tools::pskill(Sys.getpid(), tools::SIGINT)
        run(queries)
        "completed"
      }, interrupt = function(e) "interrupted")
      outcome[[name]] <- list(during = during, pending = pending,
                              same = identical(small, run(queries[1:3, ])))
    }
    outcome
  }, args = list(signals = signals), libpath = .libPaths())
  on.exit(child$kill(), add = TRUE)
  names <- c("predict", "general", "local", "predict_threads",
             "general_threads", "local_threads")
  for (name in names) {
    while (!file.exists(file.path(signals, name)) && child$is_alive())
      Sys.sleep(0.05)
    Sys.sleep(0.5)
    child$interrupt()
  }
  child$wait(120000)
  expected <- list(during = "interrupted", pending = "interrupted", same = TRUE)
  expect_identical(child$get_result(),
                   stats::setNames(rep(list(expected), length(names)), names))
})

test_that("every registered routine takes the arguments the R contract lists, in its order", {
  registered <- getDLLRegisteredRoutines("korvane")$.Call
  arity <- vapply(registered, `[[`, 0L, "numParameters")
  names(arity) <- vapply(registered, `[[`, "", "name")
  # The names of the native side's argument table, which its converter
  # follows and which gives its registered arity.
  native_args <- function(symbol)
    .Call(korvane:::`_korvane_argument_names_cpp`, symbol)
  contract <- korvane:::native_routines
  for (routine in names(contract)) {
    entry <- contract[[routine]]
    expected <- list(korvane:::routine_args(routine))
    names(expected) <- entry$symbol
    if (!is.null(entry$adapter)) expected[[entry$adapter]] <- entry$args
    for (symbol in names(expected)) {
      expect_identical(native_args(symbol), expected[[symbol]], info = symbol)
      expect_identical(arity[[symbol]], length(expected[[symbol]]),
                       info = symbol)
    }
  }
  expect_error(native_args("_korvane_no_such_cpp"),
               "no routine is registered", class = "std::invalid_argument")
  # One routine per computation, the first three's adapters, and the
  # helpers beside them: nothing else is registered.
  computations <- c(vapply(contract, `[[`, "", "symbol"),
                    unlist(lapply(contract, `[[`, "adapter")))
  helpers <- setdiff(names(arity), computations)
  expect_setequal(helpers, c("_korvane_korvane_neighbors_cpp",
                             "_korvane_cross_product_cpp",
                             "_korvane_centred_product_cpp",
                             "_korvane_nn_agreement_cpp",
                             "_korvane_neighbour_means_cpp",
                             "_korvane_neighbour_distance_cpp",
                             "_korvane_extrapolation_cpp",
                             "_korvane_nonfinite_counts_cpp",
                             "_korvane_blas_threads_cpp",
                             "_korvane_argument_names_cpp"))
})

test_that("the non-finite counts find a value in every place of the pass", {
  # The finite case is decided eight entries at a time, then the rest:
  # one value anywhere in 19 entries, and mixes, are counted by kind.
  counts <- function(x) drop(.Call(`_korvane_nonfinite_counts_cpp`, x))
  finite <- matrix(seq_len(19) * 1e306, 19, 1)
  expect_identical(counts(finite), c(0, 0))
  for (i in seq_len(19)) {
    expect_identical(counts(replace(finite, i, -Inf)), c(0, 1), info = i)
    expect_identical(counts(replace(finite, i, NaN)), c(1, 0), info = i)
  }
  expect_identical(counts(replace(finite, c(2, 9, 17, 18), c(NA, Inf, NaN, -Inf))),
                   c(2, 2))
  expect_identical(counts(matrix(0, 0, 3)), c(0, 0))
})
