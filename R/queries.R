# The query rows of predict(): new data matched to the training
# predictors' layout (by name or position, formula terms, matrix columns
# of a data frame spread out), rows with missing values set aside by
# na.action and the results spread back among them.

# The query rows as given (the training rows themselves without new data,
# with their own coordinates for a model on user coordinates), and the
# queries' coordinates where the caller gave them.
given_queries <- function(object, newdata, newdist, no_newdata) {
  if (!no_newdata)
    return(list(x = query_predictors(object, newdata), newdist = newdist))
  if (object$distance$type == "user" && is.null(newdist))
    newdist <- training_coordinates(object)
  list(x = object$x, newdist = newdist)
}

# `na.action` of predict(): a function such as na.pass, or the name of one;
# `expression` is how the call wrote it, for messages.
query_na_action <- function(action, expression) {
  label <- paste(deparse(expression, width.cutoff = 60L), collapse = " ")
  if (is.character(action) && length(action) == 1)
    action <- tryCatch(get(action, mode = "function"), error = function(e) NULL)
  if (!is.function(action))
    stop_input("`na.action` must be a function such as na.pass, na.omit or ",
               "na.fail, or the name of one, not ", label)
  list(handler = action, label = label)
}

# Which query rows the result holds and which of them are predicted, after
# `na_action` has dealt with the rows that have missing predictors; NULL
# when every row is complete. The handler sees a one-column data frame that
# is NA exactly in those rows, so that any function that treats a model
# frame's incomplete rows (na.omit, na.exclude, na.fail, na.pass or one of
# the user's) treats the queries the same way. Complete rows that are
# `undefined` (without coordinates in the distance space) are no missing
# values: they stay in the result whatever `na_action`, as NA rows.
query_rows <- function(x_query, na_action, undefined = NULL) {
  incomplete <- !stats::complete.cases(x_query)
  undefined <- if (is.null(undefined)) logical(nrow(x_query))
               else undefined & !incomplete
  if (!any(incomplete)) {
    if (!any(undefined)) return(NULL)
    return(list(shown = seq_len(nrow(x_query)), predicted = which(!undefined),
                names = rownames(x_query), na.action = NULL))
  }
  if (is.null(na_action)) na_action <- list(handler = stats::na.pass,
                                            label = "na.pass")
  m <- nrow(x_query)
  frame <- data.frame(row = ifelse(incomplete, NA_integer_, seq_len(m)))
  count <- sum(incomplete)
  rows_text <- if (count == 1) "row" else "rows"
  handled <- tryCatch(na_action$handler(frame), error = function(e)
    stop_input("`newdata` has ", count, " ", rows_text, " with missing ",
               "values (NA or NaN) in the predictors (", rows_text, " ",
               first_few(which(incomplete)), "), which `na.action` (",
               na_action$label, ") refuses: ", conditionMessage(e),
               "; na.pass (the default) gives such rows NA predictions and ",
               "na.omit leaves them out"))
  if (!is.data.frame(handled) || !"row" %in% names(handled))
    stop_input("`na.action` (", na_action$label, ") must return the data ",
               "frame it is given, with or without some of its rows")
  dropped <- attr(handled, "na.action")
  kept <- if (is.null(dropped)) seq_len(m) else seq_len(m)[-dropped]
  if (length(kept) != nrow(handled))
    stop_input("`na.action` (", na_action$label, ") must record the rows it ",
               "leaves out as its result's \"na.action\" attribute, as ",
               "na.omit does")
  if (!is.null(dropped)) {
    dropped <- structure(as.integer(dropped), class = class(dropped),
                         names = if (!is.null(rownames(x_query)))
                           rownames(x_query)[dropped]
                         else as.character(dropped))
  }
  # na.exclude leaves rows out of the computation but keeps their place.
  shown <- if (inherits(dropped, "exclude")) seq_len(m) else kept
  list(shown = shown,
       predicted = intersect(kept, which(!incomplete & !undefined)),
       names = rownames(x_query)[shown], na.action = dropped)
}

# The rows of predict() without new data: the training rows, and with a
# formula model fitted with na.exclude, NA rows where it left rows out, as
# predict() and fitted() of lm do.
training_rows <- function(object) {
  dropped <- object$na.action
  if (!inherits(dropped, "exclude")) return(NULL)
  total <- nrow(object$x) + length(dropped)
  shown <- seq_len(total)
  names <- rep(NA_character_, total)
  names[-dropped] <- if (is.null(rownames(object$x))) seq_len(nrow(object$x))
                     else rownames(object$x)
  names[dropped] <- names(dropped)
  list(shown = shown, predicted = seq_len(nrow(object$x)),
       index = shown[-dropped], names = names, na.action = NULL)
}

# A result for the predicted rows, spread over the rows shown: NA rows
# (and NA diagnostics) where a row was not predicted, the rows named as
# the queries were.
spread_queries <- function(result, rows) {
  positions <- if (!is.null(rows$index)) rows$index
               else match(rows$predicted, rows$shown)
  index <- rep(NA_integer_, length(rows$shown))
  index[positions] <- seq_along(positions)
  names <- rows$names
  by_row <- function(value) {
    if (is.null(value)) return(NULL)
    if (is.data.frame(value)) {
      value <- value[index, , drop = FALSE]
      rownames(value) <- if (is.null(names)) NULL else make.unique(names)
      return(value)
    }
    dims <- dim(value)
    value <- if (length(dims) == 3) value[index, , , drop = FALSE]
             else value[index, , drop = FALSE]
    labels <- dimnames(value)
    if (is.null(labels)) labels <- vector("list", length(dims))
    labels[1] <- list(names)
    dimnames(value) <- labels
    value
  }
  if (inherits(result, "korvane_local")) {
    for (part in c("predictions", "coefficients", "vip", "selected",
                   "reliability", "count_weights"))
      if (!is.null(result[[part]])) result[[part]] <- by_row(result[[part]])
    if (!is.null(result$intervals))
      result$intervals <- spread_intervals(result$intervals, by_row)
    if (!is.null(result$neighbors))
      for (part in c("index", "distance", "weight", "x"))
        result$neighbors[[part]] <- by_row(result$neighbors[[part]])
    result$na.action <- rows$na.action
    return(result)
  }
  result <- if (is.list(result)) spread_intervals(result, by_row)
            else by_row(result)
  attr(result, "na.action") <- rows$na.action
  result
}

