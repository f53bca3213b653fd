#' Just-in-time local PLS regression model
#'
#' Sets up a similarity-weighted local PLS model. Nothing is fitted here:
#' the object stores the training data, the space in which distances are
#' measured and the settings, and every query gets a PLS model of its own,
#' fitted on its nearest training rows, when it is predicted with
#' [predict.korvane()].
#'
#' Each query's `n_neighbors` nearest training rows (in the distance space)
#' receive the weight `exp(-(d - d_min) / (kernel_width * s))`, where `d` is
#' the distance to the query, `d_min` the smallest such distance and `s`
#' the standard deviation of the neighbours' distances (1.4826 times their
#' median absolute deviation with a robust method). Training rows at
#' exactly the same distance are taken in row order, so among equal
#' training rows the first ones are chosen, whatever other queries are
#' predicted in the same call. A PLS model with up to
#' `ncomp` components is fitted to those rows with those weights; a query's
#' model never has more components than its rows of positive weight minus
#' one, nor more than there are predictors, and counts above its limit
#' repeat its last prediction.
#'
#' @param x Training predictors: a numeric matrix (or data frame of numeric
#'   columns) with one row per sample, for example spectra. Its column
#'   names, if it has any, must be unique and non-empty: queries are matched
#'   to them by name in [predict.korvane()]. For the formula
#'   method, a formula such as `y ~ spectra` whose right-hand side may name
#'   a matrix column of `data`, as in the \pkg{pls} package.
#' @param y Training responses: a numeric vector or a matrix with one column
#'   per response (logical responses are refused, as factors are: TRUE and
#'   FALSE are classes, not quantities).
#' @param ncomp Largest number of PLS components (clamped to the number of
#'   training rows minus one and to the number of predictors; a count given
#'   that is clamped warns once, with class `"korvane_ncomp_clamped"`).
#' @param n_neighbors Number of nearest training rows that receive weight
#'   (clamped to the number of training rows), at least 2: a local model
#'   of one row has no component to fit.
#' @param kernel_width Width of the similarity kernel in units of the
#'   neighbours' distance spread; `Inf` weights all neighbours equally.
#' @param sparsity Soft-threshold fraction of the PLS weight vectors in
#'   \[0, 1): 0 fits dense PLS; larger values zero the predictors whose
#'   weight is below this fraction of the largest.
#' @param robust Robust reweighting of outlying training rows: `"none"`,
#'   `"fair"` or `"hampel"`. To choose among them by cross-validation, tune
#'   with `korvane_tune(..., criterion = "robust")`: the ordinary RMSECV of
#'   contaminated responses favours the plain fit.
#' @param fair_constant Constant of the Fair weight function (positive).
#' @param hampel_probs Three ascending probabilities inside (0.5, 1) that
#'   set the Hampel cut-offs as standard normal quantiles.
#' @param max_iter Largest number of fits per robust model.
#' @param center With a robust method, locate responses and residuals by
#'   their weighted `"median"` (the default) or weighted `"mean"`. The
#'   median is the default because it is what makes a robust fit robust to
#'   outlying responses: with the mean, the local model keeps the plain
#'   response centre and only the predictors' leverage is downweighted.
#'   Without a robust method the centre is always the weighted mean and
#'   this setting is ignored.
#' @param tol Relative tolerance in \[0, 1) below which component extraction
#'   stops.
#' @param distance Where distances are measured: `"pca"` (scores of a PCA
#'   of the training predictors), `"raw"` (the predictors themselves),
#'   `"pls"` (unit-variance scores of a global PLS model of the responses on
#'   the predictors, both centred; queries are projected with the training
#'   model), `"correlation"` (1 - the Pearson correlation between rows),
#'   `"cosine"` (1 - the cosine similarity between rows) or a numeric
#'   matrix of coordinates with one row per training row (queries then need
#'   `newdist` in [predict.korvane()]). The native routines measure
#'   Euclidean distances, so for `"correlation"` each row is centred on its
#'   own mean and scaled to unit length (for `"cosine"` only scaled): the
#'   squared Euclidean distance between such rows is 2 (1 - r), with r the
#'   correlation (or cosine), a monotone transform, so the neighbours are
#'   those of 1 - r, while distances, and with them the kernel's spread and
#'   `nearest_distance`, are `sqrt(2 (1 - r))`. A row without variation
#'   (correlation) or of zeros (cosine) has no such distance and is an
#'   error, for training rows and queries alike.
#' @param pca_ncomp Number of principal components of the distance space
#'   (capped at the rank of the centred training predictors); `NULL` takes
#'   the fewest components that explain 99% of the training predictors'
#'   variance, and `"nn"` the number, from 1 to 40 (or the rank), whose
#'   score space (scaled as `pca_scale` says) puts every training row
#'   nearest to a row with a similar response: for each count, each
#'   training row's nearest other row is found, and the count with the
#'   smallest mean absolute difference between their responses (each
#'   response divided by its standard deviation; means over rows and
#'   responses) wins, ties going to fewer components.
#' @param pca_scale Scale the principal component scores to unit variance
#'   (Mahalanobis distance in score space). `pca_ncomp` and `pca_scale` are
#'   checked whatever `distance` is.
#' @param scale Divide every predictor by its training standard deviation,
#'   as `scale = TRUE` does in [pls::plsr()]: the distance space and the
#'   local models both see the scaled predictors, and queries are divided
#'   by the same training values (stored as `scaling`). A predictor that is
#'   constant over the training rows keeps the divisor 1, so it stays as
#'   it is (and, being constant, does not change the local models). User
#'   coordinates (`distance` as a matrix) are used as given. Coefficients
#'   reported by [coef.korvane()] and `type = "local"` are converted back:
#'   they apply to the unscaled predictors.
#' @param pls_ncomp Number of components of the `"pls"` distance space
#'   (capped at the number of predictors, the training rows minus two and
#'   where the predictors' covariance with the responses runs out); `NULL`
#'   or `"nn"` choose it by the nearest-neighbour agreement rule of
#'   `pca_ncomp = "nn"` among 1 to 40 components.
#' @param ncomp_average `NULL` (the default) for predictions with a given
#'   number of components, or `c(a_min, a_max)` (whole numbers,
#'   `1 <= a_min <= a_max <= ncomp`) to predict every query by the weighted
#'   mean of its local predictions with `a_min` to `a_max` components. The
#'   count `a` gets a weight proportional to `1 / (r_a * b_a)`, normalised
#'   to sum 1 over the counts, per query and response: `r_a` is the
#'   weighted root mean square of the local training rows' response
#'   residuals with `a` components (weighted by the local fit's weights,
#'   robust weights included) and `b_a` the Euclidean norm of the local
#'   regression coefficients with `a` components, on the predictor scale.
#'   Counts whose product is zero (a perfect local fit, or a model without
#'   components) share all the weight equally. When `ncomp` is clamped (to
#'   the training rows minus one, or the predictors), `a_max` is clamped
#'   with it (and `a_min` to `a_max`). See [predict.korvane()] for what the
#'   averaged predictions look like.
#' @param average_weights How `ncomp_average` weighs the counts:
#'   `"training"` (the default) as described there, with `r_a` the local
#'   training rows' response residual size; `"query"` with `r_a` the root
#'   mean square of the query's own centred predictors left unexplained by
#'   the local model's first `a` components, so that each query's weights
#'   follow how well its own spectrum is described (the weights of
#'   Shenk, Westerhaus and Berzaghi's LOCAL method). Ignored without
#'   `ncomp_average`.
#' @param pls_method How each local model chooses its weight vectors:
#'   `"pls"` (the default), ordinary PLS, from the similarity-weighted
#'   covariances of the deflated predictors with the deflated responses;
#'   `"mpls"`, modified PLS (Shenk and Westerhaus, 1991), from their
#'   weighted correlations, so that every predictor has the same say in a
#'   direction whatever its spread. Scores, loadings, predictions,
#'   coefficients, diagnostics and averaging follow as for ordinary PLS.
#'   Modified PLS tends to help on raw (not derivative-preprocessed)
#'   spectra, where a few high-absorbance regions dominate the covariances.
#'   It differs from `scale = TRUE`, which scales the predictors once,
#'   globally: modified PLS rescales the local, deflated predictors at
#'   every component.
#' @param data A data frame holding the variables of `formula`.
#' @param subset An optional vector selecting rows of `data`.
#' @param ... Settings passed on to the default method; names that are no
#'   argument of `korvane()` are an error that suggests the argument meant.
#' @return An object of class `"korvane"`: a list with the training data,
#'   the `settings` (`n_neighbors` the count used, `n_neighbors_requested`
#'   the count asked for), the distance space, the `call` (under the name
#'   `korvane`, so that [update()] can evaluate it again), and the `version`
#'   of korvane that made it with the `format` of its contents, by which a
#'   later version reads a saved model and an earlier one says why it
#'   cannot. Models saved before versions were recorded (korvane 0.1.0)
#'   are read as format 0.
#' @seealso [update.korvane()] to remake a model with other settings,
#'   [fitted.korvane()] for the cross-validated predictions of a calibrated
#'   one.
#' @seealso [predict.korvane()], [korvane_accuracy()], [korvane_tune()]
#' @examples
#' d <- simulate_spectra(n = 250, p = 80, seed = 3)
#' train <- 1:200
#' fit <- korvane(d$x[train, ], d$y[train, ], ncomp = 6, n_neighbors = 60)
#' fit
#' pred <- predict(fit, d$x[-train, ])
#' dim(pred)   # queries x responses x component counts
#' korvane_accuracy(pred, d$y[-train, ])
#'
#' # Formula interface with a matrix column, as in the pls package
#' train_data <- data.frame(y = d$y[train, ], spectra = I(d$x[train, ]))
#' fit2 <- korvane(y ~ spectra, data = train_data, ncomp = 6, n_neighbors = 60)
#' all.equal(predict(fit2, data.frame(spectra = I(d$x[-train, ]))), pred,
#'           check.attributes = FALSE)
#'
#' # Scaled predictors, distances in global PLS scores, and the GH score
#' fit3 <- korvane(d$x[train, ], d$y[train, ], ncomp = 6, n_neighbors = 60,
#'                 distance = "pls", scale = TRUE)
#' fit3
#' local <- predict(fit3, d$x[-train, ], type = "local")
#' summary(local$reliability$GH)
#' # Correlation between spectra, principal components chosen by the
#' # nearest-neighbour agreement rule
#' korvane(d$x[train, ], d$y[train, ], distance = "correlation")
#' korvane(d$x[train, ], d$y[train, ], pca_ncomp = "nn")$distance$ncomp
#' @export
korvane <- function(x, ...) UseMethod("korvane")

