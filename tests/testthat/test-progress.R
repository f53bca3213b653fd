# The progress report of a call: one per user-level call, labelled with its
# stage, shown when asked for or once the call has run a while, silent
# otherwise; nested calls report through the outer call's report.

progress_fixture <- function() {
  d <- simulate_spectra(n = 60, p = 30, seed = 11)
  list(d = d, fit = korvane(d$x[1:50, ], d$y[1:50, ], ncomp = 3,
                            n_neighbors = 20))
}

test_that("an asked-for report names its stage and counts to its end; FALSE, and the default on a quick call, print nothing", {
  f <- progress_fixture()
  calls <- list(
    predict = list(run = function(progress, ...)
      predict(f$fit, f$d$x[51:60, ], progress = progress),
      label = "Predicting", total = 10),
    calibrate = list(run = function(progress, ...)
      korvane_calibrate(f$fit, folds = 5, progress = progress),
      label = "Calibrating", total = 50))
  cases <- list(
    list(progress = TRUE, option = NULL, shown = TRUE),
    list(progress = TRUE, option = FALSE, shown = TRUE),
    list(progress = NULL, option = TRUE, shown = TRUE),
    list(progress = FALSE, option = NULL, shown = FALSE),
    list(progress = NULL, option = FALSE, shown = FALSE),
    # Quick calls with the default delay.
    list(progress = NULL, option = NULL, shown = FALSE))
  for (name in names(calls)) for (case in cases) {
    call <- calls[[name]]
    lines <- withr::with_options(list(korvane.progress = case$option),
                                 report_lines(call$run(case$progress)))
    what <- paste(name, "progress =", format(case$progress), "option =",
                  format(case$option))
    if (!case$shown) {
      expect_identical(lines, character(), info = what)
      next
    }
    parts <- report_parts(lines)
    expect_identical(nrow(parts), length(lines), info = what)
    expect_true(all(parts$label == call$label), info = what)
    expect_identical(parts$done[c(1, nrow(parts))], c(0, call$total),
                     info = what)
    expect_true(all(parts$total == call$total), info = what)
  }
  withr::with_options(list(korvane.progress = "yes"),
    expect_error(predict(f$fit, f$d$x[51:60, ]),
                 class = "korvane_input_error"))
  expect_error(korvane_calibrate(f$fit, progress = NA),
               class = "korvane_input_error")
})

test_that("a report not asked for makes its bar only after a while, starting at the steps done by then", {
  now <- 0
  lines <- report_lines({
    sink <- cli_sink("auto", environment(), clock = function() now)
    bar_of <- function() get("bar", environment(sink$stage))
    step <- sink$stage("Working", 10, 10)
    step(3)
    expect_null(bar_of())
    now <- 1
    step(2)
    expect_false(is.null(bar_of()))
    # What the bar holds, drawn at once.
    cli::cli_progress_update(id = bar_of(), inc = 0, force = TRUE,
                             .envir = environment())
    sink$done()
  })
  parts <- report_parts(lines)
  expect_identical(parts$label[1], "Working")
  expect_identical(c(parts$done[1], parts$total[1]), c(5, 10))
})

test_that("nested calls report through one report: tuning, its calibration and a stack's members", {
  f <- progress_fixture()
  d <- f$d
  # Per fold, one task for each distance space's points that do not
  # average over counts, and one for each of the four points that do: six
  # tasks, each repeat's folds counting every row once per task.
  lines <- report_lines(quiet_neighbour_check(korvane::korvane_tune(
    d$x, d$y, ncomp = 4, n_neighbors = c(20, 40), kernel_width = 1,
    distance = c("pca", "correlation"), ncomp_average = list(NULL, c(2, 4)),
    pls_method = "pls", folds = 4, repeats = 2, progress = TRUE)))
  parts <- report_parts(lines)
  expect_identical(nrow(parts), length(lines))
  expect_identical(sum(parts$done == 0), 1L)
  # The total planned at the start is the one reached: 60 rows x (2
  # repeats x 6 tasks + the calibration).
  expect_true(all(parts$total == 60 * 13))
  expect_identical(parts$done[nrow(parts)], 60 * 13)
  expect_true(all(parts$label %in% c("Tuning (repeat 1 of 2)",
                                     "Tuning (repeat 2 of 2)",
                                     "Calibrating")))
  expect_identical(parts$label[c(1, nrow(parts))],
                   c("Tuning (repeat 1 of 2)", "Calibrating"))

  tuned <- quiet_neighbour_check(korvane::korvane_tune(
    d$x[1:50, ], d$y[1:50, ], ncomp = 3, n_neighbors = c(15, 30),
    kernel_width = c(1, Inf), folds = 5, progress = FALSE))
  members <- length(tuned$stack$members)
  expect_gt(members, 1)
  parts <- report_parts(report_lines(
    predict(tuned$stack, d$x[51:60, ], progress = TRUE)))
  expect_identical(sum(parts$done == 0), 1L)
  expect_true(all(parts$label == "Predicting"))
  expect_identical(parts$done[nrow(parts)], parts$total[nrow(parts)])
  expect_identical(parts$total[nrow(parts)] %% 10, 0)
  expect_gte(parts$total[nrow(parts)], 10 * members)
  # Nothing is left running after the calls: the next one reports anew.
  expect_identical(report_parts(report_lines(
    predict(f$fit, d$x[51:60, ], progress = TRUE)))$total, c(10, 10))
})

test_that("under Rscript the report goes to the standard error, and to progressr's global handlers when they are on", {
  skip_on_cran()
  skip_if_not_installed("callr")
  script <- tempfile(fileext = ".R")
  err <- tempfile()
  on.exit(unlink(c(script, err)), add = TRUE)
  writeLines(c(
    "library(korvane)",
    "d <- simulate_spectra(n = 60, p = 30, seed = 11)",
    "fit <- korvane(d$x[1:50, ], d$y[1:50, ], ncomp = 3, n_neighbors = 20)",
    "invisible(predict(fit, d$x[51:60, ]))",
    "# A quick call loads no progress package.",
    "message(paste(c('loaded:', intersect(c('cli', 'progressr'),",
    "  loadedNamespaces())), collapse = ' '))",
    "message('-- asked for')",
    "invisible(predict(fit, d$x[51:60, ], progress = TRUE))",
    "message('-- progressr')",
    "progressr::handlers(global = TRUE)",
    "options(progressr.enable = TRUE)",
    "seen <- new.env()",
    "seen$labels <- character()",
    "seen$step <- 0",
    "progressr::handlers(function(...) progressr::make_progression_handler(",
    "  'record', reporter = list(update = function(config, state, ...) {",
    "    seen$labels <- c(seen$labels, state$message)",
    "    seen$step <- max(seen$step, state$step)}), ...))",
    "invisible(korvane_calibrate(fit, folds = 5))",
    "message(paste(unique(seen$labels), collapse = ','), ' ', seen$step)"),
    script)
  callr::rscript(script, stdout = NULL, stderr = err, show = FALSE,
                 libpath = .libPaths())
  lines <- readLines(err)
  marks <- match(c("-- asked for", "-- progressr"), lines)
  expect_identical(lines[seq_len(marks[1] - 1)], "loaded:")
  parts <- report_parts(lines[seq(marks[1] + 1, marks[2] - 1)])
  expect_true(all(parts$label == "Predicting"))
  expect_identical(parts$done[c(1, nrow(parts))], c(0, 10))
  expect_identical(lines[-seq_len(marks[2])], "Calibrating 50")
})
