# Runs one case of the user-facing plan (api-cases.R) in the child R
# process and checks the shape of its result. Sourced by child.R with
# --target=api; korvane is loaded.
#
# The set-up steps and the call are evaluated in a fresh environment where
# every argument value is bound to a name of its own, so that the calls
# (and the calls that the models keep) stay short. Formulas get that
# environment, so that `subset` and `na.action` are found as they would be
# at the prompt.

build_call <- function(planned, env) {
  args <- planned$args
  counter <- length(ls(env, all.names = TRUE))
  exprs <- lapply(seq_along(args), function(i) {
    value <- args[[i]]
    if (is.name(value)) return(value)
    if (inherits(value, "formula")) environment(value) <- env
    counter <<- counter + 1
    name <- sprintf(".arg%d", counter)
    assign(name, value, envir = env)
    as.name(name)
  })
  names(exprs) <- names(args)
  as.call(c(list(as.name(planned$fun)), exprs))
}

# The arguments of the call as the method receives them (partial matching
# and positions resolved), evaluated.
matched_args <- function(case, call, env) {
  method <- get(case$method, envir = asNamespace("korvane"))
  matched <- as.list(match.call(method, call, expand.dots = TRUE))[-1]
  lapply(matched, eval, envir = env)
}

query_count <- function(newdata, p, object) {
  if (is.null(newdata)) return(nrow(object$x))
  if (is.data.frame(newdata) || !is.null(dim(newdata))) return(nrow(newdata))
  if (p == 1) length(newdata) else 1L
}

choice <- function(value, choices) {
  if (is.null(value)) return(choices[1])
  choices[pmatch(value[1], choices)]
}

