# Case plan of the user-facing fuzzer (run.R --target=api): every case is
# one call of a user-facing function (korvane() through both interfaces,
# predict() of both types with and without intervals, korvane_calibrate(),
# korvane_tune(), coef(), summary(), print(), the plot methods and
# korvane_accuracy()) on small random data, after the set-up steps that make
# the object it needs (a model, a calibrated model, local predictions, a
# tuning, an accuracy). The plan starts with a systematic sweep (every
# argument of every call given each wrong R type, each of its absurd values
# and, for data, each wrong shape, missing or infinite value and column
# kind; misspelt and surplus arguments) and fills up with random
# combinations of one to three such mutations on random data sizes.
#
# A case is list(routine, category, label, setup, call, check, method,
# bad): `setup` and `call` are call specs list(fun, args) whose argument
# values are the values themselves, or symbols naming the results of
# earlier set-up steps (`model`, `local`, ...); `check` names the shape
# test of the result (api-checks.R); `method` is the function that
# receives the call, for matching its arguments; `bad` says a mutation
# made the input certainly invalid, so that a value is worth a look.

int_max <- .Machine$integer.max

api_wrong_types <- c("character", "list", "NULL", "function", "factor",
                     "complex", "environment", "logical_na")

# Absurd values of the settings, by argument name (the same name means the
# same thing in every function). Some are valid somewhere (a vector of
# counts in predict(), NULL for an optional argument); the shape check of
# the result decides.
absurd_values <- list(
  ncomp = list(0, -1, 2.5, 1e9, int_max + 1, Inf, NA, NaN, c(1, 2),
               numeric(0), "3", TRUE, c(2, NA)),
  n_neighbors = list(1, 0, -5, 2.5, 1e9, Inf, NA, c(1, 1), numeric(0),
                     c(3, -1)),
  kernel_width = list(0, -1, Inf, NaN, NA, -Inf, 1e-300, 1e300, c(1, 0),
                      numeric(0)),
  sparsity = list(-0.1, 1, 1.5, NaN, NA, Inf, 0.999999, c(0, 1)),
  tol = list(-1, 1, NaN, Inf, 0, 0.999999, c(0, 1e-6)),
  robust = list("huber", NA, character(0), c("fair", "none"), "",
                c("none", "none"), "Fair"),
  fair_constant = list(0, -1, Inf, NaN, 1e-300, 1e300, c(1, 2)),
  hampel_probs = list(c(0.9, 0.8, 0.95), c(0.5, 0.6, 0.7), c(0.6, 0.7, 1),
                      c(0.6, 0.7), c(NA, 0.8, 0.9), numeric(0),
                      c(0.6, 0.6, 0.9)),
  max_iter = list(0, -1, 1e9, NA, 2.5, Inf),
  center = list("mode", NA, "", character(0), c("median", "mean")),
  distance = list("cosine", NA, "", character(0), c("raw", "pca")),
  pca_ncomp = list(0, -1, 1e6, NA, 2.5, Inf),
  pca_scale = list(NA, 1, c(TRUE, FALSE)),
  conf_level = list(0, 1, -1, 2, NaN, NA, 1 - 1e-12, 1e-12, c(0.9, 0.95)),
  level = list(0, 1, -1, 2, NaN, NA, 1 - 1e-12, 1e-12, c(0.9, 0.95)),
  chunk_size = list(0, 1, 1e9, NA, 2.5, -3, Inf),
  progress = list(NA, 1, c(TRUE, FALSE)),
  threads = list(0, -1, NA, 2.5, Inf, c(1, 2), "2"),
  calibrate = list(NA, 1, c(TRUE, FALSE)),
  type = list("foo", NA, 1, character(0), c("local", "response"), "",
              "Local"),
  interval = list("foo", NA, 1, character(0), c("prediction", "none"), "",
                  "confidence"),
  which = list("foo", NA, 1, character(0), c("vip", "vip"), "",
               c("vip", "nonsense")),
  folds = list(1, 0, -2, 1e6, 2.5, NA, Inf, c(2, 3)),
  seed = list(NA, 1.5, -1, 1e12, Inf, c(1, 2), numeric(0)),
  difficulty_neighbors = list(0, 1, 1e9, NA, 2.5, -1, Inf),
  subset = list(0, -1, 1e4, NA, c(TRUE, FALSE), numeric(0), "a", -(1:1000)),
  na.action = list("no_such", 1, "na.fail", "na.exclude", NA, TRUE))

nonfinite_values <- c(NaN, NA, Inf, -Inf)

# ---- data ---------------------------------------------------------------

api_dims <- function(small = FALSE) {
  n <- if (small) sample(c(1, 2, 3, 5, 8, 15, 30, 45, 60), 1,
                         prob = c(1, 1, 1, 2, 3, 4, 5, 3, 2))
       else sample(c(10, 15, 24, 30, 45, 60), 1, prob = c(2, 3, 4, 4, 2, 1))
  list(n = n,
       p = sample(c(1, 2, 3, 5, 8, 12), 1, prob = c(1, 2, 2, 4, 3, 2)),
       q = sample(1:3, 1, prob = c(6, 3, 1)),
       m = sample(c(0, 1, 2, 5, 9), 1, prob = c(1, 3, 2, 4, 2)))
}

