# plot(), predict(), coef() and summary() of a tuning result (print() is
# documented with korvane_tune() and lives beside it).

#' Plot cross-validated tuning results
#'
#' `which = "rmsecv"` answers "which settings, and how many components?":
#' the RMSECV against the number of components, one line per grid point,
#' the chosen point's line drawn thick and in colour with its chosen count
#' marked, every other line thin and grey, and a legend that names the
#' chosen settings. `which = "heatmap"` answers "how much do the neighbour
#' count and the kernel width matter?": the best RMSECV of every
#' combination of `n_neighbors` and `kernel_width` as a heat map (lighter
#' is smaller), each cell showing its RMSECV to three significant digits
#' and the number of components chosen there, written in black or white
#' whichever contrasts more with the cell, and the chosen cell outlined in
#' blue, whose settings (with the method of PLS that won, `pls_method`)
#' are written above the map; a colour key in the right margin gives the
#' RMSECV of the colours. Where other settings also vary (the sparsity,
#' the robust method, the method of PLS), each cell shows the best over
#' them and names the value that won there. With several responses the charts show the
#' tuning's criterion, the mean over responses of RMSECV / sd; a tuning
#' with `criterion = "robust"` shows its robust RMSECV instead. Grid points
#' that could not be fitted are left out of the lines and marked "not
#' fitted" in the heat map.
#'
#' `which = "predicted"` answers "how close are the cross-validated
#' predictions?": the observed responses against the chosen point's
#' cross-validated predictions at the chosen count ([fitted.korvane_tune()])
#' with the 1:1 line, like the observed chart of [plot.korvane_accuracy()].
#'
#' These are the only charts of a tuning result: `plot()` does not pass on
#' to its model. The diagnostics of the chosen model's local predictions
#' are drawn by `plot(predict(tuned, newdata, type = "local"))`.
#'
#' @param x A `"korvane_tune"` object.
#' @param which `"rmsecv"`, `"heatmap"` or `"predicted"`.
#' @param response For `"predicted"`, the response shown: its name or
#'   position (the first by default).
#' @param ... Graphical parameters passed to the chart (see
#'   [graphics::par()] and [graphics::plot.default()]), such as `main`,
#'   `xlab` or `ylim`; they replace the chart's own. Other names are an
#'   error.
#' @return Invisibly, a list with one element named like `which`, holding
#'   what was drawn: for `"rmsecv"` a data frame with one row per grid
#'   point and count (`point`, its `label`, `ncomp`, the `rmsecv` drawn,
#'   the line's `colour` and whether it is the `chosen` point's); for
#'   `"heatmap"` one row per cell (`n_neighbors`, `kernel_width`, the best
#'   `rmsecv` there, the `ncomp` chosen there, the grid `point` it comes
#'   from, the cell's `fill` colour, its relative `luminance`, the
#'   `text_colour` chosen for contrast, the `label` written, whether it
#'   is the `chosen` cell, and a column per other varying setting with the
#'   value that won there; the attribute `key` holds the colour key's
#'   `value` and `fill`, the attribute `chosen` the chosen settings as
#'   written); for `"predicted"` one row per training row
#'   (`query`, `observed`, `predicted`, `residual`, the count and response
#'   shown in the attributes `count` and `response`).
#' @examples
#' d <- simulate_spectra(n = 60, p = 40, seed = 2)
#' tuned <- korvane_tune(d$x, d$y, ncomp = 5, n_neighbors = c(10, 20, 40),
#'                       kernel_width = c(0.5, 2), folds = 4)
#' plot(tuned)
#' cells <- plot(tuned, which = "heatmap")$heatmap
#' cells[, c("n_neighbors", "kernel_width", "rmsecv", "ncomp", "text_colour")]
#' cv <- plot(tuned, which = "predicted")$predicted
#' head(cv)
#' @export
plot.korvane_tune <- function(x, which = c("rmsecv", "heatmap", "predicted"),
                              response = 1, ...) {
  check_dots(dot_names(...), names(formals(plot.korvane_tune)),
             passed = graphical_argument_names())
  which <- check_choice(which, c("rmsecv", "heatmap", "predicted"), "which")
  drawn <- switch(which,
                  rmsecv = plot_tune_curves(x, ...),
                  heatmap = plot_tune_heatmap(x, ...),
                  predicted = plot_tune_predicted(x, response, ...))
  invisible(stats::setNames(list(drawn), which))
}