# What is wrong with a result, or character(0).
problems <- function(case, result, args, env) {
  value <- result$value
  out <- character(0)
  need <- function(ok, what) if (!isTRUE(ok)) out <<- c(out, what)
  object <- args$object
  if (is.null(object)) object <- args$x
  check_model <- function(model, calibrated = FALSE) {
    need(inherits(model, "korvane"), "not a korvane model")
    if (!inherits(model, "korvane")) return()
    need(is.matrix(model$x) && is.double(model$x) && nrow(model$x) >= 1 &&
           ncol(model$x) >= 1, "x is no non-empty double matrix")
    need(is.matrix(model$y) && is.double(model$y) &&
           nrow(model$y) == nrow(model$x) && ncol(model$y) >= 1 &&
           !is.null(colnames(model$y)), "y does not match x")
    s <- model$settings
    need(s$ncomp >= 1 && s$ncomp <= max(1, min(nrow(model$x) - 1,
                                               ncol(model$x))),
         "ncomp out of range")
    need(s$n_neighbors >= 1 && s$n_neighbors <= nrow(model$x),
         "n_neighbors out of range")
    coords <- if (model$distance$type == "raw") model$x else model$distance$train
    need(is.matrix(coords) && nrow(coords) == nrow(model$x),
         "distance coordinates do not match x")
    if (calibrated) {
      cal <- model$calibration
      need(is.list(cal), "no calibration")
      if (is.list(cal))
        need(identical(dim(cal$residuals),
                       c(nrow(model$x), ncol(model$y), as.integer(cal$ncomp))) &&
               identical(dim(cal$scores), dim(cal$residuals)) &&
               length(cal$folds) == nrow(model$x),
             "calibration arrays of the wrong shape")
    }
  }
  check_intervals <- function(iv, m, q, responses) {
    one <- function(x) is.matrix(x) && is.double(x) && nrow(x) == m &&
      identical(colnames(x), c("fit", "lwr", "upr")) &&
      all(x[, "lwr"] <= x[, "upr"], na.rm = TRUE)
    if (q == 1) need(one(iv), "interval matrix of the wrong shape")
    else need(is.list(iv) && length(iv) == q &&
                identical(names(iv), responses) &&
                all(vapply(iv, one, logical(1))),
              "interval list of the wrong shape")
  }
  check_local <- function(local, object, m, ncomp, interval) {
    n <- nrow(object$x); p <- ncol(object$x); q <- ncol(object$y)
    need(inherits(local, "korvane_local"), "not a korvane_local object")
    if (!inherits(local, "korvane_local")) return()
    need(identical(dim(local$predictions), c(m, q)), "predictions dims")
    need(identical(dim(local$coefficients), c(m, p, q)), "coefficients dims")
    need(identical(dim(local$vip), c(m, p)), "vip dims")
    need(is.logical(local$selected) && identical(dim(local$selected), c(m, p)),
         "selected dims")
    # The eleven native columns, the global GH score, and for a calibrated
    # model the six calibrated columns (ratios, flags, fallbacks).
    need(is.data.frame(local$reliability) && nrow(local$reliability) == m &&
           ncol(local$reliability) ==
             if (is.null(object$calibration)) 12 else 18,
         "reliability shape")
    need(identical(dim(local$weight_sums), c(n, 2L)), "weight_sums dims")
    need(identical(dim(local$selection_counts), c(p, ncomp)),
         "selection_counts dims")
    need(length(local$component_counts) == ncomp, "component_counts length")
    need(identical(as.integer(local$ncomp), ncomp), "ncomp field")
    need(identical(colnames(local$predictions), colnames(object$y)),
         "prediction column names")
    if (interval == "prediction")
      check_intervals(local$intervals, m, q, colnames(object$y))
  }

  switch(case$check,
    model = check_model(value),
    calibrated = check_model(value, calibrated = TRUE),
    response = , interval = , local = {
      p <- ncol(object$x); q <- ncol(object$y)
      m <- query_count(args$newdata, p, object)
      interval <- choice(args$interval, c("none", "prediction"))
      type <- choice(args$type, c("response", "local"))
      counts <- if (!is.null(args$ncomp)) as.integer(args$ncomp)
                else if (type == "local" || interval == "prediction")
                  object$settings$ncomp
                else seq_len(object$settings$ncomp)
      if (type == "local") {
        check_local(value, object, m, counts, interval)
      } else if (interval == "prediction") {
        check_intervals(value, m, q, colnames(object$y))
      } else {
        need(is.array(value) && is.double(value) &&
               identical(dim(value), c(m, q, length(counts))),
             sprintf("prediction array dims %s, not %s",
                     paste(dim(value), collapse = "x"),
                     paste(c(m, q, length(counts)), collapse = "x")))
        dn <- dimnames(value)
        need(is.list(dn) && length(dn) == 3 &&
               identical(dn[[2]], colnames(object$y)) &&
               identical(dn[[3]], paste(counts, "comps")),
             "prediction dimnames")
      }
    },
    coef = {
      if (inherits(object, "korvane_local")) {
        m <- nrow(object$predictions); p <- dim(object$coefficients)[2]
        q <- ncol(object$predictions)
      } else {
        p <- ncol(object$x); q <- ncol(object$y)
        m <- query_count(args$newdata, p, object)
      }
      need(is.array(value) && is.double(value) &&
             identical(dim(value), c(m, p, q)), "coefficient array dims")
    },
    tune = {
      need(inherits(value, "korvane_tune"), "not a korvane_tune object")
      if (inherits(value, "korvane_tune")) {
        g <- nrow(value$grid); a <- value$ncomp
        n <- length(value$folds); q <- dim(value$rmsecv)[2]
        need(is.data.frame(value$grid) && g >= 1, "grid")
        need(identical(dim(value$rmsecv), c(g, q, as.integer(a))) &&
               identical(dim(value$r2), dim(value$rmsecv)), "rmsecv dims")
        need(identical(dim(value$criterion), c(g, as.integer(a))),
             "criterion dims")
        need(identical(dim(value$predictions), c(n, q, as.integer(a))),
             "cross-validated prediction dims")
        check_model(value$model, calibrated = !isFALSE(args$calibrate))
        need(nrow(value$model$x) == n, "model rows differ from the folds'")
      }
    },
    summary_model = {
      need(inherits(value, "summary.korvane"), "not a summary.korvane")
      need(identical(dim(value$responses), c(ncol(object$y), 4L)),
           "response summary dims")
      printed <- withVisible(print(value))
      need(!printed$visible && identical(printed$value, value),
           "print of the summary")
    },
    summary_local = {
      need(inherits(value, "summary.korvane_local"),
           "not a summary.korvane_local")
      need(value$queries == nrow(object$predictions), "query count")
      printed <- withVisible(print(value))
      need(!printed$visible && identical(printed$value, value),
           "print of the summary")
    },
    print = , plot_invisible = {
      need(!result$visible, "returned visibly")
      need(identical(value, object), "did not return its argument")
    },
    plot_tune = {
      need(!result$visible, "returned visibly")
      which <- if (!"which" %in% names(args)) "rmsecv"
               else match.arg(args$which, c("rmsecv", "heatmap"))
      need(is.list(value) && identical(names(value), which),
           "not one element per chart")
      rows <- c(rmsecv = length(object$criterion),
                heatmap = length(unique(object$grid$n_neighbors)) *
                  length(unique(object$grid$kernel_width)))
      need(is.data.frame(value[[1]]) && nrow(value[[1]]) == rows[[which]],
           sprintf("%s data of the wrong shape", which))
    },
    plot_accuracy = {
      need(!result$visible, "returned visibly")
      choices <- c("rmsep", "observed", "residuals")
      which <- if (!"which" %in% names(args)) "rmsep"
               else match.arg(args$which, choices, several.ok = TRUE)
      need(is.list(value) && identical(names(value), which),
           "not one element per chart")
      rows <- c(rmsep = length(object$rmsep), observed = object$queries,
                residuals = object$queries)
      for (chart in intersect(names(value), which))
        need(is.data.frame(value[[chart]]) &&
               nrow(value[[chart]]) == rows[[chart]],
             sprintf("%s data of the wrong shape", chart))
    },
    plot_local = {
      need(!result$visible, "returned visibly")
      choices <- c("reliability", "vip", "weights")
      which <- if (!"which" %in% names(args)) choices
               else match.arg(args$which, choices, several.ok = TRUE)
      need(is.list(value) && identical(names(value), which),
           "not one element per chart")
      rows <- c(reliability = nrow(object$predictions),
                vip = ncol(object$vip), weights = nrow(object$weight_sums))
      for (chart in intersect(names(value), which))
        need(is.data.frame(value[[chart]]) &&
               nrow(value[[chart]]) == rows[[chart]],
             sprintf("%s data of the wrong shape", chart))
    },
    accuracy = {
      need(inherits(value, "korvane_accuracy"), "not a korvane_accuracy")
      predicted <- args$predicted
      if (inherits(predicted, "korvane_local")) {
        m <- nrow(predicted$predictions); q <- ncol(predicted$predictions)
        a <- 1L
      } else if (length(dim(predicted)) == 3) {
        m <- dim(predicted)[1]; q <- dim(predicted)[2]; a <- dim(predicted)[3]
      } else {
        predicted <- as.matrix(predicted)
        m <- nrow(predicted); q <- ncol(predicted); a <- 1L
      }
      need(identical(dim(value$rmsep), c(q, a)) &&
             identical(dim(value$r2), c(q, a)), "accuracy matrix dims")
      need(value$queries == m, "query count")
    },
    out <- c(out, paste("no check", case$check)))
  out
}

# Outcome of one case: "value" (well-formed), "malformed" (with what is
# wrong as its class), "error", or "setup" (a set-up step failed: the plan
# made an invalid object, or valid input failed).
evaluate_case <- function(case) {
  env <- new.env(parent = globalenv())
  for (step in names(case$setup)) {
    made <- tryCatch(eval(build_call(case$setup[[step]], env), env),
                     error = function(e) e)
    if (inherits(made, "error"))
      return(list(outcome = "setup", class = paste("setup", step),
                  message = paste(class(made)[1], conditionMessage(made))))
    assign(step, made, envir = env)
  }
  call <- build_call(case$call, env)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  result <- withVisible(eval(call, env))
  args <- tryCatch(matched_args(case, call, env), error = function(e) NULL)
  wrong <- if (is.null(args)) "arguments could not be matched"
           else problems(case, result, args, env)
  if (length(wrong))
    list(outcome = "malformed", class = paste(wrong, collapse = "; "),
         message = "")
  else list(outcome = "value", class = class(result$value)[1], message = "")
}
