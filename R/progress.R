# Progress reports: one per user-level call. The call that starts a report
# (predict(), korvane_calibrate(), korvane_tune()) owns it; the calls it
# makes inside (a tuning's calibration, a stack's members' predictions)
# are stages of that report: they rename it and add their steps to it, and
# never start a bar of their own.
#
# By default the report shows only once a step has run a while (cli's
# delay before a bar shows, two seconds unless its option says otherwise),
# so quick calls print nothing; `progress = TRUE` shows it from the start,
# `FALSE` (here and in every call inside) shows nothing. It is drawn by cli
# in this process, one line per update where the output is not a terminal
# (Rscript, logs), or handed to progressr when the user has turned on its
# global handlers. Future workers signal their progress through progressr,
# which future relays to this process.

# The running report of this process, if any.
progress_state <- new.env(parent = emptyenv())

# How a call reports: "on" (asked for), "off", or "auto" (the default,
# shown once the call has run a while). `progress` is the user's argument
# (NULL, TRUE or FALSE, NULL falling back on the option korvane.progress)
# or a mode already settled.
progress_mode <- function(progress) {
  if (inherits(progress, "korvane_progress_mode")) return(progress)
  name <- "progress"
  if (is.null(progress)) {
    progress <- getOption("korvane.progress")
    name <- "korvane.progress option"
  }
  mode <- if (is.null(progress)) "auto"
          else if (check_flag(progress, name)) "on" else "off"
  structure(mode, class = "korvane_progress_mode")
}

# Starts the report of a user-level call labelled `label`, with `total`
# steps planned (its stages may claim more), drawn until end_report();
# `envir` is the frame that owns it. Inside a running report it starts
# nothing and returns NULL: the running report goes on.
start_report <- function(progress, label, total = 0, envir = parent.frame()) {
  force(envir)
  if (!is.null(progress_state$report)) return(NULL)
  mode <- progress_mode(progress)
  report <- new.env(parent = emptyenv())
  report$label <- label
  report$planned <- total
  report$claimed <- 0
  report$sink <- if (mode != "off") report_sink(mode, envir)
  progress_state$report <- report
  report
}

end_report <- function(report) {
  if (is.null(report)) return(invisible())
  progress_state$report <- NULL
  if (!is.null(report$sink)) report$sink$done()
  invisible()
}

# Runs body(step) as a stage labelled `label` of `steps` steps: a stage of
# the running report, or of a report of its own when none runs. `step(k)`
# (NULL when nothing is shown) tells the report that k more steps are done.
with_report <- function(progress, label, steps, body) {
  if (progress_mode(progress) == "off") return(body(NULL))
  report <- start_report(progress, label, envir = environment())
  on.exit(end_report(report))
  body(report_stage(label, steps))
}

# Claims `steps` more steps of the running report under `label`, and the
# function that advances it.
report_stage <- function(label, steps) {
  report <- progress_state$report
  if (is.null(report) || is.null(report$sink) || steps == 0) return(NULL)
  report$claimed <- report$claimed + steps
  report$sink$stage(label, steps, max(report$planned, report$claimed))
}

# What draws a report: progressr when its global handlers are on and
# report, else cli; nothing when neither is installed.
report_sink <- function(mode, envir) {
  if (progressr_global()) return(progressr_sink(envir))
  # cli itself is loaded only when a bar is made (see cli_sink()).
  if (length(find.package("cli", quiet = TRUE)) > 0)
    return(cli_sink(mode, envir))
  NULL
}

# progressr's global handlers are on and report (progressr reports in
# non-interactive sessions only with the option progressr.enable).
progressr_global <- function() {
  # Turning the handlers on loads progressr, so a session that has not
  # loaded it has none on, and a quick call need not load it to see that.
  isNamespaceLoaded("progressr") &&
    isTRUE(tryCatch(progressr::handlers(global = NA),
                    error = function(e) FALSE)) &&
    isTRUE(getOption("progressr.enable", interactive()))
}

report_format <- paste("{cli::pb_status}{cli::pb_bar}",
                       "{cli::pb_current}/{cli::pb_total} | ETA: {cli::pb_eta}")