# Observed against cross-validated predictions, the accuracy chart's way.
plot_tune_predicted <- function(x, response, ...) {
  held <- held_out(x$folds)
  accuracy <- korvane_accuracy(cv_predictions(x)[held, , , drop = FALSE],
                               x$model$y[held, , drop = FALSE])
  j <- accuracy_response(accuracy, response)
  title <- sub("RMSEP", "RMSECV", attr(accuracy_points(accuracy, j, 1), "title"))
  if ("main" %in% dot_names(...)) plot_observed(accuracy, j, 1, ...)
  else plot_observed(accuracy, j, 1,
                     main = paste0("Cross-validated predictions\n", title), ...)
}

# The count axis of a tuning's charts: 1, 2, ... components, or the single
# slot of a tuning that averages over counts.
tune_count_axis <- function(x) {
  slots <- colnames(x$criterion)
  counts <- suppressWarnings(as.numeric(sub(" comps$", "", slots)))
  if (anyNA(counts)) list(at = seq_along(slots), labels = slots, numbers = FALSE)
  else list(at = counts, labels = counts, numbers = TRUE)
}

plot_tune_curves <- function(x, ...) {
  criterion <- x$criterion
  n_points <- nrow(criterion)
  best <- x$best$point
  axis <- tune_count_axis(x)
  chosen <- seq_len(n_points) == best
  colours <- ifelse(chosen, "#D55E00", "grey70")
  # The chosen line last, so that no grey line crosses it.
  order <- c(which(!chosen), best)
  ylab <- criterion_label(x, short = FALSE)
  single <- length(axis$at) == 1
  draw(graphics::matplot,
       list(axis$at, t(criterion[order, , drop = FALSE])),
       list(type = if (single) "p" else "l", lty = 1, pch = 19,
            col = colours[order], lwd = ifelse(chosen[order], 3, 1),
            xlab = if (axis$numbers) "Number of components" else "",
            ylab = ylab, main = "Cross-validated error", xaxt = "n"), ...)
  graphics::axis(1, at = axis$at, labels = axis$labels)
  # A point that averages over counts has one value, at its range's
  # largest count: a dot of its own, as no line joins it.
  lone <- rowSums(is.finite(criterion)) == 1
  for (point in intersect(order, which(lone)))
    graphics::points(axis$at, criterion[point, ], pch = 19,
                     col = colours[point])
  at_best <- which(criterion[best, ] == x$best$rmsecv)[1]
  if (is.na(at_best)) at_best <- 1L
  graphics::points(axis$at[at_best], criterion[best, at_best], pch = 21,
                   cex = 1.8, lwd = 2, bg = "white", col = "#D55E00")
  fitted <- sum(is.na(x$grid$error))
  graphics::legend(
    "topright", bty = "n", cex = 0.8,
    legend = c(sprintf("chosen: %s, %s (%s %s)", rownames(criterion)[best],
                       if (axis$numbers) count_text(x$best$ncomp, "comp")
                       else axis$labels[1],
                       criterion_label(x), format_quantity(x$best$rmsecv, 3)),
               if (fitted > 1)
                 sprintf("the other %s", count_text(fitted - 1, "grid point"))),
    col = c("#D55E00", if (fitted > 1) "grey70"),
    lwd = c(3, if (fitted > 1) 1))
  invisible(data.frame(
    point = rep(seq_len(n_points), times = length(axis$at)),
    label = rep(rownames(criterion), times = length(axis$at)),
    ncomp = rep(axis$at, each = n_points),
    rmsecv = as.vector(criterion),
    colour = rep(colours, times = length(axis$at)),
    chosen = rep(chosen, times = length(axis$at)),
    stringsAsFactors = FALSE))
}

