# The lines of the progress reports that `expr` prints, as cli prints them
# where the output is not a terminal (Rscript, logs): one message per line
# shown. cli's default delay is kept, so a report that is not asked for
# shows only in a call that runs a while.
report_lines <- function(expr) {
  withr::local_options(cli.dynamic = FALSE, cli.num_colors = 1L)
  shown <- character()
  withCallingHandlers(expr, cliMessage = function(m) {
    shown <<- c(shown, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  lines <- trimws(unlist(strsplit(shown, "[\r\n]+")))
  lines[nzchar(lines)]
}

# The reports among those lines: each line's stage label, count done and
# total, and how many reports started (an asked-for report prints its
# start, count 0, at once).
report_parts <- function(lines) {
  parts <- regmatches(lines, regexec("^(.*?)\\s+\\S+\\s+(\\d+)/(\\d+) \\| ETA", lines))
  data.frame(label = vapply(parts, `[`, "", 2),
             done = as.numeric(vapply(parts, `[`, "", 3)),
             total = as.numeric(vapply(parts, `[`, "", 4)))
}

# The suite's slower calls would otherwise print their reports among the
# test results; the tests of the default set this option themselves.
options(korvane.progress = FALSE)
