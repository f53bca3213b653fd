# Options of the R scripts of tools/ and bench/: one parser for all of them,
# the counterpart of read_options in tools/r-env.sh. Sourced from the
# package root, before anything slow, so that --help answers at once:
#
#   source("tools/options.R")
#   opts <- script_options(list(n = 1e5, quick = FALSE, target = "native"),
#                          positional = c("OUT"))
#
# Each option is named by its default: "--name=VALUE" sets it, converted to
# the type of its default (a number, a whole number, a string); a logical
# option is set by "--name" alone. Dashes in names stand for underscores
# ("--n-run=5" sets n_run). "--help" prints the script's header comment and
# quits; an unknown option, a value of the wrong type or a surplus
# argument stops with that header. Positional arguments come back by their
# names; one not given is its default (positional = c(OUT = "file.md")) or
# NULL (positional = "OUT").

script_file <- function() {
  file <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file)) sub("^--file=", "", file[[1]]) else NA_character_
}

# The comment block at the top of the script: its usage.
script_usage <- function(file = script_file()) {
  if (is.na(file) || !file.exists(file)) return("")
  lines <- readLines(file, warn = FALSE)
  header <- lines[cumsum(!startsWith(lines, "#")) == 0]
  paste(sub("^# ?", "", header), collapse = "\n")
}

script_options <- function(defaults = list(), positional = character(),
                           args = commandArgs(TRUE), file = script_file()) {
  refuse <- function(...) {
    message(..., "\n\n", script_usage(file))
    quit(save = "no", status = 2)
  }
  if (any(args %in% c("--help", "-h"))) {
    cat(script_usage(file), "\n", sep = "")
    quit(save = "no", status = 0)
  }
  values <- defaults
  is_option <- startsWith(args, "--")
  for (arg in args[is_option]) {
    name <- gsub("-", "_", sub("=.*$", "", sub("^--", "", arg)))
    if (!name %in% names(defaults)) refuse("unknown option: ", arg)
    default <- defaults[[name]]
    has_value <- grepl("=", arg, fixed = TRUE)
    value <- sub("^[^=]*=", "", arg)
    if (is.logical(default)) {
      if (has_value) refuse("option --", name, " takes no value: ", arg)
      values[[name]] <- TRUE
      next
    }
    if (!has_value || !nzchar(value)) refuse("option --", name, " needs a value")
    converted <- if (is.integer(default)) suppressWarnings(as.integer(value))
                 else if (is.numeric(default)) suppressWarnings(as.numeric(value))
                 else value
    if (is.na(converted)) refuse("option --", name, " needs a number, not ", value)
    values[[name]] <- converted
  }
  given <- args[!is_option]
  if (length(given) > length(positional))
    refuse("unexpected argument: ", given[[length(positional) + 1]])
  names_given <- !is.null(names(positional))
  for (i in seq_along(positional)) {
    name <- if (names_given) names(positional)[[i]] else positional[[i]]
    values[name] <- list(if (i <= length(given)) given[[i]]
                         else if (names_given) positional[[i]])
  }
  invisible(values)
}

# Where the korvane under study is installed: KORVANE_LIB when the entry
# script set it (tools/r-env.sh, korvane_use_built), else the checkout's .lib.
korvane_library <- function() normalizePath(Sys.getenv("KORVANE_LIB", ".lib"))

# Puts that korvane, then LIBS (such as "bench/.lib"), in front of R's
# library path and attaches it.
attach_korvane <- function(libs = character()) {
  lib <- korvane_library()
  .libPaths(c(lib, libs, .libPaths()))
  suppressPackageStartupMessages(library(korvane, lib.loc = lib))
  invisible(lib)
}