plot_tune_heatmap <- function(x, ...) {
  grid <- x$grid
  neighbours <- sort(unique(grid$n_neighbors))
  widths <- sort(unique(grid$kernel_width))
  cells <- expand.grid(i = seq_along(neighbours), j = seq_along(widths))
  cells$n_neighbors <- neighbours[cells$i]
  cells$kernel_width <- widths[cells$j]
  # The best grid point of each cell, over the other dimensions.
  cells$point <- vapply(seq_len(nrow(cells)), function(c) {
    here <- which(grid$n_neighbors == cells$n_neighbors[c] &
                    grid$kernel_width == cells$kernel_width[c] &
                    is.finite(grid$rmsecv))
    if (length(here) == 0) NA_integer_
    else here[which.min(grid$rmsecv[here])]
  }, integer(1))
  cells$rmsecv <- grid$rmsecv[cells$point]
  cells$ncomp <- grid$ncomp[cells$point]
  cells$fill <- heat_fill(cells$rmsecv)
  cells$luminance <- relative_luminance(cells$fill)
  cells$text_colour <- contrast_text_colour(cells$luminance)
  averaged <- !tune_count_axis(x)$numbers
  varying <- other_dimensions()[vapply(other_dimensions(), function(name)
    length(unique(grid[[name]])) > 1, logical(1))]
  # Where other settings vary, each cell names the values that won there,
  # on a line between its error and its count.
  won <- rep("", nrow(cells))
  for (name in varying) {
    cells[[name]] <- grid[[name]][cells$point]
    won <- paste0(won, ifelse(won == "", "", ", "),
                  setting_text(name, cells[[name]]))
  }
  cells$label <- ifelse(
    is.na(cells$point), "not fitted",
    paste0(format_quantity_each(cells$rmsecv, 3), "\n",
           if (length(varying)) paste0(won, "\n"),
           if (averaged) colnames(x$criterion)[1]
           else vapply(cells$ncomp, count_text, character(1),
                       singular = "comp")))
  # The chosen point's cell: its count on the folds, which the final
  # model may exceed where it has more rows than a fold's training part.
  cells$chosen <- cells$n_neighbors == grid$n_neighbors[x$best$point] &
    cells$kernel_width == x$best$kernel_width

  # The colour key takes the right margin.
  margins <- graphics::par("mar")
  old <- graphics::par(mar = c(margins[1:3], max(margins[4], 6)))
  on.exit(graphics::par(old))
  draw(graphics::plot, list(NA_real_, NA_real_),
       list(xlim = c(0.5, length(neighbours) + 0.5),
            ylim = c(0.5, length(widths) + 0.5), xaxs = "i", yaxs = "i",
            axes = FALSE, xlab = "n_neighbors", ylab = "kernel_width",
            main = paste0("Best ",
                          if (identical(x$criterion_type, "robust")) "robust ",
                          "RMSECV over components",
                          if (length(varying))
                            paste0(" and ", paste(varying, collapse = ", ")),
                          " (lighter is smaller)")),
       ...)
  graphics::rect(cells$i - 0.5, cells$j - 0.5, cells$i + 0.5, cells$j + 0.5,
                 col = cells$fill, border = "white")
  graphics::axis(1, at = seq_along(neighbours), labels = format(neighbours),
                 tick = FALSE)
  graphics::axis(2, at = seq_along(widths), labels = format(widths),
                 tick = FALSE, las = 1)
  graphics::text(cells$i, cells$j, cells$label, col = cells$text_colour,
                 cex = 0.85)
  chosen <- which(cells$chosen)
  graphics::rect(cells$i[chosen] - 0.47, cells$j[chosen] - 0.47,
                 cells$i[chosen] + 0.47, cells$j[chosen] + 0.47,
                 border = "#0072B2", lwd = 4)
  chosen_text <- chosen_settings_text(x, varying)
  graphics::mtext(paste("Outlined, chosen:", chosen_text), side = 3,
                  line = 0.3, cex = 0.85, col = "#0072B2")
  key <- heat_key(cells$rmsecv)
  if (!is.null(key)) draw_heat_key(key, criterion_label(x))
  cells$i <- cells$j <- NULL
  attr(cells, "key") <- key
  attr(cells, "chosen") <- chosen_text
  invisible(cells)
}

