# What a future carries to a batch job, and what a job costs. Run by
# bench/shipping.sh (not part of the test run):
#
#   Rscript bench/shipping.R [--n=100000] [--n-run=20000] [--out=FILE.md]
#                            [--parts=payload,jobs]
#
# 1. On a library of n simulated spectra (p = 700, the scale benchmark's
#    generator), for a model in the raw distance space (the scale
#    benchmark's) and one in the default PCA space: the model's size in
#    memory and serialized, and the size of what predict()'s futures carry
#    (caught as they are handed to future.apply, under a batchtools plan,
#    before any job starts). That payload is timed through serialize() and
#    unserialize(), and through the files batchtools' registry keeps: one
#    gzip-compressed RDS (format 2) per global, written by the submitting
#    process and read by the job. Whether future's limit on globals
#    (option future.globals.maxSize) lets it through is asked, not assumed.
# 2. On n-run rows: predict() of 200 queries in 2 chunks, sequentially and
#    in batch jobs on this machine (one job carrying both chunks, with the
#    registry's files gzip-compressed as batchtools does by default and
#    uncompressed; one job per chunk under two workers), one thread each,
#    against an empty job for the fixed cost of one job.
#
# --parts=payload or --parts=jobs runs one part alone.
#
# Memory: the payload of the raw-space model at n = 100,000 is two copies of
# the 534 MiB training matrix; with its serialization and its read-back copy
# the process peaks at a few GiB.

source("tools/options.R")
opts <- script_options(list(n = 100000L, n_run = 20000L,
                            out = "bench/out/shipping.md",
                            parts = "payload,jobs"))
n <- opts$n
n_run <- opts$n_run
out <- opts$out
parts <- strsplit(opts$parts, ",")[[1]]
stopifnot(length(parts) > 0, all(parts %in% c("payload", "jobs")))
if (!"payload" %in% parts) n <- n_run
korvane_lib <- Sys.getenv("KORVANE_LIB", ".lib")
.libPaths(c(korvane_lib, .libPaths()))
suppressPackageStartupMessages(library(korvane, lib.loc = korvane_lib))
for (p in c("future", "future.apply", "future.batchtools"))
  if (!requireNamespace(p, quietly = TRUE))
    stop("package ", p, " is needed: bash tools/install-deps.sh installs it")

p <- 700L
m <- 200L
k <- 200L
n_comp <- 15L
chunk_size <- m / 2

# Jobs are fresh R processes: they find korvane through R_LIBS, and their
# registries go to a temporary folder rather than .future/ here.
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
options(future.cache.path = file.path(tempdir(), "registries"))
scratch <- file.path(tempdir(), "payload")
dir.create(scratch)

mib <- function(bytes) as.numeric(bytes) / 2^20
elapsed <- function(expr) system.time(expr)[["elapsed"]]
say <- function(...) message(sprintf(...))

# The scale benchmark's generator: training and query rows of one draw.
say("simulating %d x %d spectra", n + m, p)
d <- simulate_spectra(n = n + m, p = p, q = 1, n_bands = 5, noise = 0.002,
                      seed = 2024L)
x <- d$x[seq_len(n), , drop = FALSE]
stopifnot(n_run <= n)
y <- d$y[seq_len(n), 1]
queries <- d$x[n + seq_len(m), , drop = FALSE]
rm(d)

# What predict()'s futures carry: the arguments future.apply is handed
# (the chunks' query rows, the training data, the settings), caught before
# any future is made.
future_payload <- function(fit) {
  ns <- asNamespace("korvane")
  original <- get("future_chunks", ns)
  utils::assignInNamespace("future_chunks", function(items, ...) {
    payload <- list(items = items, ...)
    stop(structure(class = c("shipping_payload", "condition"),
                   list(message = "payload", call = NULL, payload = payload)))
  }, "korvane")
  on.exit(utils::assignInNamespace("future_chunks", original, "korvane"))
  future::plan(future.batchtools::batchtools_local)
  on.exit(future::plan(future::sequential), add = TRUE)
  tryCatch({
    predict(fit, queries, chunk_size = chunk_size, threads = 1,
            progress = FALSE)
    stop("predict() made no futures")
  }, shipping_payload = function(cond) cond$payload)
}

