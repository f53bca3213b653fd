#' Local predictions with their diagnostics
#'
#' `predict(model, newdata, type = "local")` fits one model per query and
#' returns a `"korvane_local"` object: the predictions together with what
#' each query's model and neighbourhood say about how far the prediction
#' can be trusted.
#'
#' @section Components:
#' \describe{
#'   \item{`predictions`}{queries x responses matrix.}
#'   \item{`coefficients`}{queries x predictors x responses array of each
#'     query's regression coefficients on the original predictor scale (0
#'     for a query whose model has no component). With `scale = TRUE` the
#'     local models are fitted to the scaled predictors and their
#'     coefficients are divided by the training standard deviations, so
#'     that they, too, apply to the predictors as given.}
#'   \item{`vip`}{queries x predictors matrix of variable importance in
#'     projection (NaN for a query whose model has no component); with
#'     `scale = TRUE`, the importance of the scaled predictors.}
#'   \item{`selected`}{queries x predictors logical matrix: the predictors
#'     with a nonzero weight in some component (all of them in dense PLS).}
#'   \item{`reliability`}{data frame, one row per query:
#'     `effective_neighbors` (effective number of weighted training rows),
#'     `nearest_distance` (distance to the nearest training row),
#'     `components` (components asked of the query's model),
#'     `T2` and `T2_limit` (Hotelling T-squared of the query in the local
#'     score space and its control limit), `SPE` and `SPE_limit` (squared
#'     prediction error of the query's predictors and its limit),
#'     `T2_train_quantile` and `SPE_train_quantile` (weighted `conf_level`
#'     quantiles of the local training rows' own values), and
#'     `T2_train_fraction` and `SPE_train_fraction` (weighted fractions of
#'     local training rows no farther out than the query). NaN where a
#'     statistic is undefined, for example without a component. A
#'     calibrated model (see [korvane_calibrate()]) adds `T2_ratio` and
#'     `SPE_ratio` (the statistic over its calibrated limit, the native
#'     limit scaled so that the share `1 - conf_level` of cross-validated
#'     training rows lies beyond it), the logical `T2_beyond` and
#'     `SPE_beyond` (ratio above 1: the decision) and the logical
#'     `T2_fallback` and `SPE_fallback`. Where a query's native limit is
#'     undefined (too few effective neighbours for its components), its
#'     decision compares the statistic itself with the calibrated threshold
#'     on the statistic (the ratio is the statistic over that threshold)
#'     and `*_fallback` is TRUE; so is it for every query when the
#'     calibration found most held-out rows without a native limit and
#'     calibrated the threshold alone. The native columns stay as they
#'     are. The calibrated columns are NA only where the statistic itself
#'     is undefined (a model without a component), and for a count or
#'     `conf_level` other than the calibrated ones. `GH` (after the eleven native columns, before
#'     the calibrated ones) is the query's global extrapolation score: its
#'     squared Mahalanobis distance from the training centre in the scores
#'     of a global PCA of the training predictors (scaled when the model
#'     scales them), divided by the number of principal components, so
#'     that the training rows average (n - 1) / n; above 3 is commonly
#'     read as extrapolation, and `summary()` counts such queries. The PCA
#'     is the distance space when that is one (with its components,
#'     whatever `pca_scale`), otherwise one with the components that
#'     explain 99% of the variance; `NA` where the training predictors
#'     admit no PCA (a single row, or no variation).}
#'   \item{`weight_sums`}{training rows x 2 matrix: per training row, the
#'     sum over all queries of its similarity weights (`similarity`) and of
#'     its final fit weights, robust weights included (`fit`).}
#'   \item{`selection_counts`}{predictors x components matrix: how many
#'     queries' models selected each predictor in each component.}
#'   \item{`component_counts`}{per component, the number of queries whose
#'     model extracted it.}
#'   \item{`conf_level`, `ncomp`}{the settings of the call.}
#'   \item{`calibrated`}{whether the flags use calibrated limits (`print`,
#'     `summary` and `plot` use them then, the native limits otherwise).}
#'   \item{`intervals`}{with `interval = "prediction"`, the prediction
#'     intervals as [predict.korvane()] returns them.}
#'   \item{`neighbors`}{each query's nearest training rows in the
#'     distance space with their distances and similarity weights (queries
#'     x `n_neighbors` matrices `index`, `distance` and `weight`, nearest
#'     first), the queries' predictors as given (`x`) and the model's
#'     training predictors (`train_x`) for the `"neighbors"` chart; read
#'     them with [neighbors()].}
#'   \item{`count_weights`, `ncomp_average`}{only for a model that averages
#'     over component counts (`ncomp_average` in [korvane()]): the weights
#'     of the counts `a_min` to `a_max` in each query's averaged prediction
#'     (queries x responses x counts, summing to 1 over the counts), and
#'     the range. `predictions` then holds the averaged predictions, and
#'     the other diagnostics are those of each query's model with `a_max`
#'     components.}
#' }
#' @name korvane_local
#' @seealso [predict.korvane()], [plot.korvane_local()]
#' @examples
#' d <- simulate_spectra(n = 180, p = 60, seed = 2)
#' fit <- korvane(d$x[1:150, ], d$y[1:150, ], ncomp = 5, n_neighbors = 60)
#' local <- predict(fit, d$x[151:180, ], type = "local")
#' local
#' summary(local)
#' head(local$reliability)
NULL

