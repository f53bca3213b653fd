# Argument checks of the R layer. Every check runs before any native call,
# so that a bad argument never leaves a computation half-done, and every
# message names the argument it is about.

input_error <- function(...) {
  structure(class = c("korvane_input_error", "error", "condition"),
            list(message = paste0(...), call = NULL))
}

stop_input <- function(...) stop(input_error(...))

# A numeric matrix from a matrix, a data frame of numeric columns or (for
# responses) a vector; logical and integer values become doubles.
as_numeric_matrix <- function(value, name, allow_vector = FALSE) {
  if (is.data.frame(value)) {
    numeric_cols <- vapply(value, function(col)
      is.numeric(col) || is.logical(col), logical(1))
    if (!all(numeric_cols))
      stop_input("`", name, "` must be numeric: column(s) ",
                 paste(names(value)[!numeric_cols], collapse = ", "),
                 " are not")
    value <- as.matrix(value)
  }
  if (is.null(dim(value)) && allow_vector && is.atomic(value)) {
    value_names <- names(value)
    value <- matrix(value, ncol = 1, dimnames = list(value_names, NULL))
  }
  if (!is.matrix(value) || !(is.numeric(value) || is.logical(value)))
    stop_input("`", name, "` must be a numeric matrix",
               if (allow_vector) " or vector", ", not ",
               class(value)[1])
  if (!is.double(value)) storage.mode(value) <- "double"
  missing_count <- sum(is.na(value))
  if (missing_count > 0)
    stop_input("`", name, "` contains ", missing_count, " missing value",
               if (missing_count > 1) "s", " (NA or NaN); remove or impute ",
               if (missing_count > 1) "them" else "it", " first")
  infinite_count <- sum(is.infinite(value))
  if (infinite_count > 0)
    stop_input("`", name, "` contains ", infinite_count, " infinite value",
               if (infinite_count > 1) "s")
  value
}

check_scalar <- function(value, name) {
  if (!is.numeric(value) || length(value) != 1 || is.na(value))
    stop_input("`", name, "` must be a single number, not ",
               if (length(value) != 1) paste("a vector of length", length(value))
               else deparse(value))
  invisible(value)
}

check_count <- function(value, name, minimum = 1) {
  check_scalar(value, name)
  if (value < minimum || value != round(value) || !is.finite(value))
    stop_input("`", name, "` must be a whole number of at least ", minimum,
               ", not ", format(value))
  as.integer(min(value, .Machine$integer.max))
}

check_counts <- function(value, name) {
  if (!is.numeric(value) || length(value) == 0 || anyNA(value))
    stop_input("`", name, "` must be one or more whole numbers of at least 1")
  if (any(value < 1 | value != round(value) | !is.finite(value)))
    stop_input("`", name, "` must be whole numbers of at least 1, not ",
               paste(format(value[value < 1 | value != round(value) |
                                    !is.finite(value)]), collapse = ", "))
  as.integer(value)
}

check_kernel_width <- function(value, name = "kernel_width") {
  check_scalar(value, name)
  if (!(value > 0))
    stop_input("`", name, "` must be positive (Inf weights every neighbour ",
               "equally), not ", format(value))
  as.double(value)
}

check_fraction <- function(value, name, lower_open = FALSE) {
  check_scalar(value, name)
  ok <- if (lower_open) value > 0 && value < 1 else value >= 0 && value < 1
  if (!ok)
    stop_input("`", name, "` must lie in ", if (lower_open) "(0, 1)" else "[0, 1)",
               ", not ", format(value))
  as.double(value)
}

check_hampel_probs <- function(value) {
  if (!is.numeric(value) || length(value) != 3 || anyNA(value))
    stop_input("`hampel_probs` must be three probabilities")
  if (any(value <= 0.5 | value >= 1) || any(diff(value) <= 0))
    stop_input("`hampel_probs` must be ascending and inside (0.5, 1), not ",
               paste(format(value), collapse = ", "))
  as.double(value)
}

check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1 || is.na(value))
    stop_input("`", name, "` must be TRUE or FALSE")
  value
}

# Training predictors and responses as numeric matrices of matching rows,
# the response columns named ("y", or "y1", "y2", ... for several).
training_data <- function(x, y) {
  x <- as_numeric_matrix(x, "x")
  y <- as_numeric_matrix(y, "y", allow_vector = TRUE)
  if (nrow(y) != nrow(x))
    stop_input("`y` must have one row per row of `x`: x has ", nrow(x),
               " rows but y has ", nrow(y))
  if (nrow(x) < 1) stop_input("`x` must have at least one row")
  if (ncol(x) < 1) stop_input("`x` must have at least one column")
  if (ncol(y) < 1) stop_input("`y` must have at least one column")
  if (is.null(colnames(y)))
    colnames(y) <- if (ncol(y) == 1) "y" else paste0("y", seq_len(ncol(y)))
  list(x = x, y = y)
}

check_model <- function(object, name = "object") {
  if (!inherits(object, "korvane"))
    stop_input("`", name, "` must be a korvane model, not ", class(object)[1])
  invisible(object)
}

check_no_dots <- function(dots, fun) {
  if (length(dots) > 0)
    stop_input("unknown argument", if (length(dots) > 1) "s", " to ", fun,
               "(): ", paste(names(dots), collapse = ", "))
}