# Regression data of the given sizes, with named or unnamed columns and
# now and then duplicated rows, a constant column or integer values.
api_data <- function(d, styles = c("plain", "duplicated", "constant",
                                   "integer")) {
  mat <- function(rows, cols) matrix(rnorm(rows * cols), rows, cols)
  x <- mat(d$n, d$p)
  y <- x %*% mat(d$p, d$q) + 0.3 * mat(d$n, d$q)
  xq <- mat(d$m, d$p)
  style <- sample(styles, 1)
  if (style == "duplicated" && d$n > 3) {
    copies <- sample(d$n, max(1, d$n %/% 4))
    x[copies, ] <- x[1, ]
    y[copies, ] <- y[1, ]
  }
  if (style == "constant" && d$p > 1) x[, sample(d$p, 1)] <- 2
  if (style == "ties_all" && d$n > 1) x[] <- rep(x[1, ], each = d$n)
  if (style == "integer") { x <- round(3 * x); y <- round(3 * y) }
  named <- runif(1) < 0.6
  if (named) {
    colnames(x) <- colnames(xq) <- paste0("w", 1000 + 2 * seq_len(d$p))
  }
  colnames(y) <- if (d$q == 1) "octane" else paste0("octane", seq_len(d$q))
  yv <- if (d$q == 1 && runif(1) < 0.5) y[, 1] else y
  list(x = x, y = yv, ymat = y, xq = xq, named = named, style = style, d = d)
}

# Settings of a model, valid and varied; mostly the fast dense engine.
model_settings <- function(d, distance = TRUE) {
  s <- list()
  s$ncomp <- sample(1:5, 1)
  s$n_neighbors <- sample(c(d$n, max(2, ceiling(d$n / 2)), 5), 1)
  if (runif(1) < 0.5) s$kernel_width <- sample(c(0.5, 1, 2, Inf), 1)
  if (runif(1) < 0.2) s$sparsity <- 0.3
  if (runif(1) < 0.2) {
    s$robust <- sample(c("fair", "hampel"), 1)
    s$max_iter <- 5
    if (runif(1) < 0.5) s$center <- "median"
  }
  if (distance && runif(1) < 0.3) s$distance <- "raw"
  if (distance && runif(1) < 0.2) s$pca_ncomp <- 2
  s
}

# A data frame for the formula interface: the response and the spectra as
# a matrix column, or the predictors as columns of their own.
formula_frame <- function(dat, matrix_column = runif(1) < 0.6) {
  y <- dat$ymat
  frame <- if (ncol(y) == 1) data.frame(octane = y[, 1])
           else data.frame(octane = I(y))
  if (matrix_column) {
    frame$nir <- I(dat$x)
    formula <- octane ~ nir
  } else {
    x <- dat$x
    colnames(x) <- paste0("w", 1000 + 2 * seq_len(ncol(x)))
    frame <- cbind(frame, as.data.frame(x))
    formula <- octane ~ .
  }
  environment(formula) <- globalenv()
  list(frame = frame, formula = formula, matrix_column = matrix_column)
}

query_frame <- function(dat, f) {
  if (f$matrix_column) return(data.frame(nir = I(dat$xq)))
  x <- dat$xq
  colnames(x) <- paste0("w", 1000 + 2 * seq_len(ncol(x)))
  as.data.frame(x)
}

planned_call <- function(fun, ...) list(fun = fun, args = list(...))

# ---- targets ------------------------------------------------------------

# Each target makes a case from fresh data: set-up steps, the call, the
# shape check, the method that receives the call, and the kind of each
# argument that mutations may change ("matrix", "response", "query",
# "frame", "groups", "object", "setting").
targets <- list()

targets$korvane <- function(small = TRUE) {
  d <- api_dims(small)
  dat <- api_data(d, c("plain", "duplicated", "constant", "integer",
                       "ties_all"))
  args <- c(list(x = dat$x, y = dat$y), model_settings(d))
  if (runif(1) < 0.1) args$distance <- matrix(rnorm(d$n * 2), d$n, 2)
  list(call = list(fun = "korvane", args = args), check = "model",
       method = "korvane.default", setup = list(),
       kinds = list(x = "matrix", y = "response", distance = "coordinates"))
}

targets$korvane_formula <- function(small = TRUE) {
  d <- api_dims(small)
  dat <- api_data(d)
  f <- formula_frame(dat)
  args <- c(list(formula = f$formula, data = f$frame), model_settings(d))
  if (runif(1) < 0.2) args$na.action <- sample(c("na.omit", "na.exclude"), 1)
  list(call = list(fun = "korvane", args = args), check = "model",
       method = "korvane.formula", setup = list(),
       kinds = list(formula = "formula", data = "frame"))
}

# A model to predict with: the matrix or the formula interface, and now
# and then user-supplied distance coordinates.
model_setup <- function(d, dat, formula = runif(1) < 0.3) {
  settings <- model_settings(d)
  user <- !formula && runif(1) < 0.1
  if (user) {
    settings$distance <- matrix(rnorm(d$n * 2), d$n, 2)
    settings$pca_ncomp <- NULL
  }
  if (formula) {
    f <- formula_frame(dat)
    model <- do.call(planned_call, c(list("korvane", formula = f$formula,
                                  data = f$frame), settings))
    newdata <- if (runif(1) < 0.7) query_frame(dat, f) else dat$xq
  } else {
    model <- do.call(planned_call, c(list("korvane", x = dat$x, y = dat$y), settings))
    newdata <- dat$xq
  }
  list(model = model, newdata = newdata, user = user,
       newdist = if (user) matrix(rnorm(d$m * 2), d$m, 2))
}