reliability_names <- c("effective_neighbors", "nearest_distance", "components",
                       "T2", "T2_limit", "SPE", "SPE_limit",
                       "T2_train_quantile", "SPE_train_quantile",
                       "T2_train_fraction", "SPE_train_fraction")

combine_local <- function(results, object, query_names, ncomp, conf_level,
                          rows = NULL) {
  n <- nrow(object$x); p <- ncol(object$x); q <- ncol(object$y)
  predictor_names <- predictor_labels(object)
  response_names <- colnames(object$y)
  m <- sum(vapply(results, function(r) nrow(r$pred), integer(1)))
  coefficients <- array(0, c(m, p, q),
                        dimnames = list(query_names, predictor_names,
                                        response_names))
  row <- 0L
  for (r in results) {
    rows <- row + seq_len(nrow(r$pred))
    coefficients[rows, , ] <- r$coef
    row <- row + nrow(r$pred)
  }
  # Coefficients of scaled predictors, divided by the scale, apply to the
  # predictors as given.
  if (!is.null(object$scaling))
    coefficients <- sweep(coefficients, 2, object$scaling, "/")
  # Chunks that are not runs of consecutive queries (one chunk per future
  # worker takes every other group) are put back in query order.
  by_query <- if (!is.null(rows) && is.unsorted(rows)) order(rows)
  reorder <- function(part) if (is.null(by_query)) part
                            else part[by_query, , drop = FALSE]
  if (!is.null(by_query))
    coefficients[] <- coefficients[by_query, , , drop = FALSE]
  stack <- function(name) {
    parts <- lapply(results, `[[`, name)
    if (length(parts) == 0) matrix(0, 0, if (name == "reliability") 11 else p)
    else reorder(do.call(rbind, parts))
  }
  total <- function(name, rows, cols) {
    sum <- matrix(0, rows, cols)
    for (r in results) sum <- sum + r[[name]]
    sum
  }
  predictions <- if (length(results))
    reorder(do.call(rbind, lapply(results, `[[`, "pred")))
  else matrix(0, 0, q)
  dimnames(predictions) <- list(query_names, response_names)
  vip <- stack("vip")
  dimnames(vip) <- list(query_names, predictor_names)
  selected <- stack("selected") != 0
  dimnames(selected) <- list(query_names, predictor_names)
  reliability <- as.data.frame(stack("reliability"))
  names(reliability) <- reliability_names
  if (!is.null(query_names)) rownames(reliability) <- query_names
  weight_sums <- cbind(similarity = total("omega_sum", n, 1)[, 1],
                       fit = total("omega_robust_sum", n, 1)[, 1])
  rownames(weight_sums) <- rownames(object$x)
  selection_counts <- total("selected_comp", p, ncomp)
  dimnames(selection_counts) <- list(predictor_names,
                                     paste0("comp", seq_len(ncomp)))
  component_counts <- stats::setNames(total("comp_count", ncomp, 1)[, 1],
                               paste0("comp", seq_len(ncomp)))
  structure(list(predictions = predictions, coefficients = coefficients,
                 vip = vip, selected = selected, reliability = reliability,
                 weight_sums = weight_sums, selection_counts = selection_counts,
                 component_counts = component_counts,
                 conf_level = conf_level, ncomp = ncomp, calibrated = FALSE),
            class = "korvane_local")
}

