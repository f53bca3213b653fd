# Threads of the native query loops, the BLAS thread count around them,
# and how chunks of queries are spread over future workers.

core_count <- new.env(parent = emptyenv())

# The cores this process may use: parallelly's count where it is installed
# (it reads cgroup quotas and CPU sets, scheduler allocations and
# mc.cores), else the machine's cores under a cgroup v2 CPU quota; never
# more than OMP_THREAD_LIMIT.
available_cores <- function() {
  # Counting reads cgroup files and the environment, some 20 ms: far more
  # than a one-spectrum prediction. It is done once per session.
  cores <- core_count$cores
  if (is.null(cores)) {
    cores <- if (requireNamespace("parallelly", quietly = TRUE)) {
      parallelly::availableCores()
    } else {
      min(parallel::detectCores(), cgroup_cpu_quota(), na.rm = TRUE)
    }
    core_count$cores <- cores
  }
  limit <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT", "")))
  if (!is.na(limit) && limit >= 1) cores <- min(cores, limit)
  max(1L, as.integer(cores))
}

# The CPU quota of a cgroup v2 ("max" or "quota period" in cpu.max) as a
# number of cores, rounded up; NA without a quota.
cgroup_cpu_quota <- function(file = "/sys/fs/cgroup/cpu.max") {
  fields <- tryCatch(strsplit(readLines(file, n = 1, warn = FALSE), " ")[[1]],
                     error = function(e) character())
  if (length(fields) != 2 || fields[1] == "max") return(NA_integer_)
  quota <- suppressWarnings(as.numeric(fields))
  if (anyNA(quota) || quota[2] <= 0) return(NA_integer_)
  max(1L, as.integer(ceiling(quota[1] / quota[2])))
}

# The number of threads asked for: the `threads` argument, else the
# korvane.threads option, else every core this process may use.
thread_count <- function(threads) {
  if (isTRUE(attr(threads, "counted"))) return(threads)
  if (!is.null(threads)) return(check_count(threads, "threads"))
  option <- getOption("korvane.threads")
  # Marked as counted here, so that a batch job can count its own cores
  # instead (threads_per_worker()).
  if (is.null(option)) return(structure(available_cores(), counted = TRUE))
  if (!is.numeric(option) || length(option) != 1 || is.na(option) ||
      option < 1 || option != round(option))
    stop_input("the option `korvane.threads` must be a whole number of at ",
               "least 1, not ", format(option))
  as.integer(min(option, .Machine$integer.max))
}

# Evaluates `expr` with the BLAS held at `count` threads and restores the
# earlier count after, also on an error or interrupt. Small per-query
# products gain nothing from BLAS threads and lose much to waking them,
# most of all when other work keeps the cores busy. Nothing happens without
# a BLAS that has a thread setter (the reference BLAS has no threads).
with_blas_threads <- function(count, expr) {
  previous <- .Call(`_korvane_blas_threads_cpp`, as.integer(count))
  if (previous > 0 && previous != count)
    on.exit(.Call(`_korvane_blas_threads_cpp`, previous), add = TRUE)
  expr
}

# ---- Futures ----------------------------------------------------------------

# Whether chunks go through future.apply: the package is installed and the
# user's plan is not the sequential one (a sequential plan would only add a
# future's set-up to every chunk).
use_futures <- function(n_chunks) n_chunks > 1 && parallel_plan()

# Whether a plan other than the sequential one is in force, with
# future.apply installed to run it. A plan is set through future, so none
# can be while future is not loaded, except one named by the option or the
# environment variable that future reads as it loads. Asking future only
# then keeps a session that never uses futures from loading them (and
# their dependencies) on its first prediction.
parallel_plan <- function() {
  plan_possible <- isNamespaceLoaded("future") ||
    !is.null(getOption("future.plan")) || nzchar(Sys.getenv("R_FUTURE_PLAN"))
  plan_possible && requireNamespace("future.apply", quietly = TRUE) &&
    !inherits(future::plan(), "sequential")
}

future_workers <- function() max(1L, as.integer(future::nbrOfWorkers()))

# Workers of a forked plan share this process's memory: they read the
# queries in place, and nothing needs to be split for them.
forked_plan <- function() {
  inherits(future::plan(), "multicore") && future::supportsMulticore()
}

# Each of `workers` workers takes its share of the threads, so that workers
# times threads never exceed what was asked for (by default, the cores).
# Jobs of a batch scheduler (future.batchtools) run on cores of their own
# instead: each runs the threads asked for, or, when none were, counts the
# cores its job was given (NA here; see job_threads()).
threads_per_worker <- function(threads, workers) {
  if (batch_plan())
    return(if (isTRUE(attr(threads, "counted"))) NA_integer_
           else as.integer(threads))
  max(1L, as.integer(threads %/% workers))
}

batch_plan <- function() inherits(future::plan(), "batchtools")

# A worker's threads: its share, or every core of its job.
job_threads <- function(threads) {
  if (is.na(threads)) available_cores() else threads
}

# `worker` with its threads settled on the worker, built in its own small
# environment so that a future ships nothing else with it.
on_job_threads <- function(worker) {
  force(worker)
  function(item, ..., threads) worker(item, ..., threads = job_threads(threads))
}