#' @rdname korvane
#' @export
korvane.default <- function(x, y, ncomp = 10, n_neighbors = 100,
                            kernel_width = 1, sparsity = 0,
                            robust = c("none", "fair", "hampel"),
                            fair_constant = 1.345,
                            hampel_probs = c(0.95, 0.975, 0.999),
                            max_iter = 30, center = c("median", "mean"),
                            tol = 1e-10,
                            distance = c("pca", "raw", "pls", "correlation",
                                         "cosine"),
                            pca_ncomp = NULL, pca_scale = TRUE,
                            ncomp_average = NULL, scale = FALSE,
                            pls_ncomp = NULL,
                            pls_method = c("pls", "mpls"),
                            average_weights = c("training", "query"), ...) {
  check_dots(dot_names(...), names(formals(korvane.default)))
  check_required(missing(x), "x", "the training predictors, or a formula")
  check_required(missing(y), "y", "the training responses")
  arguments <- mget(model_argument_names(), environment())
  model <- korvane_model(x, y, arguments, ncomp_given = !missing(ncomp))
  model$call <- generic_call(match.call(), "korvane")
  model
}

# korvane()'s arguments other than the data.
model_argument_names <- function()
  setdiff(names(formals(korvane.default)), c("x", "y", "..."))

# korvane()'s arguments: those given, korvane()'s defaults for the others.
model_arguments <- function(given) {
  defaults <- formals(korvane.default)
  absent <- setdiff(model_argument_names(), names(given))
  c(given, lapply(stats::setNames(nm = absent),
                  function(name) eval(defaults[[name]])))
}