# One cli bar for the whole report; later stages relabel it and raise its
# total. Asked-for reports show at once, others after cli's delay. A report
# that is not asked for makes its bar (and loads cli) only once the call has
# run `quiet_start` seconds, so that a quick call costs nothing here; the
# bar then starts at the steps already done. The bar ends with the report,
# not when its count reaches a total that a later stage may raise.
cli_sink <- function(mode, envir, clock = elapsed_seconds) {
  bar <- NULL
  started <- clock()
  wait <- if (mode == "on") 0 else quiet_start
  done <- 0
  total <- 0
  status <- ""
  open_bar <- function() {
    if (mode == "on") {
      old <- options(cli.progress_show_after = 0)
      on.exit(options(old))
    }
    bar <<- cli::cli_progress_bar(total = total, format = report_format,
                                  status = status, auto_terminate = FALSE,
                                  .auto_close = FALSE, .envir = envir)
    # An asked-for report shows its start however quick the call, and
    # therefore its end.
    if (mode == "on" || done > 0)
      cli::cli_progress_update(id = bar, set = done, force = mode == "on",
                               .envir = envir)
  }
  bar_due <- function() is.null(bar) && clock() - started >= wait
  stage <- function(label, steps, total_now) {
    status <<- paste0(label, " ")
    total <<- total_now
    if (!is.null(bar)) {
      cli::cli_progress_update(id = bar, inc = 0, total = total,
                               status = status, .envir = envir)
    } else if (bar_due()) {
      open_bar()
    }
    function(k) {
      done <<- done + k
      if (!is.null(bar))
        cli::cli_progress_update(id = bar, inc = k, .envir = envir)
      else if (bar_due())
        open_bar()
    }
  }
  finish <- function()
    if (!is.null(bar)) cli::cli_progress_done(id = bar, .envir = envir)
  list(stage = stage, done = finish)
}

# Seconds a report that is not asked for waits before it makes its bar:
# well under cli's delay before a bar shows, so that a call long enough to
# show one still has a sound estimate of its time left when it does.
quiet_start <- 0.25

elapsed_seconds <- function() proc.time()[["elapsed"]]

# progressr's progressors have a fixed number of steps: a stage that fits
# in the current one's remaining steps goes on with it, one that does not
# (a stage nobody planned) gets a progressor of its own. Each progressor
# finishes when the report's owner returns.
progressr_sink <- function(envir) {
  bar <- NULL
  room <- 0
  stage <- function(label, steps, total) {
    if (is.null(bar) || room < steps) {
      size <- if (is.null(bar)) total else steps
      bar <<- progressr::progressor(steps = size, envir = envir)
      room <<- size
    }
    room <<- room - steps
    bar(amount = 0, message = label)
    progress_step(bar)
  }
  list(stage = stage, done = function() invisible())
}

# A progressr step of k units, built in an environment of its own: a
# future that carries it then carries the progressor and nothing else.
progress_step <- function(bar) {
  force(bar)
  step <- function(k) bar(amount = k)
  attr(step, "portable") <- TRUE
  step
}

# Runs run(members, step) for the `sizes` (steps) of future items, with
# `step` reaching this process's report from the workers: a progressr step
# travels as it is; the report's own step is fed from a progressor through
# progressr (future relays its signals as they come); without progressr,
# the items run in waves of one per worker, and the report advances after
# each wave.
run_future_items <- function(sizes, workers, step, run) {
  items <- seq_along(sizes)
  if (is.null(step) || isTRUE(attr(step, "portable"))) return(run(items, step))
  if (requireNamespace("progressr", quietly = TRUE))
    return(relay_progress(step, sum(sizes),
                          function(remote) run(items, remote)))
  out <- vector("list", length(items))
  for (start in seq(1L, length(items), by = workers)) {
    members <- seq.int(start, min(start + workers - 1L, length(items)))
    out[members] <- run(members, NULL)
    step(sum(sizes[members]))
  }
  out
}

# body(remote) with `remote` a progressr step whose progress, wherever it
# is signalled, advances `step` here.
relay_progress <- function(step, total, body) {
  seen <- 0
  forward <- function(config, state, ...) {
    if (state$step > seen) step(state$step - seen)
    seen <<- max(seen, state$step)
  }
  handler <- function(...)
    progressr::make_progression_handler(
      "korvane", reporter = list(update = forward, finish = forward),
      enable = TRUE, ...)
  progressr::with_progress(
    body(progress_step(progressr::progressor(steps = total, enable = TRUE))),
    handlers = handler, enable = TRUE, delay_terminal = FALSE,
    delay_stdout = FALSE, delay_conditions = character())
}
