# Chunks of queries and tasks: how the native calls are cut into chunks
# that keep every native query group whole, and how chunks (and the
# tasks of tuning and calibration) run here or through future.apply,
# with their share of the threads, as stages of the call's progress report.

# Native queries are grouped: up to 256 per block in the predict routine,
# whose chunks must start on a block boundary to leave every block as one
# call over all queries would form it; in the others, at least 16 per
# distance product (sized by the call's queries and threads), and a query's
# distances and model do not depend on its group, so chunks of any multiple
# of 16 give the same results. Either way chunking never changes a
# prediction.
native_group_size <- function(engine, object, max_comp) {
  if (engine != "predict") return(query_group_size)
  predict_block_size(nrow(object$x), ncol(object$x), ncol(object$y),
                   object$distance$r, max_comp)
}

# The local-model routines' query group, and the predict routine's block
# size: the same rules as the native code's, which the tests compare over a
# table of shapes.
query_group_size <- 16L
predict_block_size <- function(n, p, q, r, max_comp) {
  # Working storage of a block near 2^24 doubles, between 1 and 256 queries.
  v <- 16777216 / (2 * p * max_comp + 3 * n + q * p + 4 * p + r)
  if (v >= 256) 256L else if (v > 1) as.integer(floor(v)) else 1L
}

# Queries per chunk: the user's size, else all queries in one native call
# (its threads share them). Always a whole number of native groups.
chunk_size_for <- function(group, chunk_size, m, workers) {
  if (is.null(chunk_size)) chunk_size <- max(1L, ceiling(m / workers))
  group * as.integer(ceiling(chunk_size / group))
}

# One chunk per worker, made of every workers-th group of queries: costs
# that drift along the queries (denser parts of the library, harder
# queries) are shared out instead of landing on one worker. Each group is
# whole and in order inside its chunk, so the native groups are those of a
# single call.
interleaved_chunks <- function(m, group, workers) {
  starts <- seq(1L, m, by = group)
  owner <- (seq_along(starts) - 1L) %% workers
  chunks <- lapply(seq_len(workers) - 1L, function(w)
    unlist(lapply(starts[owner == w],
                  function(s) seq.int(s, min(s + group - 1L, m)))))
  Filter(length, chunks)
}

make_chunks <- function(m, chunk_size) {
  if (m == 0) return(list())
  starts <- seq(1L, m, by = chunk_size)
  lapply(starts, function(s) seq.int(s, min(s + chunk_size - 1L, m)))
}

# Results of `engine` for every query, computed chunk by chunk and put
# together by the engine (see chunk_engines). Without futures (or with a
# sequential plan) the chunks run here, each native call on `threads`
# threads. Under another future plan each future carries only its own
# chunks' query rows (none at all under a forked plan, whose workers read
# this process's memory), the training data travel once per future, and
# future.apply makes one future per worker; each worker takes its share of
# the threads. `...` goes to run_chunk().
run_query_chunks <- function(object, queries, engine, chunk_size, max_comp,
                             progress, threads, ...) {
  m <- nrow(queries$x)
  threads <- thread_count(threads)
  futures <- parallel_plan()
  workers <- if (futures) future_workers() else 1L
  group <- native_group_size(engine, object, max_comp)
  chunks <- if (futures && is.null(chunk_size) && m > 0)
    interleaved_chunks(m, group, workers)
  else make_chunks(m, chunk_size_for(group, chunk_size, m, workers))
  futures <- futures && length(chunks) > 1
  if (futures) threads <- threads_per_worker(threads, workers)
  training <- list(x = model_predictors(object), y = object$y,
                   d = training_coordinates(object))
  # In the raw space the coordinates are the predictors: a future carries
  # them once, and its worker uses them as both (chunk_task()).
  if (futures && object$distance$type == "raw") training$d <- NULL
  settings <- object$settings

  results <- with_report(progress, "Predicting", m, function(step) {
    if (!futures)
      return(lapply(chunks, function(rows)
        run_chunk(query_chunk(queries, rows), engine, training, settings,
                  threads, step, ...)))
    forked <- forked_plan()
    items <- if (forked) chunks
             else lapply(chunks, function(rows) query_chunk(queries, rows))
    shared <- if (forked) queries
    run_future_items(lengths(chunks), workers, step, function(members, step)
      future_chunks(items[members], queries = shared, engine = engine,
                    training = training, settings = settings,
                    threads = threads, step = step, ...))
  })
  chunk_engines[[engine]]$combine(results, chunks, object, queries, ...)
}

# The chunks' futures: future.apply makes one future per worker (its
# default scheduling), and each carries its share of `items` and one copy
# of the other arguments.
future_chunks <- function(items, ...) {
  future.apply::future_lapply(items, chunk_task, ...,
                              future.packages = "korvane")
}

# One chunk's query rows, as a future carries them.
query_chunk <- function(queries, rows) {
  whole <- length(rows) == nrow(queries$x)
  list(x = if (whole) queries$x else queries$x[rows, , drop = FALSE],
       d = if (whole) queries$d else queries$d[rows, , drop = FALSE])
}

# A future's chunk: its own rows, or row numbers into the queries that a
# forked worker shares with this process.
chunk_task <- function(item, queries, engine, training, settings, threads,
                       step, ...) {
  if (!is.list(item)) item <- query_chunk(queries, item)
  if (is.null(training$d)) training$d <- training$x
  run_chunk(item, engine, training, settings, job_threads(threads), step, ...)
}

