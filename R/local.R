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
#'     training rows lies beyond one limit or the other), the logical
#'     `T2_beyond` and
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
#'   the number of queries, of those not predicted (`missing`: rows of
#'   `NA` that predict() set aside, which no other count includes), the
#'   number beyond each control limit, for a calibrated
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
  # Queries that were not predicted (missing predictors, set aside by
  # na.action) are counted apart, not as queries without a limit or a
  # global PCA.
  missing <- unpredicted_queries(object)
  rel <- object$reliability[!missing, , drop = FALSE]
  flags <- limit_status(object)[!missing, , drop = FALSE]
  either <- flags$T2 | flags$SPE
  structure(list(
    queries = length(missing), missing = sum(missing),
    conf_level = object$conf_level,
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
    mean_vip = if (sum(!missing))
      colMeans(object$vip[!missing, , drop = FALSE], na.rm = TRUE)),
    class = "summary.korvane_local")
}

# Query rows of a local result that hold no prediction at all: rows of NA
# where predict() set incomplete (or undefined) queries aside.
unpredicted_queries <- function(local)
  rowSums(!is.na(local$predictions)) == 0 & ncol(local$predictions) > 0

#' @rdname summary.korvane_local
#' @export
print.summary.korvane_local <- function(x, digits = 4, ...) {
  digits <- check_count(digits, "digits")
  missing <- if (!is.null(x$missing) && x$missing > 0)
    sprintf(" (%d missing, not predicted: counted nowhere below)", x$missing)
  else ""
  cat(sprintf("%s%s; %s at %s\n", count_text(x$queries, "query", "queries"),
              missing, x$limits, format(x$conf_level)))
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