predict_target <- function(type, interval) function(small = FALSE) {
  d <- api_dims(FALSE)
  dat <- api_data(d)
  m <- model_setup(d, dat)
  setup <- list(model = m$model)
  object <- quote(model)
  if (interval) {
    setup$calibrated <- planned_call("korvane_calibrate", quote(model),
                             folds = sample(2:4, 1))
    object <- quote(calibrated)
  }
  args <- list(object = object, newdata = m$newdata)
  if (type == "local") args$type <- "local"
  if (interval) args$interval <- "prediction"
  if (!is.null(m$newdist)) args$newdist <- m$newdist
  if (runif(1) < 0.4)
    args$ncomp <- if (type == "local" || interval) sample(1:2, 1)
                  else sort(sample(1:3, sample(1:2, 1)))
  if (runif(1) < 0.2) args$conf_level <- 0.9
  if (interval && runif(1) < 0.5) args$level <- 0.8
  if (runif(1) < 0.1) args$chunk_size <- 2
  if (runif(1) < 0.1) args$newdata <- NULL  # the training rows
  list(call = list(fun = "predict", args = args),
       check = if (type == "local") "local" else if (interval) "interval"
               else "response",
       method = "predict.korvane", setup = setup,
       kinds = list(newdata = "query", newdist = "coordinates"))
}
targets$predict_response <- predict_target("response", FALSE)
targets$predict_local <- predict_target("local", FALSE)
targets$predict_interval <- predict_target("response", TRUE)
targets$predict_local_interval <- predict_target("local", TRUE)

targets$calibrate <- function(small = FALSE) {
  d <- api_dims(FALSE)
  dat <- api_data(d)
  m <- model_setup(d, dat)
  args <- list(object = quote(model), folds = sample(2:4, 1))
  if (runif(1) < 0.3) args$groups <- rep_len(seq_len(max(2, d$n %/% 3)), d$n)
  if (runif(1) < 0.2) args$seed <- sample(1:100, 1)
  if (runif(1) < 0.2) args$conf_level <- 0.9
  if (runif(1) < 0.2) args$difficulty_neighbors <- sample(c(1, 3, 10), 1)
  list(call = list(fun = "korvane_calibrate", args = args),
       check = "calibrated", method = "korvane_calibrate",
       setup = list(model = m$model),
       kinds = list(object = "object", groups = "groups"))
}

tune_grid_args <- function(d) {
  args <- list(ncomp = sample(1:4, 1),
               n_neighbors = sort(sample(c(3, 5, 10, 20), sample(1:2, 1))),
               kernel_width = sample(c(0.5, 1, Inf), sample(1:2, 1)),
               folds = sample(2:4, 1))
  if (runif(1) < 0.15) args$sparsity <- c(0, 0.3)
  if (runif(1) < 0.1) { args$robust <- c("none", "fair"); args$max_iter <- 3 }
  if (runif(1) < 0.3) args$calibrate <- FALSE
  if (runif(1) < 0.2) args$groups <- rep_len(seq_len(max(2, d$n %/% 3)), d$n)
  if (runif(1) < 0.2) args$seed <- sample(1:100, 1)
  if (runif(1) < 0.2) args$distance <- "raw"
  args
}

targets$tune <- function(small = TRUE) {
  d <- api_dims(small)
  d$n <- min(d$n, 45)
  dat <- api_data(d)
  args <- c(list(x = dat$x, y = dat$y), tune_grid_args(d))
  list(call = list(fun = "korvane_tune", args = args), check = "tune",
       method = "korvane_tune.default", setup = list(),
       kinds = list(x = "matrix", y = "response", groups = "groups"))
}

targets$tune_formula <- function(small = TRUE) {
  d <- api_dims(small)
  d$n <- min(d$n, 45)
  dat <- api_data(d)
  f <- formula_frame(dat)
  args <- c(list(formula = f$formula, data = f$frame), tune_grid_args(d))
  list(call = list(fun = "korvane_tune", args = args), check = "tune",
       method = "korvane_tune.formula", setup = list(),
       kinds = list(formula = "formula", data = "frame", groups = "groups"))
}

targets$coef_model <- function(small = FALSE) {
  d <- api_dims(FALSE)
  dat <- api_data(d)
  m <- model_setup(d, dat)
  args <- list(object = quote(model), newdata = m$newdata)
  if (!is.null(m$newdist)) args$newdist <- m$newdist
  if (runif(1) < 0.3) args$ncomp <- 1
  if (runif(1) < 0.2) args$conf_level <- 0.9
  list(call = list(fun = "coef", args = args), check = "coef",
       method = "coef.korvane", setup = list(model = m$model),
       kinds = list(newdata = "query", newdist = "coordinates"))
}

# Set-up steps that end in local predictions, maybe of a calibrated model
# and with intervals.
local_setup <- function(d, dat) {
  m <- model_setup(d, dat)
  setup <- list(model = m$model)
  object <- quote(model)
  calibrated <- runif(1) < 0.3
  if (calibrated) {
    setup$calibrated <- planned_call("korvane_calibrate", quote(model), folds = 3)
    object <- quote(calibrated)
  }
  args <- list(object, m$newdata, type = "local")
  if (!is.null(m$newdist)) args$newdist <- m$newdist
  if (calibrated && runif(1) < 0.5) args$interval <- "prediction"
  setup$local <- list(fun = "predict", args = args)
  setup
}

targets$coef_local <- function(small = FALSE) {
  d <- api_dims(FALSE)
  dat <- api_data(d)
  list(call = planned_call("coef", quote(local)), check = "coef",
       method = "coef.korvane_local", setup = local_setup(d, dat),
       kinds = list())
}

