# The fixtures and the checker of the table of refused calls
# (test-input-errors.R).

# One row of the table: a call that must fail. `fixture` names the objects
# the call refers to (an entry of input_error_fixtures); `call` is written
# as a user would type it; `message` holds one or more regular expressions
# that the error's message must all match (literally() for text taken as
# written, whole() for a message matched whole); `class` is the error's
# class: the package's "korvane_input_error" for the R layer, or the C++
# exception a native routine raises for its own argument checks.
refuses <- function(fixture, call, message, class = "korvane_input_error",
                    description = NULL) {
  call <- substitute(call)
  if (is.null(description))
    description <- paste(deparse(call, width.cutoff = 500L), collapse = " ")
  list(description = description, fixture = fixture, call = call,
       message = message, class = class)
}

# A regular expression that matches `text` as written.
literally <- function(text) gsub("([][{}()+*^$|\\\\?.])", "\\\\\\1", text)

# A regular expression that matches the whole message `text` and nothing
# more.
whole <- function(text) paste0("^", literally(text), "$")

# What a refused call must leave as it found it: the caller's random number
# state, the options, the open graphics devices and the current device's
# settings.
caller_state <- function() {
  seed <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    get(".Random.seed", envir = globalenv())
  list(seed = seed, options = options(), devices = grDevices::dev.list(),
       par = if (!is.null(grDevices::dev.list()))
         graphics::par(no.readonly = TRUE))
}

# Runs one row: the call fails with exactly the row's class (a native
# error also as "C++Error"), its message matches every pattern, and the
# caller's state is unchanged. The package's own messages quote names in
# backticks that come in pairs and never nest.
check_refusal <- function(row) {
  env <- input_fixture(row$fixture)
  before <- caller_state()
  err <- tryCatch({
    eval(row$call, env)
    NULL
  }, error = identity)
  after <- caller_state()
  info <- row$description
  if (is.null(err)) {
    testthat::fail(paste(info, "did not fail"))
    return(invisible())
  }
  native <- row$class != "korvane_input_error"
  expect_identical(class(err),
                   c(row$class, if (native) "C++Error", "error", "condition"),
                   info = info)
  message <- conditionMessage(err)
  for (pattern in row$message) expect_match(message, pattern, info = info)
  if (!native) {
    expect_false(grepl("``", message), info = paste(info, "->", message))
    expect_identical(nchar(gsub("[^`]", "", message)) %% 2L, 0L,
                     info = paste(info, "->", message))
  }
  expect_identical(after, before,
                   info = paste(info, "must leave the caller's state as it was"))
}

# Built once per run, on first use.
input_fixture_cache <- new.env()
input_fixture <- function(name) {
  if (is.null(input_fixture_cache[[name]])) {
    build <- input_error_fixtures[[name]]
    if (is.null(build)) stop("no input-error fixture \"", name, "\"")
    input_fixture_cache[[name]] <- build()
  }
  input_fixture_cache[[name]]
}

# The data behind the fixtures below, shared with test-model.R and
# test-model-inputs.R, which use the same objects.
# 150 simulated spectra (p = 40) with two responses: 120 training rows and
# 30 queries.
two_response_split <- function() {
  spectra <- simulate_spectra(n = 150, p = 40, q = 2, seed = 11)
  train <- 1:120
  list(spectra = spectra, train = train,
       x = spectra$x[train, ], y = spectra$y[train, ],
       xq = spectra$x[-train, ], yq = spectra$y[-train, ])
}

# 70 spectra (p = 12) named by wavelength with one response, 60 training
# rows and 10 queries, and three models of them: on the named matrix, on
# the same matrix unnamed, and through a formula with a matrix column.
named_spectra_models <- function() {
  inputs <- simulate_spectra(n = 70, p = 12, seed = 21)
  wavelengths <- paste0("nm", seq(1100, by = 2, length.out = 12))
  spectra_named <- inputs$x
  colnames(spectra_named) <- wavelengths
  response <- inputs$y[, 1]
  fit_rows <- 1:60
  frame <- data.frame(octane = response, nir = I(spectra_named))
  list(wavelengths = wavelengths, spectra_named = spectra_named,
       response = response, fit_rows = fit_rows,
       queries = spectra_named[61:70, ], frame = frame,
       named = korvane(spectra_named[fit_rows, ], response[fit_rows],
                       ncomp = 4, n_neighbors = 30),
       unnamed = korvane(unname(spectra_named[fit_rows, ]),
                         response[fit_rows], ncomp = 4, n_neighbors = 30),
       by_formula = korvane(octane ~ nir, data = frame[fit_rows, ],
                            ncomp = 4, n_neighbors = 30))
}

