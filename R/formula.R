# The formula interface of korvane() and korvane_tune(): the model frame,
# na.action, and the predictors as a numeric matrix (matrix columns of
# the data such as spectra kept whole).

# The parts of a model that only the formula interface has: the terms
# (to read the predictors of new data), the training columns of matrix
# variables (to match those of new data by name) and the rows na.action
# removed.
formula_model <- function(fit, model_data) {
  fit$terms <- model_data$terms
  fit$predictor_columns <- model_data$predictor_columns
  fit$na.action <- model_data$na.action
  fit
}

# Predictors, responses and terms of a formula method's call, from a model
# frame built like lm()'s, and the result of the call's `na.action` (by
# default getOption("na.action")) on the rows with missing values.
formula_data <- function(call, formula, env) {
  frame_call <- call[c(1L, match(c("formula", "data", "subset"),
                                 names(call), 0L))]
  names(frame_call)[2] <- "formula"
  frame_call$na.action <- quote(stats::na.pass)
  frame_call$drop.unused.levels <- TRUE
  frame_call[[1L]] <- quote(stats::model.frame)
  frame <- tryCatch(eval(frame_call, env), error = function(e)
    stop_input("`formula`, `data` and `subset` must give the model's ",
               "variables: ", conditionMessage(e),
               asis_hint(tryCatch(eval(call$data, env),
                                  error = function(e) NULL))))
  terms <- attr(frame, "terms")
  response <- attr(terms, "response")
  predictor_columns <- list()
  for (name in names(frame)[setdiff(seq_along(frame), response)]) {
    value <- frame[[name]]
    if (!is.matrix(value)) next
    check_numeric_matrix_variable(value, paste0("`", name, "`"))
    check_column_names(colnames(value), paste0("`", name, "`"))
    predictor_columns[[name]] <- list(names = colnames(value),
                                      ncol = ncol(value))
  }
  rows <- nrow(frame)
  frame <- apply_na_action(frame, call$na.action, env)
  attr(frame, "terms") <- terms
  y <- stats::model.response(frame)
  if (is.null(y)) stop_input("`formula` must have a response")
  x <- formula_predictors(terms, frame)
  check_column_names(colnames(x), "the predictors of `formula`")
  y <- as_numeric_matrix(y, "formula", allow_vector = TRUE,
                         label = "the response of `formula`",
                         logical_ok = FALSE)
  if (is.null(colnames(y)) && ncol(y) == 1)
    colnames(y) <- deparse(formula[[2]])
  list(x = x, y = y, terms = terms, predictor_columns = predictor_columns,
       na.action = attr(frame, "na.action"), rows = rows)
}

# A matrix variable of a formula (spectra) must hold numbers: model.matrix()
# would fail on a character matrix with a message about rows that says
# nothing of the cause.
check_numeric_matrix_variable <- function(value, what) {
  if (!is.numeric(value) && !is.logical(value))
    stop_input(what, " must be a numeric matrix, got ", describe_type(value))
  invisible()
}

# Where a formula's function failed on data with a matrix column of class
# "AsIs" (as I() makes it), the likely cause: some preprocessing functions
# refuse that class, and unclass() removes it.
asis_hint <- function(data) {
  if (!is.list(data) ||
      !any(vapply(data, function(v) is.matrix(v) && inherits(v, "AsIs"),
                  logical(1))))
    return("")
  paste0(" (a function of the formula may refuse a matrix column of class ",
         "\"AsIs\", as I() makes it: call it on unclass() of the column, ",
         "as in f(unclass(NIR)))")
}

# The model frame after the call's na.action (the expression `action`, or
# getOption("na.action") when it is NULL) has dealt with its incomplete rows.
apply_na_action <- function(frame, action, env) {
  handler <- if (is.null(action)) getOption("na.action", "na.omit")
             else eval(action, env)
  label <- if (!is.null(action)) paste(deparse(action), collapse = " ")
           else if (is.character(handler)) handler
           else "getOption(\"na.action\")"
  if (is.character(handler) && length(handler) == 1)
    handler <- tryCatch(get(handler, mode = "function", envir = env),
                        error = function(e) NULL)
  if (!is.function(handler))
    stop_input("`na.action` must be a function such as na.omit or na.fail, ",
               "or the name of one, not ", label)
  incomplete <- sum(!stats::complete.cases(frame))
  if (incomplete == 0) return(frame)
  rows <- if (incomplete == 1) "row" else "rows"
  cleaned <- tryCatch(handler(frame), error = function(e)
    stop_input("`na.action` (", label, ") refused the ", incomplete, " ",
               rows, " with missing values (NA or NaN) in the formula's ",
               "variables: ", conditionMessage(e)))
  if (!is.data.frame(cleaned))
    stop_input("`na.action` (", label, ") must return the model frame")
  if (nrow(cleaned) == 0)
    stop_input("no rows are left: all ", nrow(frame), " ", rows, " have ",
               "missing values (NA or NaN) in the formula's variables")
  cleaned
}

# The predictor columns of a model frame; `label` names them in messages.
formula_predictors <- function(terms, frame,
                               label = "the predictors of `formula`",
                               missing_ok = FALSE) {
  terms <- stats::delete.response(terms)
  attr(terms, "intercept") <- 0
  x <- tryCatch(stats::model.matrix(terms, frame), error = function(e)
    stop_input(label, " cannot be made into predictor columns: ",
               conditionMessage(e)))
  attr(x, "assign") <- NULL
  attr(x, "contrasts") <- NULL
  as_numeric_matrix(x, "formula", label = label, missing_ok = missing_ok)
}