targets$summary_model <- function(small = FALSE) {
  d <- api_dims(FALSE)
  dat <- api_data(d)
  m <- model_setup(d, dat)
  list(call = planned_call("summary", quote(model)), check = "summary_model",
       method = "summary.korvane", setup = list(model = m$model),
       kinds = list())
}

targets$summary_local <- function(small = FALSE) {
  d <- api_dims(FALSE)
  dat <- api_data(d)
  list(call = planned_call("summary", quote(local)), check = "summary_local",
       method = "summary.korvane_local", setup = local_setup(d, dat),
       kinds = list())
}

# print() of every printable object.
targets$print <- function(small = FALSE) {
  what <- sample(c("model", "calibrated", "local", "tuned", "accuracy"), 1)
  d <- api_dims(FALSE)
  if (what == "accuracy") d$m <- max(d$m, 1)
  dat <- api_data(d)
  setup <- switch(what,
    model = list(model = model_setup(d, dat)$model),
    calibrated = list(model = model_setup(d, dat)$model,
                      calibrated = planned_call("korvane_calibrate", quote(model),
                                        folds = 3)),
    local = local_setup(d, dat),
    tuned = list(tuned = do.call(planned_call, c(list("korvane_tune", x = dat$x,
                                              y = dat$y), tune_grid_args(d)))),
    accuracy = accuracy_setup(d, dat))
  args <- list(x = as.name(what))
  if (what %in% c("tuned", "accuracy") && runif(1) < 0.3)
    args$digits <- sample(c(2, 6), 1)
  list(call = list(fun = "print", args = args), check = "print",
       method = paste0("print.", c(model = "korvane", calibrated = "korvane",
                                   local = "korvane_local",
                                   tuned = "korvane_tune",
                                   accuracy = "korvane_accuracy")[[what]]),
       setup = setup, kinds = list())
}

accuracy_setup <- function(d, dat) {
  m <- model_setup(d, dat, formula = FALSE)
  list(model = m$model,
       predicted = planned_call("predict", quote(model), m$newdata,
                        newdist = m$newdist),
       accuracy = planned_call("korvane_accuracy", quote(predicted), observed(d)))
}

observed <- function(d) {
  y <- matrix(rnorm(d$m * d$q), d$m, d$q)
  if (d$q == 1 && runif(1) < 0.5) y[, 1] else y
}

targets$accuracy <- function(small = FALSE) {
  d <- api_dims(FALSE)
  d$m <- max(d$m, 1)
  dat <- api_data(d)
  setup <- accuracy_setup(d, dat)
  setup$accuracy <- NULL
  predicted <- quote(predicted)
  if (runif(1) < 0.3) {
    setup$predicted$args$type <- "local"
    if (!is.null(setup$predicted$args$ncomp)) setup$predicted$args$ncomp <- 1
  }
  list(call = planned_call("korvane_accuracy", predicted, observed = observed(d)),
       check = "accuracy", method = "korvane_accuracy", setup = setup,
       kinds = list(observed = "response"))
}

targets$plot_local <- function(small = FALSE) {
  d <- api_dims(FALSE)
  dat <- api_data(d)
  args <- list(x = quote(local))
  if (runif(1) < 0.7)
    args$which <- sample(c("reliability", "vip", "weights"), sample(1:3, 1))
  if (runif(1) < 0.2) args$main <- "Queries"
  list(call = list(fun = "plot", args = args), check = "plot_local",
       method = "plot.korvane_local", setup = local_setup(d, dat),
       kinds = list())
}

targets$plot_tune <- function(small = FALSE) {
  d <- api_dims(FALSE)
  d$n <- min(d$n, 45)
  dat <- api_data(d)
  grid <- tune_grid_args(d)
  grid$calibrate <- FALSE
  args <- list(x = quote(tuned))
  if (runif(1) < 0.6) args$which <- sample(c("rmsecv", "heatmap"), 1)
  if (runif(1) < 0.2) args$xlab <- "k"
  list(call = list(fun = "plot", args = args), check = "plot_tune",
       method = "plot.korvane_tune",
       setup = list(tuned = do.call(planned_call, c(list("korvane_tune", x = dat$x,
                                                 y = dat$y), grid))),
       kinds = list())
}

targets$plot_accuracy <- function(small = FALSE) {
  d <- api_dims(FALSE)
  d$m <- max(d$m, 1)
  dat <- api_data(d)
  args <- list(x = quote(accuracy))
  if (runif(1) < 0.6)
    args$which <- sample(c("rmsep", "observed", "residuals"), sample(1:3, 1))
  if (runif(1) < 0.3) args$ncomp <- 1
  if (runif(1) < 0.2) args$ylim <- c(0, 3)
  list(call = list(fun = "plot", args = args), check = "plot_accuracy",
       method = "plot.korvane_accuracy", setup = accuracy_setup(d, dat),
       kinds = list())
}

# How often each target is drawn for the random part of the plan.
target_weights <- c(korvane = 4, korvane_formula = 3, predict_response = 4,
                    predict_local = 3, predict_interval = 2,
                    predict_local_interval = 1, calibrate = 2, tune = 2,
                    tune_formula = 1, coef_model = 1, coef_local = 1,
                    summary_model = 1, summary_local = 1, print = 1,
                    accuracy = 1, plot_local = 1.5, plot_tune = 1,
                    plot_accuracy = 1)

