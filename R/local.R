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
#'     training rows lies beyond it) and the logical `T2_beyond` and
#'     `SPE_beyond` (ratio above 1); they are NA where the native limit is
#'     undefined, and for a count or `conf_level` other than the
#'     calibrated ones. `GH` (after the eleven native columns, before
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
  predictor_names <- colnames(object$x)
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

#' @export
print.korvane_local <- function(x, n = 6, ...) {
  m <- nrow(x$predictions)
  cat(sprintf("Local PLS predictions with diagnostics: %d quer%s, up to %d components\n",
              m, if (m == 1) "y" else "ies", x$ncomp))
  if (m > 0) {
    flags <- limit_status(x)
    shown <- cbind(as.data.frame(x$predictions),
                   components = x$reliability$components,
                   effective_neighbors = x$reliability$effective_neighbors,
                   beyond_T2 = flags$T2, beyond_SPE = flags$SPE)
    print(utils::head(shown, n))
    if (m > n) cat(sprintf("... %d more queries\n", m - n))
    cat(sprintf("beyond_*: %s at %s; NA where the limit is undefined\n",
                limits_label(x), format(x$conf_level)))
  }
  invisible(x)
}

#' Summarise local predictions and their diagnostics
#'
#' @param object A [korvane_local] object.
#' @param ... Nothing: any argument here is an error.
#' @return An object of class `"summary.korvane_local"` with the number of
#'   queries beyond each control limit, the number whose `GH` exceeds 3, the distribution of the effective
#'   number of neighbours and of the components used, and the predictors
#'   most often selected.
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
    beyond_either = sum(either, na.rm = TRUE),
    beyond_GH = if (!is.null(rel$GH)) sum(rel$GH > 3, na.rm = TRUE),
    undefined_GH = if (!is.null(rel$GH)) sum(is.na(rel$GH)),
    effective_neighbors = summary(rel$effective_neighbors),
    nearest_distance = summary(rel$nearest_distance),
    components = table(factor(rel$components, levels = 0:object$ncomp)),
    mean_vip = if (nrow(object$vip)) colMeans(object$vip, na.rm = TRUE) else NULL),
    class = "summary.korvane_local")
}

#' @export
print.summary.korvane_local <- function(x, ...) {
  cat(sprintf("%d queries; %s at %s\n", x$queries, x$limits,
              format(x$conf_level)))
  undefined <- function(name)
    if (x$undefined[[name]] > 0)
      sprintf(" (limit undefined for %d)", x$undefined[[name]]) else ""
  cat(sprintf("Beyond the T2 limit: %d%s\nBeyond the SPE limit: %d%s\nBeyond either: %d\n",
              x$beyond[["T2"]], undefined("T2"), x$beyond[["SPE"]],
              undefined("SPE"), x$beyond_either))
  if (!is.null(x$beyond_GH))
    cat(sprintf("Global extrapolation, GH above 3: %d%s\n", x$beyond_GH,
                if (x$undefined_GH > 0)
                  sprintf(" (no global PCA for %d)", x$undefined_GH) else ""))
  cat("\nEffective number of neighbours:\n"); print(x$effective_neighbors)
  cat("\nDistance to the nearest training row:\n"); print(x$nearest_distance)
  cat("\nComponents asked of the local models:\n"); print(x$components)
  if (length(x$mean_vip)) {
    top <- utils::head(sort(x$mean_vip, decreasing = TRUE), 10)
    cat("\nLargest mean VIP:\n"); print(signif(top, 4))
  }
  invisible(x)
}