# Each query's T2 and SPE over their control limits, and whether it lies
# beyond them: the calibrated limits where the model was calibrated for the
# call's count and probability, the native ones otherwise. NA where a limit
# is undefined (too few effective neighbours for the count, say): such a
# query is neither within nor beyond.
limit_status <- function(x) {
  rel <- x$reliability
  if (isTRUE(x$calibrated)) {
    t2 <- rel$T2_ratio
    spe <- rel$SPE_ratio
  } else {
    t2 <- rel$T2 / rel$T2_limit
    spe <- rel$SPE / rel$SPE_limit
    t2[!is.finite(t2)] <- NA_real_
    spe[!is.finite(spe)] <- NA_real_
  }
  data.frame(T2_ratio = t2, SPE_ratio = spe, T2 = t2 > 1, SPE = spe > 1)
}

limits_label <- function(x)
  if (isTRUE(x$calibrated)) "calibrated limits" else "native limits"

#' @rdname summary.korvane_local
#' @param x A [korvane_local] object (`print()`) or its summary.
#' @param n Number of queries printed.
#' @param digits Significant digits of the printed numbers.
#' @export
print.korvane_local <- function(x, n = 6, digits = 4, ...) {
  n <- check_count(n, "n", minimum = 0)
  digits <- check_count(digits, "digits")
  m <- nrow(x$predictions)
  cat(sprintf("Local PLS predictions with diagnostics: %s, up to %s\n",
              count_text(m, "query", "queries"),
              count_text(x$ncomp, "component")))
  if (m > 0) {
    flags <- limit_status(x)
    rows <- seq_len(min(n, m))
    predictions <- x$predictions[rows, , drop = FALSE]
    shown <- data.frame(format_table(predictions, digits, by = 2),
                        components = x$reliability$components[rows],
                        effective_neighbors = format_quantity(
                          x$reliability$effective_neighbors[rows], digits),
                        beyond_T2 = flags$T2[rows], beyond_SPE = flags$SPE[rows],
                        check.names = FALSE, stringsAsFactors = FALSE)
    rownames(shown) <- if (is.null(rownames(predictions))) rows
                       else rownames(predictions)
    print(shown, right = TRUE)
    if (m > n) cat(sprintf("... %d more quer%s\n", m - n,
                           if (m - n == 1) "y" else "ies"))
    cat(sprintf("beyond_*: %s at %s; %s\n", limits_label(x),
                format(x$conf_level),
                if (isTRUE(x$calibrated))
                  paste("the calibrated threshold on the statistic where a",
                        "query's native limit is undefined")
                else "NA where the limit is undefined"))
  }
  invisible(x)
}