spread_intervals <- function(intervals, by_row) {
  if (!is.list(intervals)) return(by_row(intervals))
  lapply(intervals, by_row)
}

# Query predictors in the training predictors' layout: columns matched by
# name where both sides have names, by position otherwise.
query_predictors <- function(object, newdata) {
  if (!is.null(object$terms)) return(formula_query(object, newdata))
  x_query <- query_vector(newdata, ncol(object$x))
  if (is.data.frame(x_query)) x_query <- spread_matrix_columns(x_query)
  if (is.data.frame(x_query) || is.matrix(x_query))
    x_query <- match_columns(x_query, colnames(object$x), ncol(object$x),
                             "`newdata`")
  as_numeric_matrix(x_query, "newdata", missing_ok = TRUE)
}

# A data frame whose matrix columns (spectra beside their response, as in
# the pls package's data sets) are spread into columns of their own,
# named by the matrix's own column names.
spread_matrix_columns <- function(frame) {
  spread <- vapply(frame, is.matrix, logical(1))
  if (!any(spread)) return(frame)
  pieces <- lapply(names(frame), function(name) {
    value <- frame[[name]]
    if (!is.matrix(value)) return(frame[name])
    value <- unclass(value)
    if (is.null(colnames(value)))
      colnames(value) <- paste0(name, ".", seq_len(ncol(value)))
    as.data.frame(value, optional = TRUE)
  })
  result <- do.call(cbind, pieces)
  row.names(result) <- if (.row_names_info(frame) > 0) row.names(frame)
  result
}

# A numeric vector is one query whose names, if any, name the predictors;
# with a single predictor it holds one query per value.
query_vector <- function(newdata, p) {
  if (!is.null(dim(newdata)) || !(is.numeric(newdata) || is.logical(newdata)))
    return(newdata)
  if (p == 1)
    return(matrix(newdata, ncol = 1, dimnames = list(names(newdata), NULL)))
  matrix(newdata, nrow = 1, dimnames = list(NULL, names(newdata)))
}

# Query predictors of a formula model. A data frame gives the formula's
# variables by name, and a matrix variable's columns are matched to its
# training columns like the columns of a matrix query. A matrix (or
# vector) is the variable itself when the formula has a single matrix
# variable, is taken by its column names as the variables otherwise, and
# without names gives the model's predictor columns by position.
formula_query <- function(object, newdata) {
  terms <- stats::delete.response(object$terms)
  columns <- object$predictor_columns
  variables <- all.vars(terms)
  if (!is.data.frame(newdata)) {
    newdata <- query_vector(newdata, ncol(object$x))
    if (!is.matrix(newdata))
      return(as_numeric_matrix(newdata, "newdata", missing_ok = TRUE))
    if (length(variables) == 1 && length(columns) == 1) {
      newdata <- stats::setNames(data.frame(I(newdata)), variables)
    } else if (!is.null(colnames(newdata))) {
      newdata <- as.data.frame(newdata)
    } else {
      return(as_numeric_matrix(
        match_columns(newdata, NULL, ncol(object$x), "`newdata`"), "newdata",
        missing_ok = TRUE))
    }
  }
  absent <- setdiff(variables, names(newdata))
  lacking <- if (length(absent)) paste0("it lacks ", name_list(absent))
  frame <- tryCatch(
    stats::model.frame(terms, newdata, na.action = stats::na.pass),
    error = function(e)
      stop_input("`newdata` must hold the formula's predictors",
                 if (length(lacking)) paste0(" (", lacking, ")"), ": ",
                 conditionMessage(e), asis_hint(newdata)))
  # A variable absent from newdata may still be found elsewhere (in the
  # formula's environment): with its own number of rows, that is no query.
  if (nrow(frame) != nrow(newdata))
    stop_input("`newdata` must hold the formula's predictors: ",
               if (length(lacking)) paste0(lacking, "; "),
               "the variables found have ", nrow(frame), " rows, not ",
               nrow(newdata))
  for (name in names(frame))
    if (is.matrix(frame[[name]]))
      check_numeric_matrix_variable(frame[[name]],
                                    paste0("`newdata`'s `", name, "`"))
  for (name in intersect(names(columns), names(frame))) {
    training <- columns[[name]]
    value <- frame[[name]]
    if (!is.matrix(value)) value <- as.matrix(value)
    frame[[name]] <- match_columns(value, training$names, training$ncol,
                                   paste0("`newdata`'s `", name, "`"),
                                   whose = "its training")
  }
  x_query <- formula_predictors(terms, frame, "`newdata`", missing_ok = TRUE)
  if (is.null(rownames(newdata)) ||
      identical(rownames(newdata), as.character(seq_len(nrow(newdata)))))
    rownames(x_query) <- NULL
  if (ncol(x_query) != ncol(object$x))
    stop_input("`newdata` must have the training predictors' ",
               ncol(object$x), " columns, not ", ncol(x_query))
  x_query
}