# The model that korvane() makes, from its arguments as a list (every one of
# model_argument_names()). korvane_tune() makes its models on all rows here,
# with the `store` of its call (see space_store()), so that they share the
# spaces fitted to its library; the call is left for the caller to set.
korvane_model <- function(x, y, arguments, ncomp_given = TRUE, store = NULL) {
  a <- arguments
  training <- training_data(x, y)
  x <- training$x
  y <- training$y

  settings <- make_settings(a$ncomp, a$n_neighbors, a$kernel_width,
                            a$sparsity, a$robust, a$fair_constant,
                            a$hampel_probs, a$max_iter, a$center, a$tol,
                            n = nrow(x), p = ncol(x),
                            ncomp_average = a$ncomp_average,
                            pls_method = a$pls_method,
                            average_weights = a$average_weights)
  check_local_rows(settings)
  # The default asks for more components than small data allow; only a
  # count the caller chose is worth a word.
  if (ncomp_given && settings$ncomp < a$ncomp)
    warn_ncomp_clamped(a$ncomp, settings$ncomp, rows = nrow(x), p = ncol(x),
                       what = "training rows")
  check_flag(a$scale, "scale")
  check_flag(a$pca_scale, "pca_scale")
  distance <- a$distance
  pca_ncomp <- a$pca_ncomp
  pls_ncomp <- a$pls_ncomp
  if (is.character(distance) && length(distance) > 1) distance <- distance[1]
  if (!is.matrix(distance) && !is.data.frame(distance)) {
    pca_ncomp <- check_space_ncomp(pca_ncomp, "pca_ncomp")
    pls_ncomp <- check_space_ncomp(pls_ncomp, "pls_ncomp")
  }
  parts <- model_space(x, y, a$scale, distance, pca_ncomp, a$pca_scale,
                       pls_ncomp, store)

  stamp_saved(structure(list(x = x, y = y, settings = settings,
                             distance = parts$space, scaling = parts$scaling,
                             global_pca = parts$global_pca, call = NULL,
                             terms = NULL,
                             x_model = if (a$scale) parts$x_model),
                        class = "korvane"))
}

