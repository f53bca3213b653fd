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
#'     for a query whose model has no component).}
#'   \item{`vip`}{queries x predictors matrix of variable importance in
#'     projection (NaN for a query whose model has no component).}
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
#'     statistic is undefined, for example without a component.}
#'   \item{`weight_sums`}{training rows x 2 matrix: per training row, the
#'     sum over all queries of its similarity weights (`similarity`) and of
#'     its final fit weights, robust weights included (`fit`).}
#'   \item{`selection_counts`}{predictors x components matrix: how many
#'     queries' models selected each predictor in each component.}
#'   \item{`component_counts`}{per component, the number of queries whose
#'     model extracted it.}
#'   \item{`conf_level`, `ncomp`}{the settings of the call.}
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

combine_local <- function(results, object, query_names, ncomp, conf_level) {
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
  stack <- function(name) {
    parts <- lapply(results, `[[`, name)
    if (length(parts) == 0) matrix(0, 0, if (name == "reliability") 11 else p)
    else do.call(rbind, parts)
  }
  total <- function(name, rows, cols) {
    sum <- matrix(0, rows, cols)
    for (r in results) sum <- sum + r[[name]]
    sum
  }
  predictions <- if (length(results)) do.call(rbind, lapply(results, `[[`, "pred"))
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
                 conf_level = conf_level, ncomp = ncomp),
            class = "korvane_local")
}

# Which queries lie beyond their own model's control limits.
beyond_limits <- function(reliability) {
  data.frame(T2 = !is.na(reliability$T2_limit) &
               reliability$T2 > reliability$T2_limit,
             SPE = !is.na(reliability$SPE_limit) &
               reliability$SPE > reliability$SPE_limit)
}

#' @export
print.korvane_local <- function(x, n = 6, ...) {
  m <- nrow(x$predictions)
  cat(sprintf("Local PLS predictions with diagnostics: %d quer%s, up to %d components\n",
              m, if (m == 1) "y" else "ies", x$ncomp))
  if (m > 0) {
    flags <- beyond_limits(x$reliability)
    shown <- cbind(as.data.frame(x$predictions),
                   components = x$reliability$components,
                   effective_neighbors = x$reliability$effective_neighbors,
                   beyond_T2 = flags$T2, beyond_SPE = flags$SPE)
    print(utils::head(shown, n))
    if (m > n) cat(sprintf("... %d more queries\n", m - n))
  }
  invisible(x)
}

#' Summarise local predictions and their diagnostics
#'
#' @param object A [korvane_local] object.
#' @param ... Nothing: any argument here is an error.
#' @return An object of class `"summary.korvane_local"` with the number of
#'   queries beyond each control limit, the distribution of the effective
#'   number of neighbours and of the components used, and the predictors
#'   most often selected.
#' @export
summary.korvane_local <- function(object, ...) {
  check_dots(dot_names(...), names(formals(summary.korvane_local)))
  rel <- object$reliability
  flags <- beyond_limits(rel)
  structure(list(
    queries = nrow(rel), conf_level = object$conf_level,
    beyond = colSums(flags),
    beyond_either = sum(flags$T2 | flags$SPE),
    effective_neighbors = summary(rel$effective_neighbors),
    nearest_distance = summary(rel$nearest_distance),
    components = table(factor(rel$components, levels = 0:object$ncomp)),
    mean_vip = if (nrow(object$vip)) colMeans(object$vip, na.rm = TRUE) else NULL),
    class = "summary.korvane_local")
}

#' @export
print.summary.korvane_local <- function(x, ...) {
  cat(sprintf("%d queries; control limits at %s\n", x$queries,
              format(x$conf_level)))
  cat(sprintf("Beyond the T2 limit: %d, beyond the SPE limit: %d, either: %d\n",
              x$beyond[["T2"]], x$beyond[["SPE"]], x$beyond_either))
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
#' model's control limit, so that the limits are the lines at 1; queries
#' beyond a limit are marked and labelled), the variable importance per
#' predictor (mean over the queries, with the range between the 10% and
#' 90% quantiles), and the training rows' summed similarity weights.
#'
#' @param x A [korvane_local] object.
#' @param which Which charts: any of `"reliability"`, `"vip"`, `"weights"`.
#' @param ... Graphical parameters passed to `plot()` (see
#'   [graphics::par()] and [graphics::plot.default()]), such as `main`,
#'   `xlab` or `cex`; they replace the chart's own. Other names are an
#'   error.
#' @return `x`, invisibly.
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
  which <- match.arg(which, several.ok = TRUE)
  if (length(which) > 1) {
    old <- graphics::par(mfrow = c(1, length(which)))
    on.exit(graphics::par(old))
  }
  for (chart in which)
    switch(chart,
           reliability = plot_reliability(x, ...),
           vip = plot_vip(x, ...),
           weights = plot_weight_sums(x, ...))
  invisible(x)
}

plot_reliability <- function(x, ...) {
  rel <- x$reliability
  t2 <- rel$T2 / rel$T2_limit
  spe <- rel$SPE / rel$SPE_limit
  shown <- is.finite(t2) & is.finite(spe)
  flags <- beyond_limits(rel)
  outside <- (flags$T2 | flags$SPE) & shown
  upper_x <- max(c(1.2, t2[shown]), na.rm = TRUE)
  upper_y <- max(c(1.2, spe[shown]), na.rm = TRUE)
  draw(graphics::plot, list(t2[shown], spe[shown]),
       list(xlim = c(0, upper_x), ylim = c(0, upper_y),
            pch = ifelse(outside[shown], 17, 1),
            col = ifelse(outside[shown], "firebrick", "grey25"),
            xlab = "T2 / T2 limit", ylab = "SPE / SPE limit",
            main = sprintf("Reliability at %s", format(x$conf_level))),
       ...)
  graphics::abline(v = 1, h = 1, lty = 2, col = "firebrick")
  if (any(outside)) {
    labels <- if (is.null(rownames(x$predictions))) which(outside)
              else rownames(x$predictions)[outside]
    graphics::text(t2[outside], spe[outside], labels = labels, pos = 3,
                   cex = 0.7, col = "firebrick")
  }
  if (any(!shown))
    graphics::mtext(sprintf("%d quer%s without both limits not shown",
                            sum(!shown), if (sum(!shown) == 1) "y" else "ies"),
                    side = 3, line = 0.2, cex = 0.7)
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
    return(invisible())
  }
  band <- apply(fitted, 2, stats::quantile, probs = c(0.1, 0.9))
  draw(graphics::plot, list(axis$at, colMeans(fitted)),
       list(type = "l", lwd = 2, ylim = range(0, band, 1), xlab = axis$label,
            ylab = "VIP", main = "Variable importance"), ...)
  graphics::lines(axis$at, band[1, ], lty = 3)
  graphics::lines(axis$at, band[2, ], lty = 3)
  graphics::abline(h = 1, lty = 2, col = "grey50")
}

plot_weight_sums <- function(x, ...) {
  sums <- x$weight_sums[, "similarity"]
  draw(graphics::plot, list(seq_along(sums), sums),
       list(type = "h", xlab = "Training row",
            ylab = "Summed similarity weight",
            main = "Training rows' weight over all queries"), ...)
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
