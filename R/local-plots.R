# Charts of local results: reliability statistics against their limits,
# variable importance and the training rows' weight sums.

#' Plot local-prediction diagnostics
#'
#' Base-graphics charts of a [korvane_local] object, each answering one
#' question:
#' \describe{
#'   \item{`"reliability"`}{Which queries should be checked? Each query's
#'     Hotelling T-squared and SPE, each divided by its own control limit,
#'     so that the limits are the lines at 1 (the calibrated limits of a
#'     calibrated model, see [korvane_calibrate()], the native ones
#'     otherwise). Queries beyond a limit are marked and labelled with their
#'     names, the labels placed so that they do not overlap (a label that
#'     finds no free place is left out, its point still marked); a query
#'     whose limit is undefined is drawn with a marker of its own in a
#'     shaded band beyond that axis's ratios, which the axis labels "no
#'     limit", and the queries without either limit, which share the
#'     band's corner, are counted there.}
#'   \item{`"vip"`}{Which predictors carry the predictions? The variable
#'     importance per predictor, mean over the queries, with dotted lines at
#'     the 10% and 90% quantiles. The x axis is the wavelength (or
#'     wavenumber, or whatever number the names hold) when the predictors'
#'     names all hold a number between the same text, such as `"900 nm"`,
#'     `"NIR900 nm"` (a matrix column `NIR` in a formula), `"1100"` or
#'     `"X900.nm"` (what [utils::read.csv()] makes of a `"900 nm"` header), and
#'     the numbers run one way; it is the predictor index otherwise, with
#'     the names at the ticks where there are names.}
#'   \item{`"weights"`}{Which training rows do the queries lean on? Every
#'     training row's similarity weights summed over the queries.}
#'   \item{`"neighbors"`}{What does one query's local model see? The
#'     query's predictors (its spectrum, thick) drawn over those of its
#'     nearest training rows (see [neighbors()]), each neighbour's line the
#'     darker the larger its similarity weight, against the same predictor
#'     axis as `"vip"`.}
#' }
#'
#' @param x A [korvane_local] object.
#' @param which Which charts: any of `"reliability"`, `"vip"`, `"weights"`,
#'   `"neighbors"`; two are drawn side by side, more two to a row. By default the first
#'   three.
#' @param query The query of the `"neighbors"` chart: its number or name.
#' @param ... Graphical parameters passed to `plot()` (see
#'   [graphics::par()] and [graphics::plot.default()]), such as `main`,
#'   `xlab` or `cex`; they replace the chart's own. Other names are an
#'   error.
#' @return Invisibly, a list with one data frame per chart drawn, named like
#'   `which`, holding what it drew: for `"reliability"` one row per query
#'   (`query` name, `T2_ratio`, `SPE_ratio`, the drawn position `x`, `y`,
#'   `status` "within", "beyond" or "undefined", and the `label` with its
#'   position `label_x`, `label_y` where one was drawn; the count written at
#'   the corner of queries without either limit as its attribute
#'   `corner_label`); for `"vip"` one row
#'   per predictor (`predictor` name, its position `at` on the axis, the
#'   `mean` VIP and the `lower` and `upper` quantiles; where names are
#'   written at the ticks, the attribute `ticks` holds the `labels` written
#'   and the margin line of the axis title, `title_line`, below them, or
#'   `NA` where the margin has no room for both: the names, shortened in
#'   the middle where they are too long for it, then stand alone); for `"weights"` one
#'   row per training row (`row`, its `name` and the summed `similarity`
#'   weight); for `"neighbors"` one row per drawn value (`spectrum`,
#'   `"query"` or `"neighbour"`, the neighbour's `rank`, training `row`,
#'   `name`, `distance` and `weight`, then the `predictor`, its position
#'   `at` on the axis and the `value`).
#' @examples
#' d <- simulate_spectra(n = 180, p = 60, seed = 2)
#' colnames(d$x) <- paste(seq(1000, by = 10, length.out = 60), "nm")
#' fit <- korvane(d$x[1:150, ], d$y[1:150, ], ncomp = 5, n_neighbors = 60)
#' local <- predict(fit, d$x[151:180, ], type = "local")
#' plot(local, which = "reliability")
#' vip <- plot(local, which = "vip")$vip   # against the wavelength
#' head(vip[order(-vip$mean), ])
#' plot(local, which = "neighbors", query = 3)
#' @export
plot.korvane_local <- function(x, which = c("reliability", "vip", "weights"),
                               query = 1, ...) {
  check_dots(dot_names(...), names(formals(plot.korvane_local)),
             passed = graphical_argument_names())
  which <- check_choice(which, c("reliability", "vip", "weights", "neighbors"),
                        "which", several_ok = TRUE)
  draw_charts(which, function(chart)
    switch(chart,
           reliability = plot_reliability(x, ...),
           vip = plot_vip(x, ...),
           weights = plot_weight_sums(x, ...),
           neighbors = plot_neighbors(x, query, ...)))
}

