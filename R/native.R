# The contract of the registered native routines: each routine's arguments,
# in the order its entry takes them. This table is the only place in the
# package, its tests and its tools that spells the lists out (its C++
# counterpart is the converters of src/binding/entries.cpp); everything
# else names its arguments and calls call_native().
#
# Every routine has a threaded twin (`_threaded_cpp`) that takes the same
# arguments followed by `threads` (the worker threads of the call) and
# `progress` (an R function told how many queries have finished, or NULL).
# The five matrices every routine starts with (RoutineData on the C++
# side), and the nine options of the local-model routines that follow
# their counts (LocalFitOptions).
routine_data_args <- c("x_train", "y_train", "x_query", "d_train", "d_query")
local_fit_args <- c("kernel_width", "n_neighbors", "sparsity",
                    "robust_method", "fair_constant", "hampel_probs",
                    "max_iter", "mean_center", "tol")

native_routines <- list(
  predict = list(
    symbol = "_korvane_korvane_predict_cpp",
    args = c(routine_data_args, "n_comp", "kernel_width", "n_neighbors",
             "tol")),
  general = list(
    symbol = "_korvane_korvane_general_cpp",
    args = c(routine_data_args, "comp_list", local_fit_args)),
  local = list(
    symbol = "_korvane_korvane_local_cpp",
    args = c(routine_data_args, "n_comp", local_fit_args, "conf_level")),
  count_stats = list(
    symbol = "_korvane_korvane_count_stats_cpp",
    args = c(routine_data_args, "comp_min", "comp_max", local_fit_args)),
  # What prediction intervals need of each query (see interval_inputs()).
  intervals = list(
    symbol = "_korvane_korvane_intervals_cpp",
    args = c(routine_data_args, "n_comp", local_fit_args,
             "difficulty_neighbors")),
  # The tuning grid: each point's settings as vectors with one entry per
  # point, the others shared; the result's slice (g - 1) * comp_max + a
  # holds point g's predictions with a components.
  grid = list(
    symbol = "_korvane_korvane_grid_cpp",
    args = c(routine_data_args, "comp_max", "n_neighbors", "kernel_width",
             "sparsity", "robust_method", "pls_method", "fair_constant",
             "hampel_probs", "max_iter", "mean_center", "tol",
             "train_rows")))

# The arguments a threaded twin takes after its routine's own.
threaded_args <- c("threads", "progress")

# Settings that only the threaded twins take, after `threaded_args`, with
# the value that gives the plain routine's results: `pls_method` is the
# local fits' direction rule (0 ordinary PLS, 1 modified PLS).
twin_options <- list(
  general = list(pls_method = 0L),
  intervals = list(pls_method = 0L),
  local = list(pls_method = 0L),
  count_stats = list(pls_method = 0L))

# A routine's full threaded-twin argument list.
twin_args <- function(routine)
  c(native_routines[[routine]]$args, threaded_args,
    names(twin_options[[routine]]))

# The registered symbol of a routine's threaded twin.
threaded_symbol <- function(symbol) sub("_cpp$", "_threaded_cpp", symbol)

# Calls routine `routine` ("predict", "general", "local" or "count_stats")
# with `args`, a list naming every argument of the routine once (and any of
# its twin options); with `threads`, its threaded twin on that many
# threads, telling `progress` (a function, or NULL) how the queries go. A
# twin option other than its default also goes through the twin, on one
# thread unless `threads` says more. The arguments are passed by name into
# the call's own frame, so a native error's call reads like the routine's
# signature instead of holding the data.
call_native <- function(routine, args, threads = NULL, progress = NULL) {
  contract <- native_routines[[routine]]
  if (is.null(contract))
    stop("no native routine \"", routine, "\"", call. = FALSE)
  options <- if (is.null(twin_options[[routine]])) list() else
    twin_options[[routine]]
  given <- names(args)
  if (is.null(given) || anyDuplicated(given) ||
      !setequal(setdiff(given, names(options)), contract$args))
    stop("the ", routine, " routine takes ",
         paste(contract$args, collapse = ", "), "; given ",
         paste(given, collapse = ", "), call. = FALSE)
  chosen <- args[intersect(given, names(options))]
  if (is.null(threads) &&
      !identical(utils::modifyList(options, chosen), options)) threads <- 1L
  names <- contract$args
  symbol <- contract$symbol
  if (!is.null(threads)) {
    args <- c(args[setdiff(given, names(options))],
              utils::modifyList(options, chosen))
    args$threads <- threads
    args["progress"] <- list(progress)
    names <- twin_args(routine)
    symbol <- threaded_symbol(symbol)
  }
  frame <- list2env(args, parent = environment(call_native))
  eval(as.call(c(list(quote(.Call), as.name(symbol)),
                 lapply(names, as.name))), frame)
}

# The same with the arguments given in the contract's order, unnamed: for
# the tools and tests that sweep a routine's whole argument list.
call_native_in_order <- function(routine, ..., threads = NULL,
                                 progress = NULL) {
  args <- list(...)
  names(args) <- native_routines[[routine]]$args[seq_along(args)]
  call_native(routine, args, threads, progress)
}