#' @rdname korvane
#' @param formula A model formula `response ~ predictors`.
#' @param na.action What to do with rows of `data` that have a missing
#'   value (`NA` or `NaN`) in the response or a predictor, as in
#'   [stats::lm()]: [stats::na.omit()] (the default, through
#'   `getOption("na.action")`) or [stats::na.exclude()] drop them, and the
#'   model stores what was dropped as `na.action` (its print-out says how
#'   many rows); [stats::na.fail()] makes them an error. The matrix
#'   interface refuses missing values.
#' @export
korvane.formula <- function(formula, data, subset, na.action, ...) {
  check_dots(dot_names(...), names(formals(korvane.formula)),
             passed = setdiff(names(formals(korvane.default)),
                              c("x", "y", "...")))
  model_data <- formula_data(match.call(), formula, parent.frame())
  fit <- korvane.default(model_data$x, model_data$y, ...)
  fit$call <- generic_call(match.call(), "korvane")
  formula_model(fit, model_data)
}

# A method's call under its generic's name: the methods are not exported,
# so update() and anyone re-evaluating the call must find the generic.
generic_call <- function(call, generic) {
  call[[1L]] <- as.name(generic)
  call
}

# One warning for a component count the data cannot support, from the
# function the caller called (the models that tuning and calibration make
# on their folds never ask for more than their rows allow).
warn_ncomp_clamped <- function(requested, used, rows, p, what) {
  limits <- c(if (used == rows - 1L) sprintf("the %d %s minus one", rows, what),
              if (used == p) sprintf("the %s", count_text(p, "predictor")))
  warn_korvane("korvane_ncomp_clamped",
               "`ncomp` = ", format(requested), " is more than the data ",
               "support: clamped to ", used,
               if (length(limits))
                 paste0(" (", paste(limits, collapse = " and "), ")"))
}

#' @rdname summary.korvane
#' @param x A `"korvane"` model (`print()`) or its summary.
#' @export
print.korvane <- function(x, ...) {
  s <- x$settings
  cat("Just-in-time local PLS model (korvane)\n")
  cat(sprintf("  %s, %s, %s\n", count_text(nrow(x$x), "training row"),
              count_text(ncol(x$x), "predictor"),
              count_text(ncol(x$y), "response")))
  cat(sprintf("  up to %s, %s%s, kernel width %s\n",
              count_text(s$ncomp, "component"),
              count_text(s$n_neighbors, "neighbour"),
              requested_text(s), format(s$kernel_width)))
  if (model_pls_method(s) == "mpls") cat("  modified PLS (correlation directions)\n")
  if (s$sparsity > 0) cat(sprintf("  sparse PLS, threshold %s\n", format(s$sparsity)))
  if (!is.null(s$ncomp_average))
    cat(sprintf("  predictions averaged over %d to %d components%s\n",
                s$ncomp_average[1], s$ncomp_average[2],
                if (model_average_weights(s) == "query")
                  " (query residual weights)" else ""))
  if (s$robust != "none")
    cat(sprintf("  robust reweighting: %s, %s centring\n", s$robust, s$center))
  cat("  distances: ", describe_distance_space(x$distance), "\n", sep = "")
  if (!is.null(x$scaling))
    cat("  predictors scaled by their training standard deviations\n")
  if (!is.null(x$calibration))
    cat(paste0("  ", c(describe_calibration(x$calibration),
                       threshold_decision_notes(x$calibration)), "\n"),
        sep = "")
  if (length(x$na.action) > 0)
    cat("  ", stats::naprint(x$na.action), "\n", sep = "")
  invisible(x)
}