# Arguments that the call of each target may carry: the candidates for
# mutations, beyond those already in the call.
target_arguments <- list(
  korvane = c("x", "y", "ncomp", "n_neighbors", "kernel_width", "sparsity",
              "robust", "fair_constant", "hampel_probs", "max_iter",
              "center", "tol", "distance", "pca_ncomp", "pca_scale"),
  korvane_formula = c("formula", "data", "subset", "na.action", "ncomp",
                      "n_neighbors", "kernel_width", "sparsity", "robust",
                      "max_iter", "center", "tol", "distance", "pca_ncomp"),
  predict_response = c("newdata", "ncomp", "type", "newdist", "conf_level",
                       "chunk_size", "progress", "interval", "level",
                       "threads"),
  predict_local = c("newdata", "ncomp", "type", "newdist", "conf_level",
                    "chunk_size", "progress", "interval", "level", "threads"),
  predict_interval = c("newdata", "ncomp", "type", "newdist", "conf_level",
                       "chunk_size", "interval", "level"),
  predict_local_interval = c("newdata", "ncomp", "newdist", "conf_level",
                             "interval", "level"),
  calibrate = c("object", "folds", "groups", "seed", "conf_level",
                "difficulty_neighbors", "progress", "threads"),
  tune = c("x", "y", "ncomp", "n_neighbors", "kernel_width", "sparsity",
           "robust", "folds", "groups", "seed", "calibrate", "progress",
           "distance", "pca_ncomp", "max_iter", "center", "tol", "threads"),
  tune_formula = c("formula", "data", "subset", "na.action", "ncomp",
                   "n_neighbors", "kernel_width", "folds", "groups", "seed",
                   "calibrate"),
  coef_model = c("newdata", "ncomp", "newdist", "conf_level", "chunk_size"),
  coef_local = character(0),
  summary_model = character(0),
  summary_local = character(0),
  print = "digits",
  accuracy = c("predicted", "observed"),
  plot_local = "which",
  plot_tune = "which",
  plot_accuracy = c("which", "ncomp", "response"))

# Arguments that mutations leave alone: the object that an S3 generic
# dispatches on (another class goes to another package's method), and the
# graphical parameters that the plot methods pass on to graphics, which
# judges their values.
generics <- c("predict", "coef", "summary", "print", "plot")
graphical_parameters <- c("main", "xlab", "ylab", "cex", "lwd", "ylim")
mutable_names <- function(case, names) {
  kept <- setdiff(names, graphical_parameters)
  if (case$call$fun %in% generics) kept <- setdiff(kept, c("object", "x"))
  kept[!is.na(kept) & kept != ""]
}

# Arguments for which NULL means "the default" (and so is valid).
null_ok <- c("ncomp@predict", "ncomp@coef", "ncomp@plot", "newdist", "chunk_size", "groups",
             "seed", "pca_ncomp", "difficulty_neighbors", "type", "interval",
             "which", "subset", "na.action", "newdata", "main", "xlab",
             "ylim", "cex", "lwd", "digits@print", "progress@predict",
             "threads")

# ---- mutations ----------------------------------------------------------

# Whether a value of the wrong type certainly makes the call invalid (so
# that a value returned for it is worth a look): not for NULL where NULL
# means the default, labels of any atomic type as `groups`, a factor or
# a function as `subset` or `na.action` (model.frame() takes them), or
# `digits` of a print method that has none.
certainly_bad_type <- function(case, name, type) {
  if (type == "NULL" && (name %in% null_ok ||
                         paste0(name, "@", case$call$fun) %in% null_ok))
    return(FALSE)
  if (name == "groups" && type %in% c("character", "factor", "complex"))
    return(FALSE)
  if (name == "subset" && type == "factor") return(FALSE)
  if (name == "na.action" && type == "function") return(FALSE)
  if (name == "digits") return(FALSE)
  TRUE
}

wrong_type_value <- function(kind, like) {
  len <- max(1, length(like))
  switch(kind,
    character = rep("a", len),
    list = as.list(rep(1, len)),
    `NULL` = NULL,
    `function` = function(x) x,
    factor = factor(rep(c("a", "b"), length.out = len)),
    complex = if (is.numeric(like) && length(like))
      complex(real = as.vector(like), imaginary = 1) else 1i,
    environment = new.env(),
    logical_na = rep(NA, len))
}

# A value that stands for no argument at all: removes the argument.
.drop <- structure(list(), class = "api_fuzz_drop")

set_arg <- function(args, name, value) {
  if (inherits(value, "api_fuzz_drop")) args[[name]] <- NULL
  else args[name] <- list(value)
  args
}

# Data mutations for matrix-like arguments (training predictors, query
# predictors, coordinates, responses): wrong shapes and names, vectors,
# empty extents, missing and infinite values, duplicated rows, constant
# columns, and data frames with factor or character columns.
data_mutations <- c("drop_column", "reorder_columns", "extra_column",
                    "duplicate_column_name", "rename_columns", "unname",
                    "vector", "zero_rows", "one_row", "zero_columns",
                    "extra_row", "drop_row", "nonfinite_one",
                    "nonfinite_row", "nonfinite_all", "duplicate_rows",
                    "constant_column", "data_frame", "factor_column",
                    "character_column", "logical_values", "integer_values",
                    "empty_name")

as_matrix_like <- function(value) {
  if (is.data.frame(value)) return(value)
  if (is.null(dim(value)) && is.atomic(value))
    return(matrix(value, ncol = 1, dimnames = list(names(value), NULL)))
  value
}

