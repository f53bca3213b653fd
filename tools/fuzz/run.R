# Fuzzer of the registered routines' .Call boundary, and of the
# user-facing R functions.
#
# Usage (from the package root; bash tools/fuzz.sh builds the package
# first and passes its options on):
#   Rscript tools/fuzz/run.R [--target=native|api] [--cases=5000] [--seed=1]
#                            [--batch=100] [--timeout=10] [--memory=4G]
#                            [--only=ID,ID] [--out=results.tsv]
#
# --target=native (the default) runs the plan of tools/fuzz/cases.R: calls
# of the registered routines through .Call. --target=api runs the plan of
# tools/fuzz/api-cases.R: calls of korvane() (both interfaces), predict()
# (both types, with and without intervals), korvane_calibrate(),
# korvane_tune(), coef(), summary(), print(), the plot methods (on a null
# pdf device) and korvane_accuracy(), each after the set-up steps that make
# the object it needs, with the shape of every result checked by
# tools/fuzz/api-checks.R.
#
# The plan is built once from the seed. Its cases run in
# batches, one child R process at a time, each under an address-space limit
# (prlimit --as) so that a huge allocation ends in std::bad_alloc instead of
# taking the machine's memory. A case running longer than --timeout seconds
# gets SIGINT; if it has not ended 5 seconds later, the child is killed. A
# child that dies ends its batch: the case it was running is re-run alone to
# confirm the crash, and the batch goes on from the next case.
#
# Outcomes: value (a well-formed result), error (an R condition), crash (the
# child died), timeout (ended by the SIGINT, which is the expected end of a
# call whose work exceeds the time bound, such as a huge max_iter; or
# killed, when the call did not answer the SIGINT), malformed (a result of
# the wrong shape) and, with --target=api, setup (a set-up step failed on
# valid input). An error must be of class "C++Error" (native; or the R
# error of a case's own failing progress function), or
# "korvane_input_error" or one of the documented classes listed in
# `accepted_api_errors` below (api).
# The exit status is 1 when any case crashed, was killed, returned a
# malformed value, failed its set-up or raised an error of another class.
# The table counts them by routine (or function) and kind of case; the
# closing line sums them up, and every crash, time-out, error of another
# class, warning, unexpected console output and (api) value returned for
# input that is certainly invalid is listed with its case.
source("tools/options.R")
opts <- script_options(list(target = "native", cases = 5000L, seed = 1L,
                            batch = 100L, timeout = 10, memory = "4G",
                            only = "", out = ""))
suppressPackageStartupMessages(library(processx))
n_cases <- opts$cases
seed <- opts$seed
batch <- opts$batch
timeout <- opts$timeout
memory <- opts$memory
# prlimit wants bytes.
memory_bytes <- format(as.numeric(sub("[GgMm]$", "", memory)) *
                         switch(toupper(sub("^[0-9.]+", "", memory)),
                                G = 2^30, M = 2^20, 1),
                       scientific = FALSE)
only <- opts$only
target <- opts$target
if (!target %in% c("native", "api"))
  stop("--target must be native or api, not ", target)
out_file <- opts$out

root <- normalizePath(".")
# The case plan reads the routines' argument lists from the package.
lib <- korvane_library()
.libPaths(c(lib, .libPaths()))
source(file.path(root, "tools/fuzz",
                 if (target == "api") "api-cases.R" else "cases.R"))
plan <- fuzz_plan(seed, n_cases)
ids <- if (nzchar(only)) as.integer(strsplit(only, ",")[[1]]) else seq_along(plan)
plan_file <- tempfile(fileext = ".rds")
saveRDS(plan, plan_file)

child_env <- c("current",
               R_LIBS = paste(c(lib, Sys.getenv("R_LIBS")[nzchar(Sys.getenv("R_LIBS"))]),
                              collapse = ":"),
               OPENBLAS_NUM_THREADS = "1", OMP_NUM_THREADS = "1")

parse_results <- function(lines) {
  ends <- grep("^E ", lines, value = TRUE)
  parts <- strsplit(sub("^E ", "", ends), "\t", fixed = TRUE)
  started <- as.integer(sub("^B ", "", grep("^B ", lines, value = TRUE)))
  list(done = lapply(parts, function(p) {
         p <- c(p, rep("", 7 - length(p)))
         list(id = as.integer(p[1]), outcome = p[2], class = p[3],
              printed = p[4], warnings = p[5], seconds = as.numeric(p[6]),
              message = p[7])
       }),
       started = started)
}