# The engines that predict a model's queries, one per native routine and
# named after it: what each passes to its routine beside the five matrices
# and the model's local-fit settings (local_fit_settings(); `fit` names the
# ones the routine takes when not all), what it keeps of a chunk's result,
# and how the chunks' results become the call's (`combine`, given the
# chunks' results, their row numbers, the model and the queries). `s` is
# the model's settings; `ncomp` the counts asked for.
chunk_engines <- list(
  predict = list(
    fit = c("kernel_width", "n_neighbors", "tol"),
    args = function(s, ncomp, ...) list(n_comp = as.integer(max(ncomp))),
    result = function(...) counts_asked(...),
    combine = function(...) response_array(...)),
  general = list(
    args = function(s, ncomp, ...) list(comp_list = ncomp),
    result = function(...) counts_asked(...),
    combine = function(...) response_array(...)),
  # The averaged prediction over the model's range of counts.
  count_stats = list(
    args = function(s, ...) list(comp_min = s$ncomp_average[1],
                                 comp_max = s$ncomp_average[2]),
    result = function(out, s, ncomp) average_counts(out, s),
    combine = function(...) averaged_arrays(...)),
  local = list(
    args = function(s, ncomp, conf_level, ...)
      list(n_comp = as.integer(ncomp), conf_level = conf_level),
    combine = function(results, chunks, object, queries, ncomp, conf_level,
                       ...)
      combine_local(results, object, queries$names, ncomp, conf_level,
                    rows = unlist(chunks))),
  intervals = list(
    args = function(s, ncomp, difficulty_neighbors, ...)
      list(n_comp = as.integer(ncomp),
           difficulty_neighbors = as.integer(difficulty_neighbors)),
    combine = function(...) interval_inputs(...)))

# The slices of the counts asked for, of a chunk's queries x responses x
# counts array.
counts_asked <- function(out, s, ncomp) out[, , ncomp, drop = FALSE]

# The predictions of every query, queries x responses x counts (named), from
# the chunks' arrays.
response_array <- function(results, chunks, object, queries, ncomp, ...) {
  pred <- array(NA_real_, c(nrow(queries$x), ncol(object$y), length(ncomp)),
                dimnames = list(queries$names, colnames(object$y),
                                paste(ncomp, "comps")))
  for (i in seq_along(chunks))
    pred[chunks[[i]], , ] <- results[[i]]
  pred
}

# One native call over a chunk's queries on `threads` threads; `step`
# (or NULL) is told how many queries have finished as they finish.
run_chunk <- function(chunk, engine, training, settings, threads, step,
                      ncomp, conf_level, difficulty_neighbors = NULL) {
  plan <- chunk_engines[[engine]]
  data <- list(x_train = training$x, y_train = training$y, x_query = chunk$x,
               d_train = training$d, d_query = chunk$d)
  fit <- local_fit_settings(settings)
  if (!is.null(plan$fit)) fit <- fit[plan$fit]
  out <- call_native(engine, c(data, fit, plan$args(
    settings, ncomp = ncomp, conf_level = conf_level,
    difficulty_neighbors = difficulty_neighbors)), threads, step)
  if (is.null(plan$result)) out else plan$result(out, settings, ncomp)
}

# Evaluates worker(task, ..., threads = ) for every task (a fold, a grid
# point), through future.apply when it is installed and the plan is not
# sequential, as a stage labelled `label` of the call's progress report.
# Task i counts sizes[i] steps (one each by default); a worker that takes a
# `step` argument may report some of them as it goes, and the rest are
# reported when it returns. Each task's native calls get `threads` threads,
# or under futures each worker its share of them. Results come back in
# task order.
apply_chunks <- function(chunks, worker, progress, ..., threads = NULL,
                         label = "Working", sizes = rep(1, length(chunks))) {
  if (length(chunks) == 0) return(list())
  threads <- thread_count(threads)
  futures <- use_futures(length(chunks))
  workers <- if (futures) future_workers() else 1L
  if (futures) threads <- threads_per_worker(threads, workers)
  map <- function(members, step) {
    fun <- if (is.null(step)) worker else worker_with_step(worker, step)
    items <- if (is.null(step)) chunks[members]
             else Map(list, chunks[members], sizes[members])
    if (futures)
      future.apply::future_lapply(items, on_job_threads(fun), ...,
                                  threads = threads,
                                  future.packages = "korvane")
    else lapply(items, fun, ..., threads = threads)
  }
  with_report(progress, label, sum(sizes), function(step) {
    if (!futures) return(map(seq_along(chunks), step))
    run_future_items(sizes, workers, step, map)
  })
}

# The worker of a task given with its size, list(task, size): told of its
# progress through `step` when it takes one, its remaining steps reported
# when it returns. Built in its own small environment so that a future
# ships only the worker and the progress signal, not the caller's frame.
worker_with_step <- function(worker, step) {
  force(worker); force(step)
  takes_step <- "step" %in% names(formals(worker))
  function(item, ...) {
    done <- 0
    counted <- function(k) {
      done <<- done + k
      step(k)
    }
    result <- if (takes_step) worker(item[[1]], ..., step = counted)
              else worker(item[[1]], ...)
    if (item[[2]] > done) step(item[[2]] - done)
    result
  }
}