mutate_data <- function(value, how) {
  if (!(is.matrix(value) || is.data.frame(value) ||
        (is.atomic(value) && is.numeric(value)))) return(NULL)
  # A data frame whose predictors are a matrix column (spectra beside
  # their response): half the time the mutation goes inside that matrix.
  inner <- if (is.data.frame(value))
    names(value)[vapply(value, is.matrix, logical(1))] else character(0)
  if (length(inner) && runif(1) < 0.5 &&
      !how %in% c("vector", "zero_rows", "one_row", "extra_row", "drop_row",
                  "data_frame", "factor_column", "character_column")) {
    name <- inner[1]
    changed <- mutate_data(unclass(value[[name]]), how)
    if (is.null(changed) || !is.matrix(changed)) return(NULL)
    value[[name]] <- I(changed)
    return(value)
  }
  was_vector <- is.null(dim(value))
  x <- as_matrix_like(value)
  rows <- nrow(x); cols <- ncol(x)
  named_cols <- function(x) {
    if (is.null(colnames(x))) colnames(x) <- paste0("c", seq_len(ncol(x)))
    x
  }
  out <- switch(how,
    drop_column = if (cols > 0) x[, -sample(cols, 1), drop = FALSE],
    reorder_columns = x[, rev(seq_len(cols)), drop = FALSE],
    extra_column = {
      extra <- matrix(rnorm(rows), rows, 1, dimnames = list(NULL, "extra"))
      if (is.data.frame(x)) cbind(x, extra = extra[, 1]) else
        if (is.null(colnames(x))) cbind(x, extra[, 1]) else cbind(x, extra)
    },
    duplicate_column_name = if (cols > 1) {
      x <- named_cols(x); colnames(x)[2] <- colnames(x)[1]; x
    },
    rename_columns = { x <- named_cols(x)
      colnames(x) <- paste0("V", seq_len(cols)); x },
    empty_name = if (cols > 0) { x <- named_cols(x); colnames(x)[1] <- ""; x },
    unname = { if (is.data.frame(x)) x <- as.matrix(x); unname(x) },
    vector = if (is.data.frame(x)) unlist(x[1, , drop = TRUE]) else
      if (rows > 0) x[1, ] else numeric(0),
    zero_rows = x[0, , drop = FALSE],
    one_row = x[seq_len(min(1, rows)), , drop = FALSE],
    zero_columns = x[, 0, drop = FALSE],
    extra_row = rbind(x, x[seq_len(min(1, rows)), , drop = FALSE]),
    drop_row = if (rows > 0) x[-sample(rows, 1), , drop = FALSE],
    nonfinite_one = , nonfinite_row = , nonfinite_all = {
      if (rows == 0 || cols == 0) return(NULL)
      v <- sample(nonfinite_values, 1)
      i <- if (how == "nonfinite_one") sample(rows, 1) else
        if (how == "nonfinite_row") sample(rows, 1) else seq_len(rows)
      j <- if (how == "nonfinite_one") sample(cols, 1) else seq_len(cols)
      if (is.data.frame(x)) {
        for (jj in j) {
          if (is.matrix(x[[jj]])) {
            inside <- unclass(x[[jj]])
            inside[i, sample(ncol(inside), 1)] <- v
            x[[jj]] <- I(inside)
          } else if (is.numeric(x[[jj]])) x[[jj]][i] <- v
        }
      } else x[i, j] <- v
      x
    },
    duplicate_rows = if (rows > 1) { x[-1, ] <- x[rep(1, rows - 1), ]; x },
    constant_column = if (cols > 0) { x[, 1] <- 7; x },
    data_frame = if (!is.data.frame(x)) as.data.frame(x),
    factor_column = , character_column = {
      frame <- if (is.data.frame(x)) x else as.data.frame(named_cols(x))
      if (ncol(frame) == 0) return(NULL)
      j <- sample(ncol(frame), 1)
      labels <- sample(c("lo", "hi"), rows, replace = TRUE)
      frame[[j]] <- if (how == "factor_column") factor(labels) else labels
      frame
    },
    logical_values = if (!is.data.frame(x)) {
      storage.mode(x) <- "logical"; x },
    integer_values = if (!is.data.frame(x)) {
      x <- round(x); storage.mode(x) <- "integer"; x })
  if (is.null(out)) return(NULL)
  if (was_vector && is.matrix(out) && ncol(out) == 1 &&
      how %in% c("zero_rows", "one_row", "extra_row", "drop_row",
                 "nonfinite_one", "nonfinite_row", "nonfinite_all",
                 "duplicate_rows", "logical_values", "integer_values"))
    out <- drop(out)
  out
}

# Data-frame mutations for the formula interface's `data`.
frame_mutations <- c("drop_response", "drop_predictor", "factor_column",
                     "character_column", "nonfinite_response",
                     "nonfinite_predictor", "all_missing_response",
                     "zero_rows", "one_row", "two_rows", "duplicate_rows",
                     "matrix_not_frame", "list_not_frame",
                     "constant_predictor", "matrix_column_reordered")