# Whether future lets the payload through its size limit on globals (the
# option future.globals.maxSize): the check is made as a future is created,
# before any job is submitted, so a lazy future that is never run asks it.
globals_check <- function(payload) {
  limit <- getOption("future.globals.maxSize", 500 * 2^20)
  tryCatch({
    future::future(NULL, globals = payload, lazy = TRUE)
    sprintf("let through (limit %.0f MiB)", mib(limit))
  }, error = function(e) {
    if (grepl("future.globals.maxSize", conditionMessage(e), fixed = TRUE))
      sprintf("refused (limit %.0f MiB)", mib(limit))
    else paste("other error:", conditionMessage(e))
  })
}

measure_payload <- function(label, fit) {
  say("%s: model and payload", label)
  model_bytes <- length(serialize(fit, NULL))
  payload <- future_payload(fit)
  limit <- globals_check(payload)
  raw <- NULL
  to_raw <- elapsed(raw <- serialize(payload, NULL))
  payload_bytes <- length(raw)
  from_raw <- elapsed(back <- unserialize(raw))
  stopifnot(identical(back, payload))
  rm(raw, back)
  gc(FALSE)
  # As batchtools' registry keeps the globals: one gzip RDS each, format 2.
  files <- file.path(scratch, paste0(names(payload), ".rds"))
  write_gz <- elapsed(Map(function(object, file)
    saveRDS(object, file, version = 2L, compress = "gzip"), payload, files))
  gz_bytes <- sum(file.size(files))
  read_gz <- elapsed(back <- lapply(files, readRDS))
  rm(back)
  unlink(files)
  write_plain <- elapsed(Map(function(object, file)
    saveRDS(object, file, version = 2L, compress = FALSE), payload, files))
  read_plain <- elapsed(back <- lapply(files, readRDS))
  rm(back)
  unlink(files)
  sizes <- vapply(payload, function(v) as.numeric(object.size(v)), 0)
  largest <- sizes[sizes >= 2^20]
  rm(payload)
  gc(FALSE)
  data.frame(model = label, n = nrow(fit$x),
             model_mib = mib(object.size(fit)),
             model_serialized_mib = mib(model_bytes),
             payload_mib = mib(payload_bytes),
             payload_parts = paste(sprintf("%s %.0f", names(largest),
                                           mib(largest)), collapse = ", "),
             serialize_s = to_raw, unserialize_s = from_raw,
             gzip_mib = mib(gz_bytes), write_gzip_s = write_gz,
             read_gzip_s = read_gz, write_plain_s = write_plain,
             read_plain_s = read_plain,
             globals_limit = limit)
}

load_before <- readLines("/proc/loadavg")
fits <- list(
  raw = function(rows) korvane(x[rows, ], y[rows], ncomp = n_comp,
                               n_neighbors = k, distance = "raw"),
  pca = function(rows) korvane(x[rows, ], y[rows], ncomp = n_comp,
                               n_neighbors = k))
shipping <- NULL
if ("payload" %in% parts)
  shipping <- do.call(rbind, lapply(names(fits), function(space) {
    say("fitting the %s-space model on %d rows", space, n)
    fit <- fits[[space]](seq_len(n))
    measure_payload(paste(space, "space"), fit)
  }))

