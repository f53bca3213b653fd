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
#' tuned <- korvane_tune(y ~ spectra, data = train)  # settings by cross-validation
#' tuned; plot(tuned, which = "heatmap")             # what the grid showed
#' predict(tuned, test, interval = "prediction")     # predictions with intervals
#' local <- predict(tuned, test, type = "local")     # ... with their diagnostics
#' summary(local); plot(local)                       # which queries to check
#' plot(korvane_accuracy(predict(tuned, test), test$y),
#'      which = "observed")                          # against known responses
#' saveRDS(tuned$model, "model.rds")                 # a model is a plain R object
#' ```
#' Preprocess spectra before (or inside the formula, as in \pkg{pls}); run
#' long predictions and tuning in parallel with any [future::plan()]. The
#' vignette walks through all of it on real spectra:
#' `vignette("getting-started", package = "korvane")`.
#'
#' @section Functions and methods:
#' | Function or method | What it does |
#' |---|---|
#' | [korvane()] | sets up a local PLS model (matrix or formula interface) |
#' | [korvane_tune()] | chooses components, neighbours and kernel width by cross-validation |
#' | [korvane_calibrate()] | calibrates a model's prediction intervals and outlier flags |
#' | [korvane_accuracy()] | RMSEP and R2 of predictions against known responses |
#' | [simulate_spectra()] | NIR-like spectra with responses that bend across the data |
#' | [predict.korvane()] | predictions for every count, with intervals or local diagnostics |
#' | [coef.korvane()] | each query's local regression coefficients |
#' | [print.korvane()], [summary.korvane()] | a model's settings, distance space and training responses |
#' | [print.korvane_local()], [summary.korvane_local()] | local predictions with their flags; counts of flagged queries |
#' | [plot.korvane_local()] | reliability chart, variable importance, training rows' weights |
#' | [coef.korvane_local()] | the coefficients held by local predictions |
#' | [print.korvane_accuracy()] | RMSEP and R2 per response and count |
#' | [plot.korvane_accuracy()] | RMSEP per count, observed against predicted, residuals |
#' | [print.korvane_tune()] | the grid's best count and error per point, and the choice |
#' | [plot.korvane_tune()] | RMSECV curves, heat map over neighbours and kernel width |
#' | [predict.korvane_tune()], [coef.korvane_tune()], [summary.korvane_tune()] | those of the tuned model |
#' | [korvane_local] | what `predict(type = "local")` returns |
#'
#' @section Native routines:
#' The package's C++ library registers three routines for `.Call`, reached
#' through the namespace objects `_korvane_korvane_predict_cpp` (all
#' queries of a block fitted together), `_korvane_korvane_general_cpp`
#' (sparse and robust options) and `_korvane_korvane_local_cpp` (with
#' coefficients, variable importance and reliability statistics); the R
#' functions above prepare their arguments.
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
"_PACKAGE"