mutate_frame <- function(frame, how) {
  if (!is.data.frame(frame)) return(NULL)
  rows <- nrow(frame)
  predictors <- setdiff(names(frame), "octane")
  switch(how,
    drop_response = frame[setdiff(names(frame), "octane")],
    drop_predictor = if (length(predictors))
      frame[setdiff(names(frame), sample(predictors, 1))],
    factor_column = , character_column = {
      labels <- sample(c("lo", "hi", "mid"), rows, replace = TRUE)
      name <- sample(c(predictors, "grade"), 1)
      frame[[name]] <- if (how == "factor_column") factor(labels) else labels
      frame
    },
    nonfinite_response = {
      if (rows == 0) return(NULL)
      v <- frame$octane
      if (is.matrix(v)) v[sample(rows, 1), 1] <- sample(nonfinite_values, 1)
      else v[sample(rows, 1)] <- sample(nonfinite_values, 1)
      frame$octane <- v
      frame
    },
    nonfinite_predictor = {
      if (rows == 0 || length(predictors) == 0) return(NULL)
      name <- sample(predictors, 1)
      v <- frame[[name]]
      value <- sample(nonfinite_values, 1)
      i <- sample(rows, max(1, rows %/% sample(c(1, 5), 1)))
      if (is.matrix(v)) v[i, 1] <- value else v[i] <- value
      frame[[name]] <- v
      frame
    },
    all_missing_response = { frame$octane[] <- NA; frame },
    zero_rows = frame[0, , drop = FALSE],
    one_row = frame[seq_len(min(1, rows)), , drop = FALSE],
    two_rows = frame[seq_len(min(2, rows)), , drop = FALSE],
    duplicate_rows = if (rows > 1) frame[c(1, seq_len(rows - 1)), , drop = FALSE],
    matrix_not_frame = as.matrix(frame[vapply(frame, function(v)
      !is.matrix(v), logical(1))]),
    list_not_frame = as.list(frame),
    constant_predictor = if (length(predictors)) {
      name <- sample(predictors, 1)
      frame[[name]][] <- 1
      frame
    },
    matrix_column_reordered = if ("nir" %in% names(frame)) {
      frame$nir <- I(unclass(frame$nir)[, rev(seq_len(ncol(frame$nir))),
                                        drop = FALSE])
      frame
    })
}

# Typos that are no prefix of the name (a prefix would be R's partial
# matching of the formals before `...`, which is R's own behaviour).
misspell <- function(name) {
  chars <- strsplit(name, "")[[1]]
  n <- length(chars)
  candidates <- unique(c(
    if (n > 2) { i <- sample(n - 1, 1); ch <- chars
      ch[c(i, i + 1)] <- ch[c(i + 1, i)]; paste(ch, collapse = "") },
    if (n > 1) paste(c(chars[1], chars), collapse = ""),
    paste0(name, "s"),
    toupper(name),
    if (n > 3) paste(chars[-2], collapse = "")))
  candidates <- candidates[candidates != name &
                             !startsWith(name, candidates)]
  sample(candidates, 1)
}

argument_kind <- function(target, name) {
  kinds <- target$kinds
  if (!is.null(kinds[[name]])) return(kinds[[name]])
  "setting"
}

# One mutation of a case: returns the case with a changed call (or
# set-up) and a label, and whether the input is certainly invalid.
random_api_mutation <- function(case, target_name) {
  args <- case$call$args
  candidates <- mutable_names(case, union(names(args),
                                          target_arguments[[target_name]]))
  kind <- sample(c("type", "absurd", "data", "name", "drop"), 1,
                 prob = c(3, 5, 4, 1, 0.5))
  if (length(candidates) == 0) kind <- "name"
  name <- if (length(candidates)) sample(candidates, 1)
  arg_kind <- if (!is.null(name)) argument_kind(case, name)
  if (kind == "absurd" && is.null(absurd_values[[name]])) kind <- "data"
  if (kind == "data" && !arg_kind %in% c("matrix", "response", "query",
                                        "coordinates", "frame", "groups"))
    kind <- "type"
  switch(kind,
    type = {
      t <- sample(api_wrong_types, 1)
      case$call$args <- set_arg(args, name, wrong_type_value(t, args[[name]]))
      list(case = case, label = sprintf("%s=%s", name, t),
           arg = name, bad = certainly_bad_type(case, name, t))
    },
    absurd = {
      value <- sample(absurd_values[[name]], 1)[[1]]
      case$call$args <- set_arg(args, name, value)
      list(case = case, label = sprintf("%s=%s", name, deparse1(value)),
           arg = name, bad = NA)
    },
    data = {
      value <- args[[name]]
      if (arg_kind == "groups") {
        n <- length(value)
        how <- sample(c("short", "long", "one_value", "na", "matrix",
                        "factor", "character", "list"), 1)
        base <- if (n) value else rep(1:3, length.out = 12)
        new <- switch(how, short = base[-1], long = c(base, base[1]),
                      one_value = rep(1, length(base)),
                      na = replace(base, 1, NA),
                      matrix = matrix(base, ncol = 1),
                      factor = factor(base), character = as.character(base),
                      list = as.list(base))
        case$call$args <- set_arg(args, name, new)
        return(list(case = case, label = sprintf("groups %s", how),
                    arg = name, bad = how %in% c("short", "long", "na", "matrix", "list",
                                     "one_value")))
      }
      if (arg_kind == "frame") {
        how <- sample(frame_mutations, 1)
        new <- mutate_frame(value, how)
        if (is.null(new)) return(list(case = case, label = NULL, arg = name, bad = FALSE))
        case$call$args <- set_arg(args, name, new)
        return(list(case = case, label = sprintf("data %s", how),
                    arg = name, bad = how %in% c("drop_response", "all_missing_response",
                                     "zero_rows", "matrix_not_frame")))
      }
      if (is.null(value)) return(list(case = case, label = NULL, arg = name, bad = FALSE))
      how <- sample(data_mutations, 1)
      new <- mutate_data(value, how)
      if (is.null(new)) return(list(case = case, label = NULL, arg = name, bad = FALSE))
      case$call$args <- set_arg(args, name, new)
      list(case = case, label = sprintf("%s %s", name, how),
           arg = name,
           # A factor column among a query's extra columns is ignored.
           bad = grepl("^nonfinite|zero_columns", how) ||
             (grepl("factor_column|character_column", how) &&
                arg_kind != "query"))
    },
    name = {
      how <- sample(c("misspell", "unknown", "unnamed"), 1)
      named <- which(names(args) %in% mutable_names(case, names(args)))
      if (how == "misspell" && length(named)) {
        i <- named[sample(length(named), 1)]
        typo <- misspell(names(args)[i])
        names(case$call$args)[i] <- typo
        return(list(case = case, label = sprintf("%s misspelt %s",
                                                 names(args)[i], typo),
                    arg = typo, cleared = names(args)[i],
                    bad = case$call$fun != "print"))
      }
      if (how == "unnamed") {
        # Taken by the next positional formal where there is one.
        case$call$args <- c(args, list(1))
        return(list(case = case, label = "surplus unnamed argument",
                    arg = "(unnamed)", bad = NA))
      }
      extra <- sample(c("foo", "ncomps", "neighbors", "kernel", "level_",
                        "seeds", "fold", "conf"), 1)
      case$call$args[[extra]] <- 1
      list(case = case, label = sprintf("unknown argument %s", extra),
           arg = extra, bad = NA)
    },
    drop = {
      if (!name %in% names(args))
        return(list(case = case, label = NULL, arg = name, bad = FALSE))
      case$call$args <- set_arg(args, name, .drop)
      list(case = case, label = sprintf("%s left out", name), arg = name, bad = NA)
    })
}

