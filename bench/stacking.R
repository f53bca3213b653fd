# Held-out RMSEP of korvane_tune()'s default call against the same call
# with the grid points stacked (stack = TRUE), with three repetitions of
# the folds (repeats = 3), and with both, on gasoline, yarn and three random
# two-thirds splits of NIRsoil's CEC.
#
#   Rscript bench/stacking.R [OUT.md]     (or bash bench/stacking.sh)
#
# korvane from $KORVANE_LIB (default .lib); pls (gasoline, yarn) from the
# usual library; prospectr (NIRsoil) from bench/.lib. Every tuning uses the
# default grid with ncomp = 15 and seed 1. A stacked tuning holds the
# default model unchanged (its `model`), so one run gives the default and
# the stacked predictions; a second run gives the repeated ones. Times are
# elapsed seconds of each whole tuning on a shared machine.
#
# First run (2 cores shared with other work):
#   data           default  stacked  repeats 3  both     members  seconds
#   gasoline       0.2703   0.2404   0.2703     0.2543   2 (2)    1.2 / 1.0
#   yarn           0.09072  0.09072  0.09072    0.08491  1 (2)    0.1 / 0.4
#   NIRsoil CEC 1  3.487    3.454    4.524      3.571    7 (6)    8.8 / 23.3
#   NIRsoil CEC 2  4.627    3.843    4.558      4.131    6 (6)   10.2 / 25.1
#   NIRsoil CEC 3  4.853    4.035    4.764      4.469    6 (6)   11.5 / 38.3
# Stacking was never worse and better on four of five (yarn's 21 rows put
# all the weight on one point: it fell back). Three repeats chose other
# settings on every NIRsoil split: on the first, k = 25, width 2 and one
# component (mean RMSECV 4.06), where the first folds alone had found
# k = 200, width 2 and 15 components at 3.74 (4.18 over the three repeats).
source("tools/options.R")
out_file <- script_options(positional = c(OUT = "bench/out/stacking.md"))$OUT
attach_korvane("bench/.lib")
source("bench/datasets.R")

sets <- list()
if (requireNamespace("pls", quietly = TRUE)) {
  data(gasoline, package = "pls", envir = environment())
  x <- unclass(gasoline$NIR)
  sets$gasoline <- list(x = x[1:50, ], y = gasoline$octane[1:50],
                        xt = x[51:60, ], yt = gasoline$octane[51:60],
                        split = "rows 1:50 / 51:60")
  data(yarn, package = "pls", envir = environment())
  x <- unclass(yarn$NIR)
  tr <- yarn$train
  sets$yarn <- list(x = x[tr, ], y = yarn$density[tr], xt = x[!tr, ],
                    yt = yarn$density[!tr], split = "its train column")
}
if (requireNamespace("prospectr", quietly = TRUE)) {
  soil <- nirsoil_cec()
  for (s in 1:3) {
    set.seed(s)
    tr <- seq_along(soil$y) %in% sample.int(length(soil$y),
                                            round(2 / 3 * length(soil$y)))
    sets[[paste0("NIRsoil CEC ", s)]] <- list(
      x = soil$x[tr, ], y = soil$y[tr], xt = soil$x[!tr, ], yt = soil$y[!tr],
      split = sprintf("random 2/3 (set.seed(%d)); detrend + SG(1, 2, 7)", s))
  }
}

rmsep <- function(pred, observed) sqrt(mean((pred - observed)^2))
# The held-out predictions at the count the tuning chose (one slice for a
# stack or an averaging model, the last of 1:ncomp otherwise).
chosen <- function(pred) pred[, 1, dim(pred)[3]]

rows <- list()
for (name in names(sets)) {
  d <- sets[[name]]
  message(name, " ...")
  t0 <- proc.time()[["elapsed"]]
  single <- korvane_tune(d$x, d$y, ncomp = 15, stack = TRUE)
  t1 <- proc.time()[["elapsed"]]
  repeated <- korvane_tune(d$x, d$y, ncomp = 15, stack = TRUE, repeats = 3)
  t2 <- proc.time()[["elapsed"]]
  rows[[name]] <- data.frame(
    data = name, n_train = nrow(d$x), n_test = nrow(d$xt),
    default = rmsep(chosen(predict(single$model, d$xt)), d$yt),
    stacked = rmsep(chosen(predict(single, d$xt)), d$yt),
    repeats3 = rmsep(chosen(predict(repeated$model, d$xt)), d$yt),
    repeats3_stacked = rmsep(chosen(predict(repeated, d$xt)), d$yt),
    members = if (is.null(single$stack$fallback)) length(single$stack$members)
              else 1L,
    members_r3 = if (is.null(repeated$stack$fallback))
                   length(repeated$stack$members) else 1L,
    same_point = identical(single$best$point, repeated$best$point) &&
      identical(single$best$ncomp, repeated$best$ncomp),
    seconds = t1 - t0, seconds_r3 = t2 - t1,
    stringsAsFactors = FALSE)
  print(rows[[name]])
}
table <- do.call(rbind, rows)

fmt <- function(v) formatC(v, digits = 4, format = "fg", flag = "#")
lines <- c(
  "# Stacking and repeated cross-validation: held-out RMSEP",
  "",
  "Default call of korvane_tune() (ncomp = 15, seed 1) against stack = TRUE,",
  "repeats = 3 and both. `members`: grid points with a positive weight",
  "(1: fell back to the chosen point); `same`: repeats = 3 chose the same",
  "point and count; seconds: the stacked single run, the repeated run.",
  "",
  "| data | train/test | default | stacked | repeats 3 | repeats 3 + stacked | members (r3) | same | seconds (r3) |",
  "|---|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %d/%d | %s | %s | %s | %s | %d (%d) | %s | %.1f (%.1f) |",
          table$data, table$n_train, table$n_test, fmt(table$default),
          fmt(table$stacked), fmt(table$repeats3),
          fmt(table$repeats3_stacked), table$members, table$members_r3,
          ifelse(table$same_point, "yes", "no"), table$seconds,
          table$seconds_r3))
dir.create(dirname(out_file), showWarnings = FALSE, recursive = TRUE)
writeLines(lines, out_file)
cat(lines, sep = "\n")