# The jobs part (--parts=jobs): jobs on this machine, on the first n_run
# rows. The jobs run one after the other (batchtools' interactive cluster
# functions, each job an Rscript of its own), so the times add up the jobs'
# costs.
jobs <- NULL
if ("jobs" %in% parts) {
  say("batch jobs at n = %d", n_run)
  fit <- fits$raw(seq_len(n_run))
  run_payload <- length(serialize(future_payload(fit), NULL))
  external <- batchtools::makeClusterFunctionsInteractive(external = TRUE)
  plans <- list(
    "sequential, 2 chunks" = list(future::sequential),
    "one job with both chunks, registry gzip-compressed (batchtools_local as it comes)" =
      list(future.batchtools::batchtools_local),
    "one job with both chunks, registry uncompressed" =
      list(future.batchtools::batchtools_custom, workers = 1,
           cluster.functions = external, registry = list(compress = FALSE)),
    "two workers, one job per chunk, registry uncompressed" =
      list(future.batchtools::batchtools_custom, workers = 2,
           cluster.functions = external, registry = list(compress = FALSE)))
  runs <- lapply(plans, function(plan) {
    do.call(future::plan, plan)
    on.exit(future::plan(future::sequential))
    value <- NULL
    seconds <- elapsed(value <- predict(fit, queries, chunk_size = chunk_size,
                                        threads = 1, progress = FALSE))
    list(value = value, seconds = seconds)
  })
  stopifnot(all(vapply(runs, function(r)
    identical(r$value, runs[[1]]$value), logical(1))))
  future::plan(future.batchtools::batchtools_local)
  empty_job <- elapsed(future::value(future::future(NULL)))
  future::plan(future::sequential)
  jobs <- data.frame(run = c(names(runs),
                             "an empty job, `value(future(NULL))`, under batchtools_local"),
                     seconds = c(vapply(runs, `[[`, 0, "seconds"), empty_job))
}
load_after <- readLines("/proc/loadavg")

load3 <- function(l) paste(strsplit(l, " ")[[1]][1:3], collapse = " ")
fmt <- function(v, digits = 1) formatC(v, format = "f", digits = digits,
                                       big.mark = ",")
lines <- c(
  "# What a future carries to a batch job",
  "",
  sprintf(paste0("Simulated spectra, p = %d, %d queries in chunks of %d ",
                 "(2 chunks), k = %d, %d components. Generated by ",
                 "`bash bench/shipping.sh` on %s; load average %s before, ",
                 "%s after. MiB = 2^20 bytes."),
          p, m, chunk_size, k, n_comp, format(Sys.Date()), load3(load_before),
          load3(load_after)))
if (!is.null(shipping))
  lines <- c(lines, "",
    "| model | training rows | model in memory / serialized (MiB) | futures' payload serialized (MiB) | its parts of 1 MiB or more (MiB) | serialize + unserialize (s) | registry files, gzip: MiB, write + read (s) | uncompressed RDS: write + read (s) | future.globals.maxSize |",
    "|---|---|---|---|---|---|---|---|---|",
    sprintf("| %s | %s | %s / %s | %s | %s | %s + %s | %s, %s + %s | %s + %s | %s |",
            shipping$model, fmt(shipping$n, 0), fmt(shipping$model_mib),
            fmt(shipping$model_serialized_mib), fmt(shipping$payload_mib),
            shipping$payload_parts, fmt(shipping$serialize_s, 2),
            fmt(shipping$unserialize_s, 2), fmt(shipping$gzip_mib),
            fmt(shipping$write_gzip_s, 2), fmt(shipping$read_gzip_s, 2),
            fmt(shipping$write_plain_s, 2), fmt(shipping$read_plain_s, 2),
            shipping$globals_limit))
if (!is.null(jobs))
  lines <- c(lines, "",
    sprintf(paste0("predict() at n = %s (raw space, futures' payload %s MiB ",
                   "serialized), one thread per job, elapsed seconds; the ",
                   "batch results are identical to the sequential ones:"),
            fmt(n_run, 0), fmt(mib(run_payload))),
    "",
    "| run | seconds |",
    "|---|---|",
    sprintf("| %s | %s |", jobs$run, fmt(jobs$seconds, 2)))
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
writeLines(lines, out)
cat(lines, sep = "\n")