# A setting as the heat map's cells write it: the method of PLS by its
# name ("pls", "mpls"), the others after the grid's short label for them
# ("sparsity 0.3", "robust fair").
setting_text <- function(name, values) {
  if (name == "pls_method") return(as.character(values))
  paste(grid_dimensions[[name]]$label, format(values, trim = TRUE))
}

# The chosen grid point's settings that the heat map's axes do not show
# (the varying ones and the method of PLS), and its count.
chosen_settings_text <- function(x, varying) {
  best <- x$best
  shown <- unique(c(intersect(varying, names(best)),
                    if ("pls_method" %in% names(best)) "pls_method"))
  parts <- c(sprintf("n_neighbors %s, kernel_width %s",
                     format(best$n_neighbors), format(best$kernel_width)),
             vapply(shown, function(name)
               paste(name, format(best[[name]])), character(1)),
             if (tune_count_axis(x)$numbers) count_text(best$ncomp, "comp")
             else colnames(x$criterion)[1])
  paste(parts, collapse = ", ")
}

# The colour key of the heat map: the palette's colours with the values
# they stand for, from the smallest to the largest; NULL without values.
heat_key <- function(values) {
  finite <- values[is.finite(values)]
  if (!length(finite)) return(NULL)
  levels <- seq(min(finite), max(finite), length.out = 12)
  data.frame(value = levels, fill = heat_fill(c(levels))[seq_along(levels)],
             stringsAsFactors = FALSE)
}

# The key as a column of swatches in the right margin, smallest at the
# bottom, labelled at its ends and middle.
draw_heat_key <- function(key, title) {
  region <- graphics::par("usr")
  width <- graphics::xinch(0.18)
  left <- region[2] + graphics::xinch(0.15)
  bottom <- region[3] + 0.1 * diff(region[3:4])
  height <- 0.7 * diff(region[3:4]) / nrow(key)
  tops <- bottom + seq_len(nrow(key)) * height
  graphics::rect(left, tops - height, left + width, tops, col = key$fill,
                 border = NA, xpd = NA)
  labelled <- c(1, ceiling(nrow(key) / 2), nrow(key))
  graphics::text(left + width + graphics::xinch(0.05),
                 tops[labelled] - height / 2,
                 format_quantity_each(key$value[labelled], 3), adj = 0,
                 cex = 0.75, xpd = NA)
  graphics::text(left, tops[nrow(key)] + graphics::yinch(0.15), title,
                 adj = 0, cex = 0.75, xpd = NA)
}

# Each number to `digits` significant digits on its own, trailing zeros
# kept ("0.270", "0.243"), for labels that stand apart rather than in a
# column.
format_quantity_each <- function(values, digits)
  ifelse(is.na(values), "",
         formatC(signif(values, digits), digits = digits, format = "fg",
                 flag = "#"))

# Fill colours of heat-map cells: a sequential palette from light yellow
# (smallest) to dark red (largest), light grey where there is no value.
heat_fill <- function(values) {
  palette <- grDevices::hcl.colors(12, "YlOrRd", rev = TRUE)
  finite <- is.finite(values)
  fill <- rep("#E5E5E5", length(values))
  if (!any(finite)) return(fill)
  span <- range(values[finite])
  position <- if (span[2] > span[1]) (values[finite] - span[1]) / diff(span)
              else rep(0, sum(finite))
  fill[finite] <- palette[1 + floor(position * (length(palette) - 1) + 0.5)]
  fill
}