#' Print and summarise local predictions and their diagnostics
#'
#' `print()` shows the first queries' predictions with the components of
#' their models, their effective numbers of neighbours and whether they
#' lie beyond the T2 and SPE limits (the calibrated limits of a calibrated
#' model). `summary()` counts the queries beyond each limit and beyond a
#' `GH` of 3 (for a calibrated model also how many decisions were made on
#' the calibrated threshold of the statistic itself because the query's
#' native limit is undefined), and summarises the effective neighbours, the distances to
#' the nearest training rows, the components and the most important
#' predictors.
#'
#' @param object A [korvane_local] object.
#' @param ... For `summary()`, nothing: any argument is an error. For the
#'   print methods, ignored.
#' @return `summary()`: an object of class `"summary.korvane_local"` with
#'   the number of queries beyond each control limit, for a calibrated
#'   model the number of decisions made on the statistic itself
#'   (`fallback`), the number whose
#'   `GH` exceeds 3, the distribution of the effective number of
#'   neighbours, of the nearest distance and of the components used, and
#'   the predictors' mean VIP. The print methods return their argument,
#'   invisibly.
#' @seealso [plot.korvane_local()] for the same diagnostics as charts.
#' @examples
#' d <- simulate_spectra(n = 180, p = 60, seed = 2)
#' fit <- korvane(d$x[1:150, ], d$y[1:150, ], ncomp = 5, n_neighbors = 60)
#' local <- predict(fit, d$x[151:180, ], type = "local")
#' print(local, n = 3)
#' summary(local)
#' @export
summary.korvane_local <- function(object, ...) {
  check_dots(dot_names(...), names(formals(summary.korvane_local)))
  rel <- object$reliability
  flags <- limit_status(object)
  either <- flags$T2 | flags$SPE
  structure(list(
    queries = nrow(rel), conf_level = object$conf_level,
    limits = limits_label(object),
    beyond = c(T2 = sum(flags$T2, na.rm = TRUE),
               SPE = sum(flags$SPE, na.rm = TRUE)),
    undefined = c(T2 = sum(is.na(flags$T2)), SPE = sum(is.na(flags$SPE))),
    fallback = if (isTRUE(object$calibrated))
      c(T2 = sum(rel$T2_fallback, na.rm = TRUE),
        SPE = sum(rel$SPE_fallback, na.rm = TRUE)),
    beyond_either = sum(either, na.rm = TRUE),
    beyond_GH = if (!is.null(rel$GH)) sum(rel$GH > 3, na.rm = TRUE),
    undefined_GH = if (!is.null(rel$GH)) sum(is.na(rel$GH)),
    effective_neighbors = summary(rel$effective_neighbors),
    nearest_distance = summary(rel$nearest_distance),
    components = table(factor(rel$components, levels = 0:object$ncomp)),
    mean_vip = if (nrow(object$vip)) colMeans(object$vip, na.rm = TRUE) else NULL),
    class = "summary.korvane_local")
}