plot_reliability <- function(x, ...) {
  status <- limit_status(x)
  t2 <- status$T2_ratio
  spe <- status$SPE_ratio
  m <- length(t2)
  beyond <- status$T2 %in% TRUE | status$SPE %in% TRUE
  undefined <- is.na(t2) | is.na(spe)
  kind <- ifelse(beyond, "beyond", ifelse(undefined, "undefined", "within"))
  # A ratio whose limit is undefined has no place on its axis: the query
  # sits in a shaded band beyond that axis's ratios, which the axis labels
  # "no limit", with a marker of its own; queries without either limit
  # share the band's corner, which says how many they are.
  upper_x <- 1.08 * max(c(1.2, t2), na.rm = TRUE)
  upper_y <- 1.08 * max(c(1.2, spe), na.rm = TRUE)
  band_x <- if (anyNA(t2)) upper_x * 1.1
  band_y <- if (anyNA(spe)) upper_y * 1.1
  px <- if (is.null(band_x)) t2 else ifelse(is.na(t2), band_x, t2)
  py <- if (is.null(band_y)) spe else ifelse(is.na(spe), band_y, spe)
  style <- list(pch = c(within = 1, beyond = 17, undefined = 4),
                col = c(within = "grey25", beyond = "firebrick",
                        undefined = "darkorange3"))
  draw(graphics::plot, list(px, py),
       list(xlim = c(0, if (is.null(band_x)) upper_x else band_x * 1.04),
            ylim = c(0, if (is.null(band_y)) upper_y else band_y * 1.04),
            xaxt = if (!is.null(band_x)) "n" else "s",
            yaxt = if (!is.null(band_y)) "n" else "s",
            pch = style$pch[kind], col = style$col[kind],
            xlab = "T2 / T2 limit", ylab = "SPE / SPE limit",
            main = sprintf("Reliability at %s (%s)", format(x$conf_level),
                           limits_label(x))),
       ...)
  undefined_bands(band_x, band_y, upper_x, upper_y, style$col[["undefined"]])
  graphics::abline(v = 1, h = 1, lty = 2, col = "firebrick")
  present <- unique(kind)
  legend_kinds <- c("within", "beyond", "undefined")[
    c("within", "beyond", "undefined") %in% present]
  if (length(legend_kinds) > 0)
    # Where no query is, clear of the band of undefined SPE limits.
    free_legend(px, py, bty = "n", cex = 0.85,
                inset = c(0, if (is.null(band_y)) 0
                          else (band_y * 1.04 - (upper_y + band_y) / 2) /
                            (band_y * 1.04) + 0.01),
                pch = style$pch[legend_kinds], col = style$col[legend_kinds],
                legend = c(within = "within both limits",
                           beyond = "beyond a limit",
                           undefined = "limit undefined (shaded band)")[legend_kinds])
  names <- rownames(x$predictions)
  if (is.null(names)) names <- as.character(seq_len(m))
  labels <- data.frame(x = rep(NA_real_, m), y = rep(NA_real_, m))
  if (any(beyond))
    labels[beyond, ] <- place_labels(px[beyond], py[beyond], names[beyond],
                                     cex = 0.8)
  shown <- !is.na(labels$x)
  if (any(shown))
    graphics::text(labels$x[shown], labels$y[shown], names[shown], cex = 0.8,
                   col = "firebrick")
  # Queries without either limit all sit at the corner: one marker there
  # would hide how many they are.
  corner <- is.na(t2) & is.na(spe)
  corner_label <- NULL
  if (any(corner)) {
    corner_label <- if (sum(corner) == 1) names[corner]
                    else sprintf("%d queries", sum(corner))
    graphics::text(band_x, band_y, corner_label, pos = 2, cex = 0.8,
                   col = style$col[["undefined"]])
  }
  drawn <- data.frame(query = names, T2_ratio = t2, SPE_ratio = spe,
                      x = px, y = py, status = kind,
                      label = ifelse(shown, names, NA_character_),
                      label_x = labels$x, label_y = labels$y,
                      stringsAsFactors = FALSE)
  attr(drawn, "corner_label") <- corner_label
  invisible(drawn)
}