# Relative luminance of colours as the WCAG defines it: the linearised
# sRGB channels weighted by the eye's sensitivity, 0 for black, 1 for white.
relative_luminance <- function(colours) {
  channels <- grDevices::col2rgb(colours) / 255
  linear <- ifelse(channels <= 0.04045, channels / 12.92,
                   ((channels + 0.055) / 1.055)^2.4)
  drop(c(0.2126, 0.7152, 0.0722) %*% linear)
}

# Black or white text, whichever has the larger contrast ratio,
# (L1 + 0.05) / (L2 + 0.05), with a background of luminance L: black wins
# above L = sqrt(1.05 * 0.05) - 0.05 = 0.179.
contrast_text_colour <- function(luminance)
  ifelse((luminance + 0.05) / 0.05 >= 1.05 / (luminance + 0.05), "black",
         "white")

#' Predict, coefficients and summary of a tuned model
#'
#' A [korvane_tune()] result stands for the model it chose: `predict()`,
#' `coef()` and `summary()` of it are those of its `model`, the
#' [korvane()] model made with the best settings on all rows (calibrated
#' unless the tuning was asked not to), so that
#' `predict(tuned, newdata)` equals `predict(tuned$model, newdata)` with
#' every argument, prediction intervals and `type = "local"` included.
#' A tuning made with `stack = TRUE` (the default) stands for its stack
#' instead (see [predict.korvane_stack()]), unless the stack fell back to
#' the chosen point: `predict()` gives the stacked prediction, with
#' intervals, local results and `na.action` as for a single model.
#'
#' The stacked prediction has no number of components; `ncomp` given
#' selects counts of the chosen point's model, so that
#' `predict(tuned, newdata, ncomp = 3)` equals
#' `predict(tuned$model, newdata, ncomp = 3)` with or without a stack. The
#' error on test data by number of components is therefore that of
#' `korvane_accuracy(predict(tuned, x_test, ncomp =
#' seq_len(tuned$best$ncomp)), y_test)` (the chosen model has
#' `tuned$best$ncomp` components), beside the stack's single value,
#' `korvane_accuracy(predict(tuned, x_test), y_test)`.
#'
#' `summary()` reports the cross-validated error of what the tuning stands
#' for: the RMSECV, R2, bias and SEP per response of the model's
#' calibration (made on the tuning's own folds), or of the chosen grid
#' point's cross-validated predictions when the model was not calibrated,
#' or, for a stack, of the stacked cross-validated predictions.
#'
#' `plot()` of a tuning result keeps drawing the tuning's own charts (see
#' [plot.korvane_tune()]); the charts of the model's local predictions are
#' those of `plot(predict(tuned, newdata, type = "local"))`.
#'
#' @param object A `"korvane_tune"` object.
#' @param ... Arguments of [predict.korvane()], [coef.korvane()] or
#'   [summary.korvane()] (of [predict.korvane_stack()] and
#'   [summary.korvane_stack()] for a stack).
#' @return What the same call on `object$model` (or `object$stack`)
#'   returns.
#' @examples
#' d <- simulate_spectra(n = 80, p = 40, seed = 5)
#' tuned <- korvane_tune(d$x[1:60, ], d$y[1:60, ], ncomp = 4,
#'                       n_neighbors = c(20, 40), kernel_width = c(1, Inf),
#'                       folds = 4)
#' predict(tuned, d$x[61:65, ])
#' # The chosen model's error on test rows by number of components
#' korvane_accuracy(predict(tuned, d$x[61:80, ],
#'                          ncomp = seq_len(tuned$best$ncomp)), d$y[61:80, ])
#' dim(coef(tuned, d$x[61:65, ]))
#' summary(tuned)
#' @export
predict.korvane_tune <- function(object, ...) {
  stats::predict(tuned_predictor(object), ...)
}

