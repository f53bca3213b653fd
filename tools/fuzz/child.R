# Runs cases first..last of a saved fuzz plan in this R process and appends
# one line per case to the results file: "B id" when it starts, then
# "E id<TAB>outcome<TAB>class<TAB>printed<TAB>warnings<TAB>seconds<TAB>message"
# when it ends. The parent reads the file while this runs, so a case that
# kills the process is the one with a "B" line and no "E" line.
#
# Usage: Rscript child.R PLAN.rds FIRST LAST RESULTS [TARGET]
#
# TARGET "native" (the default) calls the registered routines through
# .Call; "api" runs the user-facing calls of api-cases.R and checks their
# results with api-checks.R.
args <- commandArgs(TRUE)
plan <- readRDS(args[1])
first <- as.integer(args[2]); last <- as.integer(args[3])
results <- file(args[4], open = "a")
target <- if (length(args) >= 5) args[5] else "native"

suppressPackageStartupMessages(library(korvane))
# The registered routines themselves: the fuzzer sweeps the binding's own
# conversion rules, so it calls them through .Call with whatever it made.
routines <- local({
  contract <- korvane:::native_routines
  symbols <- vapply(contract, `[[`, "", "symbol")
  adapted <- Filter(function(routine) !is.null(routine$adapter), contract)
  adapters <- vapply(adapted, `[[`, "", "adapter")
  names(adapters) <- paste0(names(adapted), "_adapter")
  lapply(c(symbols, adapters), getFromNamespace, "korvane")
})
list_names <- list(
  local = c("pred", "coef", "vip", "selected", "reliability", "omega_sum",
            "omega_robust_sum", "selected_comp", "comp_count"),
  count_stats = c("pred", "resid_size", "coef_norm", "query_resid"),
  intervals = c("pred", "T2", "effective_neighbors", "neighbors"))

clean <- function(s) gsub("[\t\n\r]", " ", paste(s, collapse = " | "))

# A helper's result: a double matrix (a 3-way array for the neighbour
# means), or a list of them under its names.
helper_lists <- list(helper_neighbors = c("index", "distance", "weight"),
                     helper_extrapolation = c("GH", "SPE", "scores"))
helper_well_formed <- function(routine, value) {
  is_matrix <- function(part) is.double(part) && length(dim(part)) == 2
  if (routine %in% names(helper_lists))
    return(is.list(value) && identical(names(value), helper_lists[[routine]]) &&
             all(vapply(value, is_matrix, logical(1))))
  if (routine == "helper_neighbour_means")
    return(is.double(value) && length(dim(value)) == 3)
  is_matrix(value)
}

well_formed <- function(routine, value) {
  if (startsWith(routine, "helper_")) return(helper_well_formed(routine, value))
  kind <- sub("_adapter$", "", routine)
  if (kind == "local")
    return(is.list(value) && identical(names(value), list_names$local) &&
             all(vapply(value, is.double, logical(1))))
  if (kind == "intervals")
    return(is.list(value) && identical(names(value), list_names$intervals) &&
             all(vapply(value, function(part)
               is.double(part) && length(dim(part)) == 2, logical(1))))
  if (kind == "count_stats")
    return(is.list(value) && identical(names(value), list_names$count_stats) &&
             all(vapply(value[1:3], function(cube)
               is.double(cube) && length(dim(cube)) == 3, logical(1))) &&
             is.double(value$query_resid) &&
             length(dim(value$query_resid)) == 2)
  is.double(value) && length(dim(value)) == 3
}

evaluate_native <- function(case) {
  # A helper's case names its symbol (the plan's helper_symbols).
  routine <- if (is.null(case$symbol)) routines[[case$routine]]
             else getFromNamespace(case$symbol, "korvane")
  value <- do.call(.Call, c(list(routine), case$args))
  list(outcome = if (well_formed(case$routine, value)) "value" else "malformed",
       class = class(value)[1], message = "")
}

if (target == "api") {
  script <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  source(file.path(dirname(sub("^--file=", "", script)), "api-checks.R"))
}
evaluate <- if (target == "api") evaluate_case else evaluate_native

run_case <- function(case) {
  capture_file <- tempfile()
  capture <- file(capture_file, open = "w")
  sink(capture); sink(capture, type = "message")
  warnings <- character(0)
  started <- proc.time()[["elapsed"]]
  outcome <- withCallingHandlers(
    tryCatch(evaluate(case), error = function(e) {
      list(outcome = "error", class = paste(class(e), collapse = "/"),
           message = conditionMessage(e))
    }, interrupt = function(e) {
      list(outcome = "interrupted", class = "interrupt", message = "")
    }),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  elapsed <- proc.time()[["elapsed"]] - started
  sink(type = "message"); sink(); close(capture)
  printed <- paste(readLines(capture_file, warn = FALSE), collapse = "\\n")
  unlink(capture_file)
  c(outcome, list(printed = printed, warnings = clean(warnings),
                  seconds = elapsed))
}

for (id in first:last) {
  writeLines(sprintf("B %d", id), results); flush(results)
  res <- run_case(plan[[id]])
  writeLines(sprintf("E %d\t%s\t%s\t%s\t%s\t%.3f\t%s", id, res$outcome,
                     res$class, clean(res$printed), res$warnings,
                     res$seconds, clean(res$message)), results)
  flush(results)
  rm(res); invisible(gc(verbose = FALSE))
}
close(results)