#' Plot local-prediction diagnostics
#'
#' Base-graphics charts of a [korvane_local] object: the reliability chart
#' (each query's Hotelling T-squared and SPE, each divided by its own
#' control limit, so that the limits are the lines at 1; the calibrated
#' limits of a calibrated model, see [korvane_calibrate()], the native ones
#' otherwise; queries beyond a limit are marked and labelled without
#' overlapping labels, and a query whose limit is undefined is drawn with a
#' marker of its own on the chart's far edge), the variable importance per
#' predictor (mean over the queries, with the range between the 10% and
#' 90% quantiles), and the training rows' summed similarity weights.
#'
#' @param x A [korvane_local] object.
#' @param which Which charts: any of `"reliability"`, `"vip"`, `"weights"`.
#' @param ... Graphical parameters passed to `plot()` (see
#'   [graphics::par()] and [graphics::plot.default()]), such as `main`,
#'   `xlab` or `cex`; they replace the chart's own. Other names are an
#'   error.
#' @return Invisibly, a list with one element per chart drawn, named like
#'   `which`, holding what it drew: for the reliability chart a data frame
#'   with one row per query (`T2_ratio`, `SPE_ratio`, the drawn position
#'   `x`, `y`, `status` "within", "beyond" or "undefined", and the `label`
#'   with its position where one was drawn).
#' @examples
#' d <- simulate_spectra(n = 180, p = 60, seed = 2)
#' fit <- korvane(d$x[1:150, ], d$y[1:150, ], ncomp = 5, n_neighbors = 60)
#' local <- predict(fit, d$x[151:180, ], type = "local")
#' plot(local, which = "reliability")
#' @export
plot.korvane_local <- function(x, which = c("reliability", "vip", "weights"),
                               ...) {
  check_dots(dot_names(...), names(formals(plot.korvane_local)),
             passed = graphical_argument_names())
  which <- check_choice(which, c("reliability", "vip", "weights"), "which",
                        several_ok = TRUE)
  if (length(which) > 1) {
    old <- graphics::par(mfrow = c(1, length(which)))
    on.exit(graphics::par(old))
  }
  drawn <- lapply(which, function(chart)
    switch(chart,
           reliability = plot_reliability(x, ...),
           vip = plot_vip(x, ...),
           weights = plot_weight_sums(x, ...)))
  invisible(stats::setNames(drawn, which))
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
  # sits on the chart's far edge there, with a marker of its own.
  upper_x <- 1.08 * max(c(1.2, t2), na.rm = TRUE)
  upper_y <- 1.08 * max(c(1.2, spe), na.rm = TRUE)
  px <- ifelse(is.na(t2), upper_x, t2)
  py <- ifelse(is.na(spe), upper_y, spe)
  style <- list(pch = c(within = 1, beyond = 17, undefined = 4),
                col = c(within = "grey25", beyond = "firebrick",
                        undefined = "darkorange3"))
  draw(graphics::plot, list(px, py),
       list(xlim = c(0, upper_x), ylim = c(0, upper_y),
            pch = style$pch[kind], col = style$col[kind],
            xlab = "T2 / T2 limit", ylab = "SPE / SPE limit",
            main = sprintf("Reliability at %s (%s)", format(x$conf_level),
                           limits_label(x))),
       ...)
  graphics::abline(v = 1, h = 1, lty = 2, col = "firebrick")
  present <- unique(kind)
  legend_kinds <- c("within", "beyond", "undefined")[
    c("within", "beyond", "undefined") %in% present]
  if (length(legend_kinds) > 0)
    graphics::legend("topleft", bty = "n", cex = 0.75,
                     pch = style$pch[legend_kinds],
                     col = style$col[legend_kinds],
                     legend = c(within = "within both limits",
                                beyond = "beyond a limit",
                                undefined = "limit undefined (at the edge)")[legend_kinds])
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
  invisible(data.frame(query = names, T2_ratio = t2, SPE_ratio = spe,
                       x = px, y = py, status = kind,
                       label = ifelse(shown, names, NA_character_),
                       label_x = labels$x, label_y = labels$y,
                       stringsAsFactors = FALSE))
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

# Predictor positions: numeric column names (wavelengths) where there are.
predictor_axis <- function(names, p) {
  values <- suppressWarnings(as.numeric(names))
  if (length(values) == p && !anyNA(values) && !is.unsorted(values))
    list(at = values, label = "Predictor")
  else list(at = seq_len(p), label = "Predictor index")
}

plot_vip <- function(x, ...) {
  p <- ncol(x$vip)
  axis <- predictor_axis(colnames(x$vip), p)
  fitted <- x$vip[stats::complete.cases(x$vip), , drop = FALSE]
  if (nrow(fitted) == 0) {
    graphics::plot.new()
    graphics::title(main = "Variable importance: no fitted model")
    return(invisible(data.frame(at = axis$at, mean = NA_real_,
                                lower = NA_real_, upper = NA_real_)))
  }
  band <- apply(fitted, 2, stats::quantile, probs = c(0.1, 0.9))
  draw(graphics::plot, list(axis$at, colMeans(fitted)),
       list(type = "l", lwd = 2, ylim = range(0, band, 1), xlab = axis$label,
            ylab = "VIP", main = "Variable importance"), ...)
  graphics::lines(axis$at, band[1, ], lty = 3)
  graphics::lines(axis$at, band[2, ], lty = 3)
  graphics::abline(h = 1, lty = 2, col = "grey50")
  invisible(data.frame(at = axis$at, mean = colMeans(fitted),
                       lower = band[1, ], upper = band[2, ]))
}

plot_weight_sums <- function(x, ...) {
  sums <- x$weight_sums[, "similarity"]
  draw(graphics::plot, list(seq_along(sums), sums),
       list(type = "h", xlab = "Training row",
            ylab = "Summed similarity weight",
            main = "Training rows' weight over all queries"), ...)
  invisible(data.frame(row = seq_along(sums), similarity = sums))
}

# Calls a graphics function on `data` with a chart's own `settings`, those
# that the caller's `...` also names replaced by the caller's (so that
# `main = ` in a plot method's call retitles the chart rather than clashing
# with its title). `...` is passed on unevaluated.
draw <- function(fun, data, settings, ...) {
  kept <- settings[!names(settings) %in% dot_names(...)]
  eval(as.call(c(list(fun), data, kept, list(quote(...)))))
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