#' @rdname predict.korvane_tune
#' @export
coef.korvane_tune <- function(object, ...) {
  stats::coef(tuned_predictor(object), ...)
}

#' @rdname predict.korvane_tune
#' @export
summary.korvane_tune <- function(object, ...) {
  if (!is.null(object$stack)) return(summary(object$stack, ...))
  result <- summary(object$model, ...)
  if (is.null(result$cross_validation) && !is.null(object$predictions))
    result$cross_validation <- cv_statistics(cv_predictions(object),
                                             object$model$y, object$folds)
  result
}

# What stands for a tuning result: its stack when one was made and did not
# fall back to the best point, else the best point's model.
tuned_predictor <- function(object) {
  if (!is.null(object$stack) && is.null(object$stack$fallback)) object$stack
  else object$model
}

# Documented with korvane_tune() (R/tune.R).
#' @export
print.korvane_tune <- function(x, digits = 4, ...) {
  digits <- check_count(digits, "digits")
  n_points <- nrow(x$grid)
  failed <- sum(!is.na(x$grid$error))
  cat("Cross-validated tuning of a local PLS model (korvane)\n")
  repeats <- NCOL(x$repeat_folds)
  held <- sum(held_out(x$folds))
  cat(sprintf("  %s in %d %s folds%s; %s; %s%s\n",
              if (held == length(x$folds)) count_text(held, "row")
              else sprintf("%s held out of %s (the others only train)",
                           format(held, big.mark = ","),
                           count_text(length(x$folds), "row")),
              max(x$folds),
              if (!is.null(x$fold_scheme)) x$fold_scheme
              else if (is.null(x$groups)) "random" else "group",
              if (repeats > 1) sprintf(", %d repeats", repeats) else "",
              if (x$ncomp == 1) "1 component"
              else sprintf("1 to %d components", x$ncomp),
              count_text(n_points, "grid point"),
              if (failed > 0) sprintf(" (%d could not be fitted)", failed)
              else ""))
  if (length(x$na.action) > 0)
    cat("  ", stats::naprint(x$na.action), "\n", sep = "")
  if (!is.null(x$cost))
    cat(cost_text(x$cost), sep = "\n")
  if (ncol(x$rmsecv) > 1)
    cat("  rmsecv is the mean over the", ncol(x$rmsecv), "responses of",
        sub("^mean ", "", criterion_label(x)), "of the response; r2 the",
        "mean R2\n")
  else if (identical(x$criterion_type, "robust"))
    cat("  rmsecv is the robust RMSECV (1.4826 x the median absolute",
        "residual)\n")
  for (used in unique(x$clamped$used))
    cat(sprintf("  n_neighbors %s clamped to %s, the rows of the smallest training part: one grid point\n",
                paste(format(x$clamped$requested[x$clamped$used == used], trim = TRUE),
                      collapse = ", "), format(used)))
  shown <- x$grid
  for (name in other_dimensions())
    if (length(unique(shown[[name]])) == 1) shown[[name]] <- NULL
  shown$rmsecv <- format_quantity(shown$rmsecv, digits)
  shown$r2 <- format_quantity(shown$r2, digits)
  shown$error <- NULL
  screened <- dropped_at_screening(shown)
  shown$screened <- NULL
  names(shown)[names(shown) == "ncomp_average"] <- "avg"   # keeps 80 columns
  shown[[" "]] <- ifelse(seq_len(n_points) == x$best$point, "<-",
                         ifelse(screened, "s", ""))
  cat("\nBest number of components per grid point:\n")
  print(cbind(point = seq_len(n_points), shown), row.names = FALSE,
        right = TRUE)
  if (any(screened))
    cat(sprintf(paste("  s: dropped at screening, its rmsecv from the %s",
                      "rows it screened on; neither chosen nor stacked\n"),
                paste(format(screening_stages(x$cost)$rows, big.mark = ","),
                      collapse = " or ")))
  if (failed > 0) {
    cat("\nCould not be fitted:\n")
    messages <- x$grid$error[!is.na(x$grid$error)]
    for (message in unique(messages))
      cat(sprintf("  point%s %s: %s\n",
                  if (sum(x$grid$error == message, na.rm = TRUE) > 1) "s" else "",
                  paste(which(x$grid$error == message), collapse = ", "),
                  message))
  }
  b <- x$best
  cat(sprintf("\nChosen: n_neighbors = %s%s, kernel_width = %s, ncomp = %d",
              format(b$n_neighbors), chosen_neighbours_note(b),
              format(b$kernel_width), b$ncomp))
  # The other settings when they vary or differ from korvane()'s default.
  defaults <- formals(korvane.default)
  for (name in other_dimensions()) {
    default <- grid_dimensions[[name]]$default
    if (is.null(default)) default <- eval(defaults[[name]])[1]
    if (!identical(b[[name]], default) || length(unique(x$grid[[name]])) > 1)
      cat(sprintf(", %s = %s", name,
                  if (is.character(b[[name]])) paste0("\"", b[[name]], "\"")
                  else format(b[[name]])))
  }
  cat(sprintf(" (%s %s%s)\n", criterion_label(x),
              format_quantity(b$rmsecv, digits),
              if (repeats > 1) ", mean over repeats" else ""))
  selection <- x$selection
  if (isTRUE(selection$applied))
    cat(sprintf("  ncomp by the %s rule of pls::selectNcomp(); the smallest %s is at %s\n",
                selection$method, criterion_label(x),
                count_text(selection$min_ncomp, "component")))
  for (note in threshold_decision_notes(x$model$calibration))
    cat("  ", note, "\n", sep = "")
  if (!is.null(x$stack)) {
    cat(sprintf("\nStacked grid points (predict() uses %s):\n",
                if (is.null(x$stack$fallback)) "the stack"
                else "the chosen point's model"))
    print_stack_members(x$stack, digits)
  }
  invisible(x)
}

