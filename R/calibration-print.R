# How a model's calibration is described in print-outs and summaries: its
# folds, its difficulty score and the statistics it decides on a threshold.

describe_calibration <- function(cal) {
  c(describe_folds(cal), describe_difficulty(cal))
}

describe_folds <- function(cal) {
  scheme <- calibration_scheme(cal)
  if (!is.null(cal$average))
    return(sprintf("calibrated by %d-fold cross-validation (%s): intervals for the average over %d to %d components, flags at %s and conf_level %s",
          max(cal$folds), scheme,
          cal$average[1], cal$average[2], count_text(cal$ncomp, "component"),
          format(cal$conf_level)))
  sprintf("calibrated by %d-fold cross-validation (%s): intervals for %s, flags at %s and conf_level %s",
          max(cal$folds), scheme,
          if (cal$ncomp == 1) "1 component"
          else sprintf("1 to %d components", cal$ncomp),
          count_text(cal$ncomp, "component"), format(cal$conf_level))
}

# How a calibration's folds were made, and which rows they held out.
calibration_scheme <- function(cal) {
  scheme <- if (!is.null(cal$scheme)) paste(cal$scheme, "folds")
            else if (is.null(cal$groups)) "random folds" else "group folds"
  if (!is.null(cal$rows))
    scheme <- sprintf("%s, %d of %d rows held out", scheme, length(cal$rows),
                      length(cal$folds))
  scheme
}

# The interval score a calibration chose, in one line (none for
# calibrations saved before the choice).
describe_difficulty <- function(cal) {
  ratio <- cal$adaptive$width_ratio
  if (is.null(cal$difficulty)) return(character(0))
  if (is.null(ratio))
    return(sprintf("interval difficulty: plain score (fewer than %d rows for the adaptive one)",
                   adaptive_min_rows))
  cover <- cal$adaptive$plain_coverage
  sprintf(paste0("interval difficulty: %s score (adaptive/plain mean width ",
                 "%.2f; plain coverage at %s: %.0f%% easiest, %.0f%% ",
                 "hardest third)"), cal$difficulty, ratio,
          format(choice_levels[1]), 100 * cover[["easiest"]],
          100 * cover[["hardest"]])
}

# A line for each statistic that a calibration decides on its threshold
# on the statistic itself because most held-out rows had no native limit
# (too few effective neighbours for the count), so that print-outs of a
# model whose native limits are mostly undefined say what decides instead.
# None for a model without calibration or with ratio calibrations.
threshold_decision_notes <- function(cal) {
  notes <- character(0)
  for (name in c("T2", "SPE")) {
    if (!identical(cal$flags[[name]]$method, "value")) next
    undefined <- mean(!is.finite(cal$reliability[[paste0(name, "_limit")]]))
    notes <- c(notes, sprintf(paste0(
      "%s decided on the calibrated threshold on %s itself: %.0f%% of the ",
      "held-out rows had too few effective neighbours for a native %s limit"),
      name, name, 100 * undefined, name))
  }
  notes
}