# Runs the given case ids in one child; returns the finished records and, if
# the child died or was killed, the record of the case it was running.
run_batch <- function(batch_ids) {
  results_file <- tempfile()
  file.create(results_file)
  stderr_file <- tempfile()
  proc <- process$new("prlimit",
                      c(paste0("--as=", memory_bytes), "Rscript", "--vanilla",
                        file.path(root, "tools/fuzz/child.R"), plan_file,
                        min(batch_ids), max(batch_ids), results_file, target),
                      env = child_env, stdout = "|", stderr = stderr_file,
                      cleanup = TRUE)
  current <- NA_integer_; since <- Sys.time(); interrupted <- FALSE
  killed <- FALSE
  repeat {
    alive <- proc$is_alive()
    parsed <- parse_results(readLines(results_file, warn = FALSE))
    done_ids <- vapply(parsed$done, `[[`, integer(1), "id")
    running <- setdiff(parsed$started, done_ids)
    running <- if (length(running)) running[1] else NA_integer_
    if (!identical(running, current)) {
      current <- running; since <- Sys.time(); interrupted <- FALSE
    }
    if (!alive) break
    waited <- as.numeric(difftime(Sys.time(), since, units = "secs"))
    if (!is.na(current) && waited > timeout && !interrupted) {
      proc$interrupt(); interrupted <- TRUE
    } else if (!is.na(current) && waited > timeout + 5) {
      proc$kill(); killed <- TRUE
      proc$wait(); break
    }
    proc$poll_io(50)
    invisible(proc$read_output())
  }
  proc$wait()
  parsed <- parse_results(readLines(results_file, warn = FALSE))
  records <- parsed$done
  for (i in seq_along(records))
    if (records[[i]]$outcome == "interrupted") {
      records[[i]]$outcome <- "timeout"
      records[[i]]$class <- sprintf("interrupted after %g s", timeout)
    }
  done_ids <- vapply(records, `[[`, integer(1), "id")
  running <- setdiff(parsed$started, done_ids)
  lost <- NULL
  if (length(running)) {
    status <- proc$get_exit_status()
    tail_err <- tail(readLines(stderr_file, warn = FALSE), 3)
    lost <- list(id = running[1],
                 outcome = if (killed) "timeout" else "crash",
                 class = if (killed) "killed (not interruptible)" else
                   sprintf("exit status %s", status),
                 printed = "", warnings = "", seconds = NA_real_,
                 message = paste(tail_err, collapse = " | "))
  }
  if (length(records) == 0 && is.null(lost))
    stop("the child R process ran no case: ",
         paste(readLines(stderr_file, warn = FALSE), collapse = "\n"))
  unlink(c(results_file, stderr_file))
  list(records = records, lost = lost)
}

records <- list()
pending <- ids
started_at <- Sys.time()
while (length(pending)) {
  this_batch <- pending[seq_len(min(batch, length(pending)))]
  # Batches are ranges of the plan; keep them contiguous.
  this_batch <- this_batch[this_batch - this_batch[1] == seq_along(this_batch) - 1]
  out <- run_batch(this_batch)
  records <- c(records, out$records)
  finished <- vapply(out$records, `[[`, integer(1), "id")
  if (!is.null(out$lost)) {
    lost <- out$lost
    if (length(this_batch) > 1) {
      alone <- run_batch(lost$id)
      lost <- if (length(alone$records)) alone$records[[1]] else alone$lost
      lost$class <- paste(lost$class, "(re-run alone)")
    }
    records[[length(records) + 1]] <- lost
    finished <- c(finished, lost$id)
  }
  pending <- setdiff(pending, finished)
  cat(sprintf("\r%d/%d cases", length(records), length(ids)))
}
cat("\n")
elapsed <- as.numeric(difftime(Sys.time(), started_at, units = "secs"))

table_of <- do.call(rbind, lapply(records, function(r) {
  case <- plan[[r$id]]
  data.frame(id = r$id, routine = case$routine, category = case$category,
             label = case$label, outcome = r$outcome, class = r$class,
             message = r$message, printed = r$printed, warnings = r$warnings,
             seconds = r$seconds, bad_input = isTRUE(case$bad),
             stringsAsFactors = FALSE)
}))
table_of <- table_of[order(table_of$id), ]

# Errors of the expected classes. The user-facing functions raise
# "korvane_input_error" for bad input; the documented others are listed
# here with the class they carry.
accepted_api_errors <- c()
# A routine calls the case's own `progress` function on R's thread:
# when that function fails (or takes no argument), its R error is the
# call's, as for any R callback.
accepted_error <- function(class, label) {
  if (target == "native")
    return(grepl("C++Error", class, fixed = TRUE) |
             (grepl("progress=function", label, fixed = TRUE) &
                grepl("simpleError", class, fixed = TRUE)))
  classes <- strsplit(class, "/", fixed = TRUE)
  vapply(classes, function(cl)
    any(c("korvane_input_error", accepted_api_errors) %in% cl), logical(1))
}
table_of$accepted <- table_of$outcome == "error" &
  accepted_error(table_of$class, table_of$label)