# " (200 requested)" where clamping to the training rows changed the
# neighbour count; nothing for models saved before the request was kept.
requested_text <- function(settings) {
  requested <- settings$n_neighbors_requested
  if (is.null(requested) || requested == settings$n_neighbors) ""
  else sprintf(" (requested %s)", format(requested))
}

#' Print and summarise a korvane model
#'
#' `print()` shows a model in a few lines: its training data, settings,
#' distance space and calibration. `summary()` adds the call, every
#' setting and the training responses' mean, standard deviation and range,
#' and for a calibrated model (see [korvane_calibrate()], and every model
#' that [korvane_tune()] returns) the cross-validated error of its own
#' number of components: per response the RMSECV, R2, bias (mean of
#' predicted minus observed, as in [korvane_accuracy()]) and SEP of the
#' training rows' cross-validated predictions ([fitted.korvane()]).
#' Both say when the calibrated outlier flags decide T2 (or SPE) on a
#' threshold on the statistic itself, because most of the calibration's
#' held-out rows had too few effective neighbours for a native limit.
#'
#' @param object A `"korvane"` model.
#' @param digits Significant digits of the printed numbers.
#' @param ... For `summary()`, nothing: any argument is an error. For the
#'   print methods, ignored.
#' @return `summary()`: an object of class `"summary.korvane"` with the
#'   settings, the distance space, for a calibrated model a description of
#'   its calibration (`calibration`: lines that also say when T2 or SPE is
#'   decided on the calibrated threshold on the statistic itself because
#'   most held-out rows had no native limit), per-response summaries of
#'   the training responses and, for a calibrated model,
#'   `cross_validation`: a matrix responses x (`RMSECV`, `R2`, `Bias`,
#'   `SEP`) whose attributes name the `count` and the number of `folds`.
#'   The print methods return their argument,
#'   invisibly.
#' @examples
#' d <- simulate_spectra(n = 120, p = 50)
#' fit <- korvane(d$x, d$y, ncomp = 5, n_neighbors = 40)
#' fit
#' summary(fit)
#' @export
summary.korvane <- function(object, ...) {
  check_dots(dot_names(...), names(formals(summary.korvane)))
  responses <- t(apply(object$y, 2, function(v)
    c(mean = mean(v), sd = if (length(v) > 1) stats::sd(v) else NA_real_,
      min = min(v), max = max(v))))
  structure(list(call = object$call, settings = object$settings,
                 n = nrow(object$x), p = ncol(object$x),
                 distance = describe_distance_space(object$distance),
                 scaled = !is.null(object$scaling),
                 calibration = if (!is.null(object$calibration))
                   c(describe_calibration(object$calibration),
                     threshold_decision_notes(object$calibration)),
                 responses = responses, na.action = object$na.action,
                 cross_validation = model_cv_statistics(object)),
            class = "summary.korvane")
}

#' @rdname summary.korvane
#' @export
print.summary.korvane <- function(x, digits = 4, ...) {
  digits <- check_count(digits, "digits")
  s <- x$settings
  cat("Call:\n"); print(x$call)
  cat(sprintf("\nTraining data: %s, %s\n", count_text(x$n, "row"),
              count_text(x$p, "predictor")))
  if (length(x$na.action) > 0)
    cat("(", stats::naprint(x$na.action), ")\n", sep = "")
  cat("Distance space:", x$distance, "\n")
  if (isTRUE(x$scaled))
    cat("Predictors scaled by their training standard deviations\n")
  cat("\nSettings:\n")
  shown <- c(ncomp = s$ncomp,
             n_neighbors = paste0(s$n_neighbors, requested_text(s)),
             kernel_width = format(s$kernel_width),
             sparsity = format(s$sparsity), robust = s$robust)
  if (s$robust != "none") {
    shown <- c(shown, center = s$center, max_iter = s$max_iter,
               if (s$robust == "fair") c(fair_constant = format(s$fair_constant))
               else c(hampel_probs = paste(format(s$hampel_probs), collapse = ", ")))
  }
  shown <- c(shown, tol = format(s$tol), pls_method = model_pls_method(s))
  if (!is.null(s$ncomp_average))
    shown <- c(shown, ncomp_average = paste(s$ncomp_average, collapse = "-"),
               average_weights = model_average_weights(s))
  print(noquote(shown))
  if (length(x$calibration))
    cat("\nCalibration:\n", paste0("  ", x$calibration, "\n"), sep = "")
  cat("\nTraining responses:\n")
  print(format_table(x$responses, digits, by = 1), quote = FALSE, right = TRUE)
  print_cv_statistics(x$cross_validation, digits)
  invisible(x)
}
