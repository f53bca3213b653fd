#' Plot a model's training library
#'
#' Base-graphics charts of the training rows of a `"korvane"` model in its
#' global principal component model, each answering one question:
#' \describe{
#'   \item{`"scores"`}{How is the library spread, and where do new samples
#'     fall in it? The training rows' scores on the first two principal
#'     components (centred, unscaled: the `x` of [stats::prcomp()]), with
#'     the queries of `newdata` overlaid and the ellipse inside which
#'     Hotelling's T-squared of the two components stays below its
#'     `conf_level` limit.}
#'   \item{`"distances"`}{Which training rows (and queries) are unusual for
#'     the library? Each row's Hotelling T-squared in the global model
#'     against its Q statistic (SPE: the squared distance from the model's
#'     plane), with their `conf_level` limits as dashed lines; rows beyond
#'     a limit are marked in red and labelled where their labels fit, and a
#'     legend tells training rows, queries and limits apart.}
#' }
#'
#' The principal component model is the one behind the `GH` score of
#' [korvane_local]: a PCA of the training predictors as the model sees them
#' (divided by their standard deviations when it scales them), with the
#' distance space's components when that is a PCA, otherwise the fewest
#' components that explain 99% of the variance; it is computed afresh from
#' the training data for the chart. With `A` components and `n` training
#' rows, T-squared is the sum of the squared scores each divided by its
#' component's variance (`n - 1` in the denominator), and its limit the
#' F-based one of multivariate statistical process control,
#' `A (n - 1) / (n - A)` times the `conf_level` quantile of the F
#' distribution with `A` and `n - A` degrees of freedom. Q is the sum of
#' the squared residuals of a row's centred predictors after the `A`
#' components, and its limit Jackson and Mudholkar's, from the sums
#' \eqn{\theta_j} of the `j`-th powers of the remaining components'
#' variances; where its exponent \eqn{h_0 = 1 - 2\theta_1\theta_3 /
#' (3\theta_2^2)} is not positive, Box's scaled chi-square
#' \eqn{(\theta_2/\theta_1) \chi^2(\theta_1^2/\theta_2)} instead.
#' Queries are measured in the training model, against the same limits.
#'
#' @param x A `"korvane"` model.
#' @param which Which charts: `"scores"`, `"distances"` or both (side by
#'   side).
#' @param newdata Optional queries drawn over the training rows, as
#'   `newdata` of [predict.korvane()].
#' @param conf_level Probability of the limits, in (0, 1).
#' @param ... Graphical parameters passed to `plot()` (see
#'   [graphics::par()]), such as `main` or `cex`; they replace the chart's
#'   own. Other names are an error.
#' @return Invisibly, a list with one data frame per chart drawn, named like
#'   `which`, one row per training row and then per query: `set`
#'   (`"training"` or `"query"`), `row` (the number within its set),
#'   `name` (the row name, or `NA`), and for `"scores"` `PC1` and `PC2`;
#'   for `"distances"` `T2`, `Q`, their limits `T2_limit` and `Q_limit`,
#'   and `beyond` (beyond either limit), with the number of components as
#'   attribute `ncomp` and the Q limit's method as `Q_limit_method`. Each
#'   chart's legend goes in the first corner (or side) free of points, as
#'   its attribute `legend` says: the `position`, the `box` it takes (left,
#'   right, bottom, top in the chart's coordinates) and the number of
#'   points it `covered` (0 unless no place was free).
#' @seealso [korvane_local] for the local reliability statistics of
#'   predictions, [plot.korvane_local()] for their charts.
#' @examples
#' d <- simulate_spectra(n = 160, p = 60, seed = 9)
#' fit <- korvane(d$x[1:140, ], d$y[1:140, ], ncomp = 5, n_neighbors = 40)
#' scores <- plot(fit, which = "scores", newdata = d$x[141:160, ])$scores
#' head(scores)
#' distances <- plot(fit, which = "distances")$distances
#' distances[distances$beyond, ]
#' @export
plot.korvane <- function(x, which = c("scores", "distances"), newdata = NULL,
                         conf_level = 0.95, ...) {
  check_dots(dot_names(...), names(formals(plot.korvane)),
             passed = graphical_argument_names())
  which <- check_choice(which, c("scores", "distances"), "which",
                        several_ok = TRUE)
  conf_level <- check_fraction(conf_level, "conf_level", lower_open = TRUE)
  pca <- library_pca(x)
  queries <- if (!is.null(newdata))
    model_predictors(x, query_predictors(x, newdata))
  draw_charts(which, function(chart)
    switch(chart,
           scores = plot_library_scores(x, pca, queries, conf_level, ...),
           distances = plot_library_distances(x, pca, queries, conf_level,
                                              ...)))
}