# What the user-facing calls may print: print() and summary() print, and
# progress bars write to the console.
table_of$expected_output <- target == "api" &
  (table_of$routine %in% c("print", "summary_model", "summary_local") |
     grepl("progress", table_of$label))
if (nzchar(out_file)) write.table(table_of, out_file, sep = "\t", quote = FALSE, row.names = FALSE)

outcomes <- c("value", "error", "crash", "timeout", "malformed",
              if (target == "api") "setup")
counts <- table(paste(table_of$routine, table_of$category),
                factor(table_of$outcome, levels = outcomes))
cat(sprintf("\nOutcomes by %s and kind of case:\n",
            if (target == "api") "function" else "routine"))
print(counts)

errors <- table_of[table_of$outcome == "error", ]
cat("\nErrors by class:\n")
print(sort(table(sub("/(C\\+\\+Error/)?error/condition$", "", errors$class)),
           decreasing = TRUE))
cat("\nMost frequent error messages:\n")
msg <- sort(table(substr(errors$message, 1, 90)), decreasing = TRUE)
print(head(as.data.frame(msg, stringsAsFactors = FALSE), 25), row.names = FALSE)

accepted_bad <- table_of$outcome == "value" & table_of$bad_input
unexpected_output <- nzchar(table_of$printed) & !table_of$expected_output
flagged <- table_of[table_of$outcome %in% c("crash", "timeout", "malformed",
                                            "setup") |
                      (table_of$outcome == "error" & !table_of$accepted) |
                      unexpected_output | nzchar(table_of$warnings) |
                      accepted_bad, ]
if (nrow(flagged)) {
  cat("\nCases to look at:\n")
  for (i in seq_len(nrow(flagged))) {
    f <- flagged[i, ]
    cat(sprintf("  #%d %s [%s] %s -> %s %s %s%s%s%s\n", f$id, f$routine,
                f$category, f$label, f$outcome, f$class,
                substr(f$message, 1, 100),
                if (nzchar(f$printed) && !f$expected_output)
                  paste0(" printed: ", substr(f$printed, 1, 100)) else "",
                if (nzchar(f$warnings)) paste0(" warning: ", substr(f$warnings, 1, 100)) else "",
                if (f$outcome == "value" && f$bad_input)
                  " (a value for invalid input)" else ""))
  }
}
slowest <- head(table_of[order(-table_of$seconds), c("id", "routine", "label", "seconds")], 5)
cat("\nSlowest cases:\n")
print(slowest, row.names = FALSE)

n <- nrow(table_of)
killed <- table_of$outcome == "timeout" & grepl("^killed", table_of$class)
if (target == "native") {
  cat(sprintf(paste0("\nfuzz: %d cases (seed %d) in %.0f s: %d values, %d errors ",
                     "(%d accepted, %d other), %d crashes, %d time-outs ",
                     "(%d ended by SIGINT, %d killed), ",
                     "%d malformed, %d printed, %d with warnings\n"),
              n, seed, elapsed, sum(table_of$outcome == "value"),
              nrow(errors), sum(errors$accepted), sum(!errors$accepted),
              sum(table_of$outcome == "crash"), sum(table_of$outcome == "timeout"),
              sum(table_of$outcome == "timeout" & !killed), sum(killed),
              sum(table_of$outcome == "malformed"), sum(nzchar(table_of$printed)),
              sum(nzchar(table_of$warnings))))
} else {
  input_errors <- grepl("korvane_input_error", errors$class, fixed = TRUE)
  cat(sprintf(paste0("\nfuzz api: %d cases (seed %d) in %.0f s: %d values, ",
                     "%d errors (%d korvane_input_error, %d other documented, ",
                     "%d other), %d crashes, %d time-outs (%d ended by SIGINT, ",
                     "%d killed), %d wrong shapes, %d failed set-ups, ",
                     "%d values for invalid input, %d with warnings, ",
                     "%d unexpected output\n"),
              n, seed, elapsed, sum(table_of$outcome == "value"),
              nrow(errors), sum(input_errors),
              sum(errors$accepted & !input_errors), sum(!errors$accepted),
              sum(table_of$outcome == "crash"), sum(table_of$outcome == "timeout"),
              sum(table_of$outcome == "timeout" & !killed), sum(killed),
              sum(table_of$outcome == "malformed"),
              sum(table_of$outcome == "setup"), sum(accepted_bad),
              sum(nzchar(table_of$warnings)), sum(unexpected_output)))
}
bad <- sum(table_of$outcome %in% c("crash", "malformed", "setup")) +
  sum(killed) + sum(!errors$accepted)
quit(status = if (bad > 0) 1 else 0)