# The cost lines of a tuning's print-out: local fits in all and per grid
# point, and with screening what a point dropped there cost.
cost_text <- function(cost) {
  big <- function(v) format(v, big.mark = ",")
  if (is.null(cost$screened) || cost$screened == 0)
    return(sprintf("  cross-validation: %s local fits, %s per grid point",
                   big(cost$fits), big(cost$per_point)))
  stages <- screening_stages(cost)
  steps <- sprintf("the best %d on %s", stages$survivors[-nrow(stages)],
                   big(stages$rows[-1]))
  c(sprintf("  cross-validation: %s local fits: every grid point on %s screening rows,",
            big(cost$fits), big(stages$rows[1])),
    sprintf("    %sthe best %d on all %s held-out rows (%s fits per point beyond them)",
            paste0(steps, ", ", collapse = ""), cost$survivors,
            big(cost$held), paste(big(stages$rows), collapse = " or ")))
}

# A screened tuning's stages (rows, points that entered, survivors); results
# made before stages kept one stage, and no table of them.
screening_stages <- function(cost) {
  if (!is.null(cost$stages)) return(cost$stages)
  data.frame(rows = cost$screened, points = cost$points,
             survivors = cost$survivors)
}

# "(requested 200; 45 on the folds)" where clamping made the counts differ.
chosen_neighbours_note <- function(best) {
  used <- best$n_neighbors
  notes <- c(if (!is.null(best$n_neighbors_requested) &&
                 best$n_neighbors_requested != used)
               paste("requested", format(best$n_neighbors_requested)),
             if (!is.null(best$n_neighbors_folds) &&
                 best$n_neighbors_folds != used)
               paste(format(best$n_neighbors_folds), "on the folds"))
  if (length(notes)) paste0(" (", paste(notes, collapse = "; "), ")") else ""
}