# The shaded bands beyond the ratios of an axis where some limits are
# undefined (`band_x`, `band_y`: the bands' positions, NULL where every
# limit is defined), each axis's ticks kept to the ratios and the band
# labelled "no limit".
undefined_bands <- function(band_x, band_y, upper_x, upper_y, colour) {
  region <- graphics::par("usr")
  shade <- grDevices::adjustcolor(colour, 0.12)
  if (!is.null(band_x)) {
    edge <- (upper_x + band_x) / 2
    graphics::rect(edge, region[3], region[2], region[4], col = shade,
                   border = NA)
    ticks <- pretty(c(0, upper_x))
    graphics::axis(1, at = ticks[ticks <= upper_x])
    graphics::axis(1, at = band_x, labels = "no limit", col.axis = colour,
                   cex.axis = 0.8)
  }
  if (!is.null(band_y)) {
    edge <- (upper_y + band_y) / 2
    graphics::rect(region[1], edge, region[2], region[4], col = shade,
                   border = NA)
    ticks <- pretty(c(0, upper_y))
    graphics::axis(2, at = ticks[ticks <= upper_y])
    graphics::axis(2, at = band_y, labels = "no limit", col.axis = colour,
                   cex.axis = 0.8)
  }
}

# `xlab` is taken apart from the other graphical parameters: with names
# at the ticks, the axis title is placed below them rather than where
# plot() would put it, across the rotated names.
plot_vip <- function(x, xlab = NULL, ...) {
  p <- ncol(x$vip)
  names <- colnames(x$vip)
  if (is.null(names)) names <- paste0("x", seq_len(p))
  axis <- predictor_axis(names, p)
  fitted <- x$vip[stats::complete.cases(x$vip), , drop = FALSE]
  if (nrow(fitted) == 0) {
    graphics::plot.new()
    graphics::title(main = "Variable importance: no fitted model")
    return(invisible(data.frame(predictor = names, at = axis$at,
                                mean = NA_real_, lower = NA_real_,
                                upper = NA_real_, stringsAsFactors = FALSE)))
  }
  band <- apply(fitted, 2, stats::quantile, probs = c(0.1, 0.9))
  band <- matrix(band, 2)
  mean_vip <- colMeans(fitted)
  title <- if (is.null(xlab)) axis$label else xlab
  settings <- list(type = if (p > 1) "l" else "p", lwd = 2,
                   ylim = range(0, band, 1),
                   xlab = if (is.null(axis$ticks)) title else "",
                   ylab = "VIP", main = "Variable importance")
  if (!is.null(axis$ticks)) settings$xaxt <- "n"
  draw(graphics::plot, list(axis$at, mean_vip), settings, ...)
  ticks <- NULL
  if (!is.null(axis$ticks)) {
    # At most about 30 names fit along the axis; the others are left out.
    shown <- unique(round(seq(1, p, length.out = min(p, 30))))
    ticks <- rotated_tick_labels(axis$ticks[shown], title, cex = 0.7)
    graphics::axis(1, at = shown, labels = ticks$labels, las = 2,
                   cex.axis = 0.7)
    if (!is.na(ticks$title_line))
      graphics::title(xlab = title, line = ticks$title_line)
  }
  graphics::lines(axis$at, band[1, ], lty = 3)
  graphics::lines(axis$at, band[2, ], lty = 3)
  graphics::abline(h = 1, lty = 2, col = "grey50")
  graphics::mtext(sprintf("mean over %s; dotted: 10%% and 90%% quantiles",
                          count_text(nrow(fitted), "query", "queries")),
                  side = 3, line = 0.3, cex = 0.85)
  drawn <- data.frame(predictor = names, at = axis$at, mean = mean_vip,
                      lower = band[1, ], upper = band[2, ],
                      stringsAsFactors = FALSE, row.names = NULL)
  attr(drawn, "ticks") <- ticks
  invisible(drawn)
}

plot_weight_sums <- function(x, ...) {
  sums <- x$weight_sums[, "similarity"]
  rows <- rownames(x$weight_sums)
  draw(graphics::plot, list(seq_along(sums), sums),
       list(type = "h", xlab = "Training row", ylim = c(0, max(sums, 1e-12)),
            ylab = "Summed similarity weight",
            main = "Training rows' weight over all queries"), ...)
  invisible(data.frame(row = seq_along(sums),
                       name = if (is.null(rows)) NA_character_ else rows,
                       similarity = sums, stringsAsFactors = FALSE,
                       row.names = NULL))
}