# The model's global PCA with every component's variance (the Q limit
# needs the remaining ones) and the number of components of the GH score.
library_pca <- function(object) {
  # The charts draw two components and the count the GH score uses.
  ncomp_used <- function(pca)
    if (object$distance$type == "pca") object$distance$ncomp
    else ncomp_for_99(pca)
  pca <- fit_pca(model_predictors(object),
                 function(pca) max(2L, ncomp_used(pca)))
  if (is.null(pca))
    stop_input("the library charts need a principal component model of the ",
               "training predictors: they need at least two rows that vary")
  pca$ncomp <- min(ncomp_used(pca), pca$rank)
  pca$explained <- pca$sdev^2 / pca$total
  pca
}

# Scores of rows on the first `k` components of `pca` (centred, unscaled).
library_scores <- function(pca, rows, k) {
  sweep(rows, 2, pca$center) %*% pca$rotation[, seq_len(k), drop = FALSE]
}

# One row per training row and query: which set, its number there, its name.
library_rows <- function(object, queries) {
  sets <- list(training = object$x, query = queries)
  sets <- sets[!vapply(sets, is.null, logical(1))]
  data.frame(
    set = rep(names(sets), vapply(sets, nrow, integer(1))),
    row = unlist(lapply(sets, function(s) seq_len(nrow(s))), use.names = FALSE),
    name = unlist(lapply(sets, function(s)
      if (is.null(rownames(s))) rep(NA_character_, nrow(s)) else rownames(s)),
      use.names = FALSE),
    stringsAsFactors = FALSE)
}

# F-based Hotelling T-squared limit of `a` components from `n` rows.
t2_limit <- function(a, n, conf_level) {
  if (n - a < 1) return(NA_real_)
  a * (n - 1) / (n - a) * stats::qf(conf_level, a, n - a)
}

# Jackson-Mudholkar limit of Q from the variances of the components left
# out; Box's scaled chi-square where the exponent h0 is not positive.
# The limit carries the method used as attribute "method".
q_limit <- function(residual_variances, conf_level) {
  theta <- vapply(1:3, function(j) sum(residual_variances^j), numeric(1))
  if (!(theta[1] > 0 && theta[2] > 0))
    return(structure(0, method = "none (no variance left)"))
  h0 <- 1 - 2 * theta[1] * theta[3] / (3 * theta[2]^2)
  if (h0 > 0) {
    z <- stats::qnorm(conf_level)
    base <- z * sqrt(2 * theta[2] * h0^2) / theta[1] + 1 +
      theta[2] * h0 * (h0 - 1) / theta[1]^2
    if (base > 0)
      return(structure(theta[1] * base^(1 / h0), method = "Jackson-Mudholkar"))
  }
  structure(theta[2] / theta[1] *
              stats::qchisq(conf_level, theta[1]^2 / theta[2]),
            method = "Box chi-square")
}

