# The contract of the registered native routines: each computation's
# arguments, in the order its routine takes them. This table is the only
# place in the package, its tests and its tools that spells the lists out
# (its C++ counterpart is the argument tables of src/binding/init.cpp,
# which the converters follow, and a test checks every table against it,
# name by name); everything else names its arguments and calls
# call_native().
#
# Each computation has one registered routine (`symbol`), which takes its
# `args`, then `threads` (the worker threads of the call) and `progress`
# (an R function told how many queries have finished, or NULL), then its
# `options` (the local-model fits' direction rule, `pls_method`: 0
# ordinary, 1 modified PLS). The first three computations also keep an
# `adapter`, their original registered form: the `args` alone, on one
# thread with the options' defaults.
# The five matrices every routine starts with (RoutineData on the C++
# side), and the nine options of the local-model routines that follow
# their counts (LocalFitOptions).
routine_data_args <- c("x_train", "y_train", "x_query", "d_train", "d_query")
local_fit_args <- c("kernel_width", "n_neighbors", "sparsity",
                    "robust_method", "fair_constant", "hampel_probs",
                    "max_iter", "mean_center", "tol")
threaded_args <- c("threads", "progress")
local_model_options <- list(pls_method = 0L)

native_routines <- list(
  predict = list(
    symbol = "_korvane_korvane_predict_threaded_cpp",
    adapter = "_korvane_korvane_predict_cpp",
    args = c(routine_data_args, "n_comp", "kernel_width", "n_neighbors",
             "tol"),
    options = list()),
  general = list(
    symbol = "_korvane_korvane_general_threaded_cpp",
    adapter = "_korvane_korvane_general_cpp",
    args = c(routine_data_args, "comp_list", local_fit_args),
    options = local_model_options),
  local = list(
    symbol = "_korvane_korvane_local_threaded_cpp",
    adapter = "_korvane_korvane_local_cpp",
    args = c(routine_data_args, "n_comp", local_fit_args, "conf_level"),
    options = local_model_options),
  count_stats = list(
    symbol = "_korvane_korvane_count_stats_threaded_cpp",
    args = c(routine_data_args, "comp_min", "comp_max", local_fit_args),
    options = local_model_options),
  # What prediction intervals need of each query (see interval_inputs(),
  # which puts the chunks together).
  intervals = list(
    symbol = "_korvane_korvane_intervals_threaded_cpp",
    args = c(routine_data_args, "n_comp", local_fit_args,
             "difficulty_neighbors"),
    options = local_model_options),
  # The tuning grid: each point's settings as vectors with one entry per
  # point (its direction rule among them), the others shared; the result's
  # slice (g - 1) * comp_max + a holds point g's predictions with a
  # components.
  grid = list(
    symbol = "_korvane_korvane_grid_threaded_cpp",
    args = c(routine_data_args, "comp_max", "n_neighbors", "kernel_width",
             "sparsity", "robust_method", "pls_method", "fair_constant",
             "hampel_probs", "max_iter", "mean_center", "tol",
             "train_rows"),
    options = list()))

# A routine's full argument list, as its registered routine takes it.
routine_args <- function(routine) {
  contract <- native_routines[[routine]]
  c(contract$args, threaded_args, names(contract$options))
}

# Calls the routine of computation `routine` ("predict", "general", ...)
# with `args`, a list naming every argument of the routine once (and any of
# its options), on `threads` threads (one by default), telling `progress`
# (a function, or NULL) how the queries go. A call of one of the first
# three with neither threads nor options goes through its adapter, the
# routine's original registered form. The arguments are passed by name
# into the call's own frame, so a native error's call reads like the
# routine's signature instead of holding the data.
call_native <- function(routine, args, threads = NULL, progress = NULL) {
  contract <- native_routines[[routine]]
  if (is.null(contract))
    stop("no native routine \"", routine, "\"", call. = FALSE)
  options <- contract$options
  given <- names(args)
  if (is.null(given) || anyDuplicated(given) ||
      !setequal(setdiff(given, names(options)), contract$args))
    stop("the ", routine, " routine takes ",
         paste(contract$args, collapse = ", "), "; given ",
         paste(given, collapse = ", "), call. = FALSE)
  chosen <- utils::modifyList(options, args[intersect(given, names(options))])
  if (is.null(threads) && is.null(progress) &&
      !is.null(contract$adapter) && identical(chosen, options)) {
    names <- contract$args
    symbol <- contract$adapter
  } else {
    args <- c(args[setdiff(given, names(options))], chosen)
    args$threads <- if (is.null(threads)) 1L else threads
    args["progress"] <- list(progress)
    names <- routine_args(routine)
    symbol <- contract$symbol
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