#' @rdname summary.korvane_local
#' @export
print.summary.korvane_local <- function(x, digits = 4, ...) {
  digits <- check_count(digits, "digits")
  cat(sprintf("%s; %s at %s\n", count_text(x$queries, "query", "queries"),
              x$limits, format(x$conf_level)))
  undefined <- function(name)
    if (x$undefined[[name]] > 0)
      sprintf(" (limit undefined for %d)", x$undefined[[name]]) else ""
  cat(sprintf("Beyond the T2 limit: %d%s\nBeyond the SPE limit: %d%s\nBeyond either: %d\n",
              x$beyond[["T2"]], undefined("T2"), x$beyond[["SPE"]],
              undefined("SPE"), x$beyond_either))
  if (!is.null(x$fallback))
    cat(sprintf(paste0("Decided on the calibrated threshold of the statistic ",
                       "itself (native limit undefined): T2 %d, SPE %d\n"),
                x$fallback[["T2"]], x$fallback[["SPE"]]))
  if (!is.null(x$beyond_GH))
    cat(sprintf("Global extrapolation, GH above 3: %d%s\n", x$beyond_GH,
                if (x$undefined_GH > 0)
                  sprintf(" (no global PCA for %d)", x$undefined_GH) else ""))
  quantiles <- function(values)
    print(stats::setNames(format_quantity(unclass(values), digits),
                          names(values)), quote = FALSE, right = TRUE)
  cat("\nEffective number of neighbours:\n"); quantiles(x$effective_neighbors)
  cat("\nDistance to the nearest training row:\n")
  quantiles(x$nearest_distance)
  cat("\nComponents asked of the local models (number of queries):\n")
  print(x$components)
  if (length(x$mean_vip)) {
    top <- utils::head(sort(x$mean_vip, decreasing = TRUE), 10)
    cat("\nLargest mean VIP:\n")
    print(stats::setNames(format_quantity(top, digits), names(top)),
          quote = FALSE, right = TRUE)
  }
  invisible(x)
}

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
#'   `"neighbors"`; several are drawn side by side. By default the first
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
    # Below the band of undefined SPE limits, where there is one.
    graphics::legend("topleft", bty = "n", cex = 0.75,
                     inset = c(0, if (is.null(band_y)) 0
                               else (band_y * 1.04 - (upper_y + band_y) / 2) /
                                 (band_y * 1.04) + 0.01),
                     pch = style$pch[legend_kinds],
                     col = style$col[legend_kinds],
                     legend = c(within = "within both limits",
                                beyond = "beyond a limit",
                                undefined = "limit undefined (shaded band)")[legend_kinds])
  names <- rownames(x$predictions)
  if (is.null(names)) names <- as.character(seq_len(m))
  labels <- data.frame(x = rep(NA_real_, m), y = rep(NA_real_, m))
  if (any(beyond))
    labels[beyond, ] <- place_labels(px[beyond], py[beyond], names[beyond],
                                     cex = 0.7)
  shown <- !is.na(labels$x)
  if (any(shown))
    graphics::text(labels$x[shown], labels$y[shown], names[shown], cex = 0.7,
                   col = "firebrick")
  # Queries without either limit all sit at the corner: one marker there
  # would hide how many they are.
  corner <- is.na(t2) & is.na(spe)
  corner_label <- NULL
  if (any(corner)) {
    corner_label <- if (sum(corner) == 1) names[corner]
                    else sprintf("%d queries", sum(corner))
    graphics::text(band_x, band_y, corner_label, pos = 2, cex = 0.7,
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

# Positions for text labels next to their points such that no two labels'
# boxes overlap: each label takes the first free spot of a widening ring
# around its point; a label that finds none within the plot is left out
# (its point stays marked).
place_labels <- function(x, y, labels, cex) {
  width <- graphics::strwidth(labels, cex = cex) * 1.1
  height <- graphics::strheight(labels, cex = cex) * 1.6
  region <- graphics::par("usr")
  placed <- matrix(NA_real_, length(x), 4)  # left, right, bottom, top
  position <- matrix(NA_real_, length(x), 2)
  overlaps <- function(box) {
    others <- placed[!is.na(placed[, 1]), , drop = FALSE]
    any(box[1] < others[, 2] & box[2] > others[, 1] &
          box[3] < others[, 4] & box[4] > others[, 3])
  }
  # Most extreme points first: they are the ones a reader looks for.
  for (i in order(-(x + y))) {
    directions <- list(c(0, 1), c(0, -1), c(1, 0), c(-1, 0),
                       c(1, 1), c(-1, 1), c(1, -1), c(-1, -1))
    done <- FALSE
    for (ring in 1:6) {
      for (d in directions) {
        cx <- x[i] + d[1] * ring * (width[i] / 2 + 0.3 * height[i])
        cy <- y[i] + d[2] * ring * height[i] * 0.8
        box <- c(cx - width[i] / 2, cx + width[i] / 2,
                 cy - height[i] / 2, cy + height[i] / 2)
        inside <- box[1] >= region[1] && box[2] <= region[2] &&
          box[3] >= region[3] && box[4] <= region[4]
        if (inside && !overlaps(box)) {
          placed[i, ] <- box
          position[i, ] <- c(cx, cy)
          done <- TRUE
          break
        }
      }
      if (done) break
    }
  }
  data.frame(x = position[, 1], y = position[, 2])
}

# Where a chart puts the predictors on its x axis. Column names that all
# hold a number between the same text before it (a variable name such as
# "NIR", or a preprocessing call of a formula) and the same text after it
# (a unit such as "nm"), as "1100", "1100 nm" or "NIR1100 nm" do, place
# each predictor at its number (wavelength, wavenumber) when the numbers
# run one way; the axis title says what they are. Other names place the
# predictors by index, the names written at the ticks. Names that just
# count the columns ("x1", "x2", ..., the default of a model whose
# predictors had none) are an index.
predictor_axis <- function(names, p) {
  index <- list(at = seq_len(p), label = "Predictor index", ticks = NULL)
  if (is.null(names) || length(names) != p) return(index)
  numbers <- names_as_numbers(names)
  if (is.null(numbers) || p < 2)
    return(list(at = seq_len(p), label = "Predictor", ticks = names))
  values <- numbers$values
  if (identical(values, as.numeric(seq_len(p))) && numbers$unit == "")
    return(index)
  list(at = values, label = number_axis_title(numbers$prefix, numbers$unit),
       ticks = NULL)
}

# The numbers in names that differ only in a number between a common
# prefix and a common suffix, running one way; NULL for other names. The
# shared text is cut back to where no digit borders the numbers, so that
# "902 nm" and "904 nm" share " nm", not "0 nm".
names_as_numbers <- function(names) {
  if (length(names) < 2 || anyNA(names)) return(NULL)
  prefix <- common_start(names)
  prefix <- sub("[0-9.]+$", "", prefix)
  # The shared ending, read backwards: digits and points that all names
  # share before it belong to the numbers ("900.0 nm", "902.0 nm" share
  # ".0 nm"), but a number never ends in a point, so points that border
  # the text stay with it ("X900.nm" from read.csv() has the number 900).
  reversed <- common_start(reverse_text(substring(names, nchar(prefix) + 1)))
  kept <- sub("[0-9.]+$", "", reversed)
  numeric_part <- substring(reversed, nchar(kept) + 1)
  suffix <- reverse_text(paste0(kept, sub("^(\\.*).*$", "\\1", numeric_part)))
  middle <- substring(names, nchar(prefix) + 1, nchar(names) - nchar(suffix))
  if (!all(grepl("^[0-9]+(\\.[0-9]+)?([eE][-+]?[0-9]+)?$", middle)))
    return(NULL)
  values <- as.numeric(middle)
  steps <- diff(values)
  if (!(all(steps > 0) || all(steps < 0))) return(NULL)
  # read.csv() turns "900 nm" into "X900.nm" and "4000 cm-1" into
  # "X4000.cm.1": the points and spaces before a unit are no part of it.
  unit <- trimws(sub("^[._[:space:]]+", "", suffix))
  list(values = values, prefix = prefix, unit = unit)
}

# The longest text that every element of `texts` starts with.
common_start <- function(texts) {
  shortest <- min(nchar(texts))
  length <- 0L
  while (length < shortest &&
         length(unique(substr(texts, 1, length + 1L))) == 1)
    length <- length + 1L
  substr(texts[1], 1, length)
}

reverse_text <- function(texts)
  vapply(strsplit(texts, ""), function(chars) paste(rev(chars), collapse = ""),
         character(1))

# "Wavelength (nm)", "NIR wavelength (nm)", "Wavenumber (cm-1)",
# "spc (number in the column names)":
# the title of an axis of numbers read from column names.
number_axis_title <- function(prefix, unit) {
  prefix <- trimws(gsub("[._-]+$", "", prefix))
  # "X" alone is the letter read.csv() (make.names()) puts before a name
  # that starts with a digit, not a variable's name.
  if (prefix == "X") prefix <- ""
  if (unit == "cm.1") unit <- "cm-1"   # "cm-1" after make.names()
  kind <- if (tolower(unit) %in% c("nm", "um", "\u00b5m", "mm")) "wavelength"
          else if (grepl("^(cm-1|cm\\^-1|1/cm|cm\u207b\u00b9)$", unit))
            "wavenumber"
          else ""
  title <- trimws(paste(prefix, kind))
  if (title == "") title <- "Predictor"
  if (prefix == "") substr(title, 1, 1) <- toupper(substr(title, 1, 1))
  paste0(title, " (", if (unit != "") unit else "number in the column names",
         ")")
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
                  side = 3, line = 0.3, cex = 0.75)
  drawn <- data.frame(predictor = names, at = axis$at, mean = mean_vip,
                      lower = band[1, ], upper = band[2, ],
                      stringsAsFactors = FALSE, row.names = NULL)
  attr(drawn, "ticks") <- ticks
  invisible(drawn)
}

# Names written across the x axis (las = 2) reach from the axis line down
# into the margin; the axis title goes below the longest of them, and where
# the margin has no room for both, the title (the names say what the axis
# is) is left out and names too long for the margin are shortened with
# "...". Returns the labels to write, the title's margin line (NA: none)
# and the lines the labels take, all in lines of the margin.
rotated_tick_labels <- function(labels, title, cex) {
  margin <- graphics::par("mar")[1]
  start <- graphics::par("mgp")[2]
  line_inches <- graphics::par("csi")
  lines_of <- function(text)
    max(graphics::strwidth(text, units = "inches", cex = cex)) / line_inches
  gap <- 0.3
  needed <- lines_of(labels)
  # The title's text takes about one line below its line.
  title_line <- start + needed + gap
  if (nzchar(title) && title_line + 1 <= margin)
    return(list(labels = labels, title_line = title_line,
                label_lines = needed))
  room <- margin - start - gap
  full <- labels
  keep <- max(nchar(full))
  while (lines_of(labels) > room && keep > 5) {
    keep <- keep - 1L
    labels <- middle_cut(full, keep)
  }
  list(labels = labels, title_line = NA_real_, label_lines = lines_of(labels))
}

# Names longer than `keep` characters with their middle replaced by "...":
# names of one kind tend to share a start ("sensor_12_...") or an end, and
# differ at the other, so both ends stay.
middle_cut <- function(names, keep) {
  long <- nchar(names) > keep
  head <- ceiling((keep - 3) / 2)
  tail <- keep - 3 - head
  names[long] <- paste0(substr(names[long], 1, head), "...",
                        substring(names[long], nchar(names[long]) - tail + 1))
  names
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

# Calls a graphics function on `data` with a chart's own `settings`, those
# that the caller's `...` also names replaced by the caller's (so that
# `main = ` in a plot method's call retitles the chart rather than clashing
# with its title). `...` is passed on unevaluated.
draw <- function(fun, data, settings, ...) {
  kept <- settings[!names(settings) %in% dot_names(...)]
  eval(as.call(c(list(fun), data, kept, list(quote(...)))))
}

# The charts named in `which`, side by side when there are several (the
# device's layout is restored afterwards), each drawn by
# `draw_chart(name)`; returns what each drew, invisibly, named by chart.
draw_charts <- function(which, draw_chart) {
  if (length(which) > 1) {
    old <- graphics::par(mfrow = c(1, length(which)))
    on.exit(graphics::par(old))
  }
  invisible(stats::setNames(lapply(which, draw_chart), which))
}

#' Local regression coefficients
#'
#' Every query has a model of its own, so coefficients exist per query:
#' `coef()` of a model needs the queries and fits their local models
#' (through `predict(type = "local")`); `coef()` of a [korvane_local]
#' object returns the coefficients it holds.
#'
#' @param object A `"korvane"` model or a [korvane_local] object.
#' @param newdata,newdist,ncomp As in [predict.korvane()].
#' @param ... Further arguments of [predict.korvane()] (`conf_level`,
#'   `chunk_size`, `progress`); other names are an error.
#' @return Array queries x predictors x responses.
#' @examples
#' d <- simulate_spectra(n = 120, p = 40)
#' fit <- korvane(d$x[1:100, ], d$y[1:100, ], ncomp = 4, n_neighbors = 50)
#' b <- coef(fit, d$x[101:103, ])
#' dim(b)
#' @export
coef.korvane <- function(object, newdata, ncomp = NULL, newdist = NULL, ...) {
  check_dots(dot_names(...), names(formals(coef.korvane)),
             passed = setdiff(names(formals(predict.korvane)),
                              c(names(formals(coef.korvane)), "type")))
  if (missing(newdata))
    stop_input("`newdata` is required: every query has its own local model, ",
               "so coefficients exist per query")
  predict.korvane(object, newdata, ncomp = ncomp, type = "local",
                  newdist = newdist, ...)$coefficients
}

#' @rdname coef.korvane
#' @export
coef.korvane_local <- function(object, ...) {
  check_dots(dot_names(...), names(formals(coef.korvane_local)))
  object$coefficients
}