# ---- plan ---------------------------------------------------------------

make_api_case <- function(target_name, target, category, label, bad) {
  list(routine = target_name, category = category, label = label,
       setup = target$setup, call = target$call, check = target$check,
       method = target$method, bad = isTRUE(bad))
}

# Every argument of every target given each wrong type, each of its
# absurd values, each data mutation; each argument misspelt; a surplus
# unnamed argument.
systematic_api_cases <- function() {
  cases <- list()
  add <- function(...) cases[[length(cases) + 1]] <<- make_api_case(...)
  for (target_name in names(targets)) {
    make <- targets[[target_name]]
    base <- make(small = FALSE)
    for (name in target_arguments[[target_name]]) {
      for (t in api_wrong_types) {
        case <- make(small = FALSE)
        args <- case$call$args
        case$call$args <- set_arg(args, name, wrong_type_value(t, args[[name]]))
        add(target_name, case, "type", sprintf("%s=%s", name, t),
            certainly_bad_type(case, name, t))
      }
      for (value in absurd_values[[name]]) {
        case <- make(small = FALSE)
        case$call$args <- set_arg(case$call$args, name, value)
        add(target_name, case, "absurd",
            sprintf("%s=%s", name, deparse1(value)), FALSE)
      }
      kind <- argument_kind(base, name)
      if (kind %in% c("matrix", "response", "query", "coordinates")) {
        for (how in data_mutations) {
          case <- make(small = FALSE)
          value <- case$call$args[[name]]
          if (is.null(value)) next
          new <- mutate_data(value, how)
          if (is.null(new)) next
          case$call$args <- set_arg(case$call$args, name, new)
          add(target_name, case, "data", sprintf("%s %s", name, how), FALSE)
        }
      }
      if (kind == "frame") {
        for (how in frame_mutations) {
          case <- make(small = FALSE)
          new <- mutate_frame(case$call$args[[name]], how)
          if (is.null(new)) next
          case$call$args <- set_arg(case$call$args, name, new)
          add(target_name, case, "data", sprintf("data %s", how), FALSE)
        }
      }
    }
    for (i in seq_along(base$call$args)) {
      name <- names(base$call$args)[i]
      if (is.null(name) || !name %in% mutable_names(base, name)) next
      case <- base
      typo <- misspell(name)
      names(case$call$args)[i] <- typo
      add(target_name, case, "name", sprintf("%s misspelt %s", name, typo),
          case$call$fun != "print")
    }
    case <- base
    case$call$args <- c(case$call$args, list(1))
    add(target_name, case, "name", "surplus unnamed argument", NA)
  }
  cases
}

random_api_cases <- function(count) {
  lapply(seq_len(count), function(i) {
    target_name <- sample(names(target_weights), 1, prob = target_weights)
    case <- targets[[target_name]](small = TRUE)
    labels <- character(0)
    # Whether each argument is certainly invalid; a later mutation of the
    # same argument replaces the verdict of an earlier one.
    bad <- list()
    for (k in seq_len(sample(0:3, 1, prob = c(1, 4, 3, 2)))) {
      mutated <- random_api_mutation(case, target_name)
      case <- mutated$case
      labels <- c(labels, mutated$label)
      if (!is.null(mutated$cleared)) bad[[mutated$cleared]] <- NULL
      if (!is.null(mutated$label)) bad[[mutated$arg]] <- isTRUE(mutated$bad)
    }
    bad <- any(unlist(bad))
    make_api_case(target_name, case,
                  if (length(labels) == 0) "valid" else "random",
                  if (length(labels) == 0) "random data" else
                    paste(labels, collapse = "; "),
                  bad)
  })
}

fuzz_plan <- function(seed, n_cases) {
  set.seed(seed)
  cases <- systematic_api_cases()
  if (length(cases) < n_cases)
    cases <- c(cases, random_api_cases(n_cases - length(cases)))
  cases
}