plot_library_scores <- function(object, pca, queries, conf_level, ...) {
  if (pca$rank < 2)
    stop_input("the score chart needs two principal components; the ",
               "training predictors have one")
  scores <- library_scores(pca, rbind(model_predictors(object), queries), 2)
  data <- library_rows(object, queries)
  data$PC1 <- scores[, 1]
  data$PC2 <- scores[, 2]
  # The T-squared ellipse of the two components: t1^2 / l1 + t2^2 / l2 = limit.
  limit <- t2_limit(2, nrow(object$x), conf_level)
  angle <- seq(0, 2 * pi, length.out = 200)
  ellipse <- if (is.finite(limit))
    cbind(sqrt(limit) * pca$sdev[1] * cos(angle),
          sqrt(limit) * pca$sdev[2] * sin(angle))
  training <- data$set == "training"
  style <- ifelse(training, "grey35", "#D55E00")
  axis_title <- function(a) sprintf("PC%d (%.1f%%)", a, 100 * pca$explained[a])
  draw(graphics::plot, list(data$PC1, data$PC2),
       list(pch = ifelse(training, 1, 17), col = style,
            xlim = range(data$PC1, ellipse[, 1]),
            ylim = range(data$PC2, ellipse[, 2]),
            xlab = axis_title(1), ylab = axis_title(2),
            main = "Training library in its first two principal components"),
       ...)
  graphics::abline(h = 0, v = 0, col = "grey80")
  if (!is.null(ellipse))
    graphics::lines(ellipse[, 1], ellipse[, 2], lty = 2, col = "grey50")
  legend <- free_legend(data$PC1, data$PC2, bty = "n", cex = 0.85,
                        pch = c(1, if (any(!training)) 17, NA),
                        lty = c(NA, if (any(!training)) NA, 2),
                        col = c("grey35", if (any(!training)) "#D55E00",
                                "grey50"),
                        legend = c("training rows",
                                   if (any(!training)) "queries",
                                   sprintf("T2 limit of 2 components at %s",
                                           format(conf_level))))
  rownames(data) <- NULL
  attr(data, "legend") <- legend
  data
}

plot_library_distances <- function(object, pca, queries, conf_level, ...) {
  a <- pca$ncomp
  n <- nrow(object$x)
  rows <- rbind(model_predictors(object), queries)
  centred <- sweep(rows, 2, pca$center)
  scores <- centred %*% pca$rotation[, seq_len(a), drop = FALSE]
  residual <- centred - scores %*% t(pca$rotation[, seq_len(a), drop = FALSE])
  data <- library_rows(object, queries)
  data$T2 <- rowSums(sweep(scores, 2, pca$sdev[seq_len(a)]^2, "/") * scores)
  data$Q <- rowSums(residual^2)
  data$T2_limit <- t2_limit(a, n, conf_level)
  limit <- q_limit(pca$sdev[-seq_len(a)]^2, conf_level)
  data$Q_limit <- as.vector(limit)
  data$beyond <- data$T2 > data$T2_limit | data$Q > data$Q_limit
  data$beyond[is.na(data$beyond)] <- FALSE
  training <- data$set == "training"
  colour <- ifelse(data$beyond, "firebrick", ifelse(training, "grey35",
                                                     "#D55E00"))
  draw(graphics::plot, list(data$T2, data$Q),
       list(pch = ifelse(training, 1, 17), col = colour,
            xlim = c(0, max(data$T2, data$T2_limit, na.rm = TRUE) * 1.05),
            ylim = c(0, max(data$Q, data$Q_limit, na.rm = TRUE) * 1.05),
            xlab = sprintf("Hotelling T2 (%s)", count_text(a, "component")),
            ylab = "Q (SPE)",
            main = sprintf("Distances in the global PCA, limits at %s",
                           format(conf_level))),
       ...)
  graphics::abline(v = data$T2_limit[1], h = data$Q_limit[1], lty = 2,
                   col = "firebrick")
  graphics::mtext(paste("T2 limit: F-based; Q limit:", attr(limit, "method")),
                  side = 3, line = 0.3, cex = 0.85)
  queries <- any(!training)
  beyond <- any(data$beyond)
  legend <- free_legend(
    data$T2, data$Q, bty = "n", cex = 0.85,
    legend = c("training rows", if (queries) "queries",
               if (beyond) "beyond a limit", "limits"),
    pch = c(1, if (queries) 17, if (beyond) 1, NA),
    lty = c(NA, if (queries) NA, if (beyond) NA, 2),
    col = c("grey35", if (queries) "#D55E00", if (beyond) "firebrick",
            "firebrick"))
  labels <- ifelse(is.na(data$name), paste0(ifelse(training, "", "q"),
                                            data$row), data$name)
  if (any(data$beyond)) {
    placed <- place_labels(data$T2[data$beyond], data$Q[data$beyond],
                           labels[data$beyond], cex = 0.7)
    shown <- !is.na(placed$x)
    graphics::text(placed$x[shown], placed$y[shown],
                   labels[data$beyond][shown], cex = 0.7, col = "firebrick")
  }
  rownames(data) <- NULL
  attr(data, "ncomp") <- a
  attr(data, "Q_limit_method") <- attr(limit, "method")
  attr(data, "legend") <- legend
  data
}
