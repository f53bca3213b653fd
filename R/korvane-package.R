#' korvane: just-in-time similarity-weighted local PLS regression
#'
#' korvane predicts the responses of new samples (spectra, sensor readings)
#' from a library of training samples with a partial least squares model of
#' its own for every query, fitted on the query's nearest training rows with
#' exponential similarity weights. Every prediction can come with an
#' interval and with diagnostics that say how far to trust it.
#'
#' @section Workflow:
#' ```
#' tuned <- korvane_tune(y ~ spectra, data = train)  # settings by CV
#' tuned; plot(tuned, which = "heatmap")             # what the grid showed
#' predict(tuned, test, interval = "prediction")     # with intervals
#' local <- predict(tuned, test, type = "local")     # with diagnostics
#' summary(local); plot(local)                       # queries to check
#' acc <- korvane_accuracy(predict(tuned, test), test$y)
#' plot(acc, which = "observed")                     # against the truth
#' saveRDS(tuned$model, "model.rds")                 # a plain R object
#' ```
#' Preprocess spectra before, or inside the formula as in \pkg{pls}; run
#' long predictions and tuning in parallel with any [future::plan()]. The
#' vignette walks through all of it on real spectra:
#' `vignette("getting-started", package = "korvane")`.
#'
#' @section Functions and methods:
#' | Function or method | What it does |
#' |---|---|
#' | [korvane()] | set up a local PLS model (x, y or formula) |
#' | [korvane_tune()] | choose its settings by cross-validation |
#' | [korvane_calibrate()] | calibrate its intervals and outlier flags |
#' | [korvane_accuracy()] | RMSEP, R2, bias, SEP, slope, RPD against known responses |
#' | [simulate_spectra()] | NIR-like spectra, response with a bend |
#' | [predict.korvane()] | predictions, intervals, local diagnostics |
#' | [coef.korvane()] | each query's local coefficients |
#' | [print.korvane()] | a model in a few lines |
#' | [summary.korvane()] | its settings and training responses |
#' | [plot.korvane()] | the library in its global PCA: scores, T2 and Q |
#' | [neighbors()] | each query's nearest training rows and weights |
#' | [print.korvane_local()] | local predictions with their flags |
#' | [summary.korvane_local()] | flag counts, neighbours, components, VIP |
#' | [plot.korvane_local()] | reliability, VIP, weight and neighbour charts |
#' | [coef.korvane_local()] | the coefficients they hold |
#' | [print.korvane_accuracy()] | RMSEP and R2 per response and count |
#' | [plot.korvane_accuracy()] | RMSEP, observed and residual charts |
#' | [print.korvane_tune()] | the grid's results and the choice |
#' | [plot.korvane_tune()] | RMSECV curves, heat map, CV predictions |
#' | [fitted.korvane()] | cross-validated fitted values and residuals |
#' | [update.korvane()] | a model or tuning made again with changes |
#' | [predict.korvane_tune()] | predictions of the tuned model |
#' | [coef.korvane_tune()] | its coefficients |
#' | [summary.korvane_tune()] | its summary |
#' | [predict.korvane_stack()] | predictions of stacked grid points |
#' | [print.korvane_stack()] | a stack's members and weights |
#' | [korvane_local] | what `predict(type = "local")` returns |
#'
#' @section Native routines:
#' The package's C++ library registers three routines for `.Call`, reached
#' through the namespace objects `_korvane_korvane_predict_cpp` (all
#' queries of a block fitted together), `_korvane_korvane_general_cpp`
#' (sparse and robust options) and `_korvane_korvane_local_cpp` (with
#' coefficients, variable importance and reliability statistics); the R
#' functions above prepare their arguments. A helper beside them,
#' `_korvane_korvane_neighbors_cpp`, lists each query's nearest training
#' rows and similarity weights as the routines choose them, for
#' [neighbors()].
#'
#' @examples
#' d <- simulate_spectra(n = 230, p = 60, seed = 7)
#' train <- 1:200
#' tuned <- korvane_tune(d$x[train, ], d$y[train, ], ncomp = 6,
#'                       n_neighbors = c(40, 80), kernel_width = c(1, Inf),
#'                       folds = 4)
#' tuned
#' predict(tuned, d$x[-train, ][1:3, ], interval = "prediction")
#' local <- predict(tuned, d$x[-train, ], type = "local")
#' summary(local)
#' korvane_accuracy(predict(tuned, d$x[-train, ]), d$y[-train, ])
#' @aliases korvane-package
#' @useDynLib korvane, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats coef fitted getCall nobs predict residuals update
"_PACKAGE"