# Each fixture builds its objects and returns the environment that holds
# them; a row's call is evaluated there.
input_error_fixtures <- list(
  # Two responses, unnamed predictors; a plain, a formula and a
  # one-column-per-predictor model; queries with missing values.
  spectra = function() {
    list2env(two_response_split(), environment())
    bad_x <- x
    bad_x[c(2, 9, 40)] <- NA
    model <- korvane(x, y, ncomp = 3)
    formula_model <- korvane(fat ~ nir,
                             data = data.frame(fat = y[, 1], nir = I(x)),
                             ncomp = 3)
    columns <- data.frame(fat = y[, 1], a = x[, 1], b = x[, 2], c = x[, 3])
    columns_model <- korvane(fat ~ ., data = columns, ncomp = 2)
    one_level <- data.frame(a = xq[, 1], b = factor("lo"), c = xq[, 3])
    coords <- spectra$y[, 1, drop = FALSE]
    with_coordinates <- korvane(x, y, ncomp = 3, n_neighbors = 20,
                                distance = coords[train, , drop = FALSE])
    environment()
  },
  # Predictors named by wavelength: a named, an unnamed and a formula
  # model, queries reordered or cut short, a frame with missing values.
  named = function() {
    list2env(named_spectra_models(), environment())
    renamed <- queries
    colnames(renamed) <- paste0("V", 1:12)
    short_frame <- frame[61:70, ]
    short_frame$nir <- I(queries[, -5])
    model <- korvane(spectra_named[fit_rows, ], response[fit_rows], ncomp = 3,
                     n_neighbors = 30)
    pred <- predict(model, queries)
    local <- predict(model, queries, type = "local")
    accuracy <- korvane_accuracy(pred, response[61:70])
    # Responses missing in rows 4 and 9, a predictor in row 15.
    missing_frame <- frame
    missing_frame$octane[c(4, 9)] <- NA
    missing_frame$nir[15, 3] <- NaN
    all_missing <- missing_frame[1:5, ]
    all_missing$octane <- NA_real_
    environment()
  },
  # Wavelength names and sample names, one response; a model, its local
  # results and accuracy.
  output = function() {
    out <- simulate_spectra(n = 90, p = 24, seed = 31)
    named_x <- out$x
    colnames(named_x) <- paste(seq(1100, by = 4, length.out = 24), "nm")
    rownames(named_x) <- sprintf("s%02d", 1:90)
    fit_rows <- 1:70
    query_rows <- 71:90
    model <- korvane(named_x[fit_rows, ], out$y[fit_rows, ], ncomp = 3,
                     n_neighbors = 40)
    frame <- data.frame(label = letters[1:20], octane = out$y[query_rows, 1],
                        stringsAsFactors = FALSE)
    frame$nir <- I(named_x[query_rows, ])
    accuracy <- korvane_accuracy(predict(model, named_x[query_rows, ]),
                                 out$y[query_rows, ])
    local <- predict(model, named_x[query_rows, ], type = "local")
    characters <- matrix(as.character(out$x[1:5, 1:3]), 5)
    # Queries given as text, to a matrix and to a formula model.
    d <- simulate_spectra(n = 40, p = 6, seed = 2)
    text <- matrix(as.character(round(d$x[1:3, ], 3)), 3)
    by_formula <- korvane(y ~ nir, data = data.frame(y = d$y[, 1], nir = I(d$x)),
                          ncomp = 2)
    # A formula function that refuses an AsIs matrix column.
    strict <- function(spectra) {
      if (!identical(class(spectra), c("matrix", "array")))
        stop("X must be a vector, matrix or optionally a data.frame")
      spectra - rowMeans(spectra)
    }
    strict_data <- simulate_spectra(n = 30, p = 6, seed = 2)
    strict_train <- data.frame(y = strict_data$y[, 1], nir = I(strict_data$x))
    environment()
  },
  # Columns on very different scales, two responses; rows that cannot be
  # placed in a correlation or cosine space.
  spaces = function() {
    spaces_data <- simulate_spectra(n = 90, p = 24, q = 2, seed = 31)
    spaces_x <- sweep(spaces_data$x, 2, 10^seq(-2, 2, length.out = 24), "*")
    sx <- spaces_x[1:70, ]
    sy <- spaces_data$y[1:70, ]
    sxq <- spaces_x[-(1:70), ]
    constant_row <- sx
    constant_row[5, ] <- 2
    zero_row <- sx
    zero_row[7, ] <- 0
    environment()
  },
  # Two responses, 70 rows: a calibrated model and queries with missing
  # predictors in rows 3 and 7; a one-response model without calibration;
  # logical responses; a model from a later, unreadable format.
  conventions = function() {
    d2 <- simulate_spectra(n = 70, p = 12, q = 2, seed = 41)
    calibrated <- korvane_calibrate(korvane(d2$x[1:60, ], d2$y[1:60, ],
                                            ncomp = 3, n_neighbors = 25),
                                    folds = 4)
    queries <- d2$x[61:70, ]
    rownames(queries) <- sprintf("q%02d", 1:10)
    queries[3, 2] <- NA
    queries[7, 5] <- NaN
    uncalibrated <- korvane(d2$x[1:60, 1:10], d2$y[1:60, 1], ncomp = 3,
                            n_neighbors = 20)
    d <- simulate_spectra(n = 70, p = 12, q = 1, seed = 41)
    flags <- d$y[, 1] > 0
    later <- korvane(d$x, d$y, ncomp = 2)
    later$version <- "9.1.0"
    later$format <- 7L
    environment()
  },
  # Tuning results of three components from the matrix and the formula
  # interface, and their queries.
  tuning = function() {
    d <- simulate_spectra(n = 70, p = 30, seed = 11)
    frame <- data.frame(y = d$y[, 1], spectra = I(d$x))
    tuned <- korvane_tune(d$x[1:60, ], d$y[1:60, ], ncomp = 3,
                          n_neighbors = 20, kernel_width = 1, folds = 3)
    tuned_formula <- korvane_tune(y ~ spectra, data = frame[1:60, ],
                                  ncomp = 3, n_neighbors = 20,
                                  kernel_width = 1, folds = 3)
    newdata <- d$x[61:70, ]
    new_frame <- frame[61:70, ]
    environment()
  },
  # Tuning calls on small data: tune_with() replaces (or, given NULL,
  # removes) arguments of a four-fold tuning of 20 rows; tune_grid() tunes
  # 60 rows over several spaces; tune_choice() takes selection settings
  # and folds three ways unless they are given.
  tuning_calls = function() {
    d <- simulate_spectra(n = 20, p = 8, seed = 11)
    tune_with <- function(...)
      do.call(korvane_tune,
              utils::modifyList(list(x = d$x, y = d$y, ncomp = 3,
                                     n_neighbors = 10, kernel_width = 1,
                                     folds = 4), list(...)))
    grid_data <- simulate_spectra(n = 60, p = 20, seed = 21)
    grid_data$x[, 1:5] <- grid_data$x[, 1:5] * 50
    tune_grid <- function(...)
      korvane_tune(grid_data$x, grid_data$y, ncomp = 4,
                   n_neighbors = c(20, 40), kernel_width = 1, folds = 4,
                   calibrate = FALSE, ...)
    choice_data <- simulate_spectra(n = 30, p = 10, q = 2, seed = 44)
    tune_choice <- function(..., y = choice_data$y) {
      args <- list(...)
      do.call(korvane_tune, c(list(choice_data$x, y, ncomp = 3,
                                   n_neighbors = 10, kernel_width = 1),
                              if (is.null(args$folds)) list(folds = 3), args))
    }
    repeat_data <- simulate_spectra(n = 70, p = 30, q = 2, seed = 31)
    tune_repeats <- function(...)
      korvane_tune(repeat_data$x, repeat_data$y, ncomp = 4,
                   n_neighbors = c(15, 40), kernel_width = c(0.5, Inf),
                   folds = 4, ...)
    environment()
  },
  # A stack of tuned points without calibration, and its queries.
  stack = function() {
    d <- simulate_spectra(n = 110, p = 30, seed = 35)
    stacked <- quiet_neighbour_check(
      korvane_tune(d$x[1:90, ], d$y[1:90, ], ncomp = 4,
                   n_neighbors = c(10, 50), kernel_width = 1, folds = 4,
                   stack = TRUE, calibrate = FALSE))
    queries <- d$x[-(1:90), ]
    environment()
  },
  # A model with and without its calibration.
  calibration = function() {
    d <- simulate_spectra(n = 60, p = 40, q = 1, seed = 1)
    fit <- korvane(d$x[1:50, ], d$y[1:50, ], ncomp = 3, n_neighbors = 20)
    calibrated <- korvane_calibrate(fit, folds = 3)
    environment()
  },
  # Local results of ten named queries with their neighbours, and the same
  # without them.
  neighbours = function() {
    d <- simulate_spectra(n = 90, p = 30, seed = 32)
    rownames(d$x) <- paste0("s", 1:90)
    fit <- korvane(d$x[1:80, ], d$y[1:80, ], ncomp = 3, n_neighbors = 15)
    local <- predict(fit, d$x[81:90, ], type = "local")
    stripped <- local
    stripped$neighbors <- NULL
    environment()
  },
  # Seven predictors with a distance space of their own.
  average = function() {
    d <- make_data(n = 45, p = 7, q = 1, m = 8, r = 3, seed = 5)
    environment()
  },
  # Data for the native routines' own argument checks, each with the
  # routines' callers of helper-native.R.
  native = function() {
    counts <- make_data(n = 12, p = 3, m = 2, seed = 4)
    shapes <- make_data(n = 20, p = 4, m = 3, seed = 2)
    local_data <- make_data(n = 20, p = 4, m = 3, seed = 27)
    general_data <- random_data(12, 3, 1, seed = 8)
    general_call <- function(comp_list = 1:2, ...)
      general(general_data$x, general_data$y, general_data$xq,
              comp_list = comp_list, ...)
    environment()
  })
