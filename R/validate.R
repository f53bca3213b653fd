# Argument checks of the R layer. Every check runs before any native call,
# so that a bad argument never leaves a computation half-done, and every
# message names the argument it is about.

input_error <- function(...) {
  structure(class = c("korvane_input_error", "error", "condition"),
            list(message = paste0(...), call = NULL))
}

stop_input <- function(...) stop(input_error(...))

# A warning of the package's own, of class `class` and "korvane_warning",
# so that callers can catch or silence just that kind.
# The first five of `values` (row or column numbers, row names) for a
# message, with ", ..." when there are more.
first_few <- function(values)
  paste0(paste(utils::head(values, 5), collapse = ", "),
         if (length(values) > 5) ", ...")

warn_korvane <- function(class, ...) {
  warning(structure(class = c(class, "korvane_warning", "warning",
                              "condition"),
                    list(message = paste0(...), call = NULL)))
}

# A numeric matrix from a matrix, a data frame of numeric columns or (for
# responses) a vector; logical and integer values become doubles. `label`
# is how messages name the value: the argument in backticks, or a phrase
# such as "the response of `formula`". Responses refuse logical values
# (`logical_ok = FALSE`), as they refuse factors: TRUE/FALSE is a class, not
# a quantity to regress on. Queries may have missing values
# (`missing_ok`), which predict()'s na.action deals with.
as_numeric_matrix <- function(value, name, allow_vector = FALSE,
                              label = paste0("`", name, "`"),
                              logical_ok = TRUE, missing_ok = FALSE) {
  if (is.data.frame(value)) {
    numeric_cols <- vapply(value, function(col)
      (is.numeric(col) || (logical_ok && is.logical(col))) && !is.factor(col),
      logical(1))
    if (!all(numeric_cols)) {
      bad <- names(value)[!numeric_cols]
      kinds <- unique(vapply(value[!numeric_cols], function(col)
        if (is.factor(col)) "factor" else class(col)[1], character(1)))
      stop_input(label, " must have numeric columns only, got ",
                 if (length(bad) == 1) "column " else "columns ",
                 name_list(bad), " of class ", paste(kinds, collapse = ", "))
    }
    value <- as.matrix(value)
  }
  if (!(is.matrix(value) || (allow_vector && is.atomic(value) &&
                              is.null(dim(value)) && !is.null(value))) ||
      !(is.numeric(value) || (logical_ok && is.logical(value))) ||
      is.factor(value))
    stop_input(label, " must be a numeric matrix",
               if (allow_vector) " or vector", ", got ", describe_type(value),
               if (!logical_ok && is.logical(value))
                 " (as.numeric() makes TRUE and FALSE 1 and 0, if that is meant)")
  if (is.null(dim(value))) {
    value_names <- names(value)
    value <- matrix(value, ncol = 1, dimnames = list(value_names, NULL))
  }
  if (!is.double(value)) storage.mode(value) <- "double"
  # Both counts from one native pass over the matrix, which allocates
  # nothing (anyNA(), min() and max() took three passes). Infinite values
  # are counted whether or not missing ones are allowed.
  counts <- .Call(`_korvane_nonfinite_counts_cpp`, value)
  missing_count <- if (missing_ok) 0 else counts[1]
  if (missing_count > 0)
    stop_input(label, " contains ", missing_count, " missing value",
               if (missing_count > 1) "s", " (NA or NaN); remove or impute ",
               if (missing_count > 1) "them" else "it", " first")
  infinite_count <- counts[2]
  if (infinite_count > 0)
    stop_input(label, " contains ", infinite_count, " infinite value",
               if (infinite_count > 1) "s")
  value
}

check_scalar <- function(value, name) {
  if (!is.numeric(value) || length(value) != 1 || is.na(value))
    stop_input("`", name, "` must be a single number, not ",
               if (length(value) != 1) paste("a vector of length", length(value))
               else describe_value(value))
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
    stop_input("`", name, "` must be one or more whole numbers of at least 1, ",
               "not ", describe_value(value))
  if (any(value < 1 | value != round(value) | !is.finite(value)))
    stop_input("`", name, "` must be whole numbers of at least 1, not ",
               paste(format(value[value < 1 | value != round(value) |
                                    !is.finite(value)]), collapse = ", "))
  as.integer(pmin(value, .Machine$integer.max))
}

# One of `choices` (several with `several_ok`), as match.arg() picks it:
# the whole default vector (or NULL, unless `null_ok` is FALSE) means the
# first, and values may be abbreviated; anything else is an input error
# naming the argument.
check_choice <- function(value, choices, name, several_ok = FALSE,
                         null_ok = TRUE) {
  if (is.null(value) && !null_ok)
    stop_input("`", name, "` must be ", if (several_ok) "any of " else "one of ",
               paste0("\"", choices, "\"", collapse = ", "), ", not NULL")
  tryCatch(match.arg(value, choices, several.ok = several_ok),
           error = function(e)
             stop_input("`", name, "` must be ",
                        if (several_ok) "any of " else "one of ",
                        paste0("\"", choices, "\"", collapse = ", "), ", not ",
                        describe_value(value)))
}

# What kind of value a message is about, in words: "a character matrix",
# "a data frame", "a list of length 2", "NULL".
describe_type <- function(value) {
  if (is.null(value)) return("NULL")
  type <- if (is.double(value)) "numeric" else typeof(value)
  kind <- if (is.data.frame(value)) "data frame"
          else if (is.factor(value)) "factor"
          else if (is.matrix(value)) paste(type, "matrix")
          else if (is.array(value)) paste(type, "array")
          else if (is.atomic(value)) paste(type, "vector")
          else if (is.function(value)) "function"
          else if (is.list(value) && !is.object(value)) "list"
          else paste(class(value)[1], "object")
  paste(if (grepl("^[aeiou]", kind)) "an" else "a", kind)
}

# A short description of a value for a message: short atomic values as
# code, anything else by its type and length.
describe_value <- function(value) {
  if (is.atomic(value) && !is.null(value) && length(value) <= 3 &&
      is.null(dim(value)) && !is.factor(value))
    return(paste(deparse(value, width.cutoff = 60L), collapse = " "))
  if (is.null(value)) return("NULL")
  paste0(describe_type(value),
         if (is.atomic(value) || (is.list(value) && !is.data.frame(value)))
           paste0(" of length ", length(value)))
}

# An argument without a default that the call left out (or misspelt).
check_required <- function(absent, name, what) {
  if (absent) stop_input("`", name, "` is required: ", what)
  invisible()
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
    stop_input("`hampel_probs` must be three probabilities, not ",
               describe_value(value))
  if (any(value <= 0.5 | value >= 1) || any(diff(value) <= 0))
    stop_input("`hampel_probs` must be ascending and inside (0.5, 1), not ",
               paste(format(value), collapse = ", "))
  as.double(value)
}

# A seed as set.seed() takes it: a number in the integer range, or NULL.
check_seed <- function(value, name = "seed") {
  if (is.null(value)) return(invisible())
  check_scalar(value, name)
  if (!is.finite(value) || abs(value) >= .Machine$integer.max + 1)
    stop_input("`", name, "` must be a number in the integer range (or ",
               "NULL), not ", format(value))
  invisible(value)
}

check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1 || is.na(value))
    stop_input("`", name, "` must be TRUE or FALSE, not ", describe_value(value))
  value
}

# Training predictors and responses as numeric matrices of matching rows,
# the response columns named ("y", or "y1", "y2", ... for several).
training_data <- function(x, y) {
  x <- as_numeric_matrix(x, "x")
  y <- as_numeric_matrix(y, "y", allow_vector = TRUE, logical_ok = FALSE)
  if (nrow(y) != nrow(x))
    stop_input("`y` must have one row per row of `x`: x has ", nrow(x),
               " rows but y has ", nrow(y))
  if (nrow(x) < 1) stop_input("`x` must have at least one row")
  if (ncol(x) < 1) stop_input("`x` must have at least one column")
  if (ncol(y) < 1) stop_input("`y` must have at least one column")
  check_column_names(colnames(x), "`x`")
  if (is.null(colnames(y)))
    colnames(y) <- if (ncol(y) == 1) "y" else paste0("y", seq_len(ncol(y)))
  list(x = x, y = y)
}

check_model <- function(object, name = "object") {
  if (!inherits(object, "korvane"))
    stop_input("`", name, "` must be a korvane model, not ", class(object)[1])
  invisible(object)
}

# Column names of training predictors identify the columns of later
# queries, so they must tell the columns apart: all present and unique, or
# none at all (then queries are matched by position).
check_column_names <- function(names, what) {
  if (is.null(names)) return(invisible())
  empty <- is.na(names) | names == ""
  if (any(empty))
    stop_input(what, " has ", sum(empty), " empty column name",
               if (sum(empty) > 1) "s", " (column", if (sum(empty) > 1) "s",
               " ", first_few(which(empty)), "): queries are matched to the ",
               "training columns by name, so name every column or none ",
               "(unname() matches them by position)")
  repeated <- unique(names[duplicated(names)])
  if (length(repeated) > 0)
    stop_input(what, " has duplicated column names ", name_list(repeated),
               ": queries are matched to the training columns by name, so ",
               "the names must be unique (make.unique() makes them so; ",
               "unname() matches queries by position)")
  invisible()
}

# A short list of names for a message: the first `most`, then "and N more".
name_list <- function(names, most = 5) {
  shown <- paste0("`", utils::head(names, most), "`")
  more <- length(names) - length(shown)
  paste0(paste(shown, collapse = ", "),
         if (more > 0) paste0(" and ", more, " more"))
}

# Query columns in the training layout. When both the training columns and
# `value` (a matrix or data frame) have names, columns are taken by name:
# reordered, extra columns left out, absent ones an error. Otherwise they
# are taken by position, and the counts must agree.
match_columns <- function(value, names, count, what,
                          whose = "the training predictors'") {
  given <- colnames(value)
  if (is.null(names) || is.null(given)) {
    if (ncol(value) != count)
      stop_input(what, " must have ", whose, " ", count, " column",
                 if (count != 1) "s", ", not ", ncol(value))
    return(value)
  }
  absent <- names[!names %in% given]
  if (length(absent) > 0)
    stop_input(what, " lacks ", length(absent), " of ", whose, " ", count,
               " column", if (count != 1) "s", " (matched by name): ",
               name_list(absent),
               if (length(absent) == count)
                 "; unname() it to match its columns by position")
  repeated <- unique(given[duplicated(given) & given %in% names])
  if (length(repeated) > 0)
    stop_input(what, " has more than one column named ",
               name_list(repeated), ", so they cannot be matched by name")
  index <- match(names, given)
  if (identical(index, seq_len(ncol(value)))) value
  else value[, index, drop = FALSE]
}

# Unknown arguments. Every user-facing function that takes `...` calls
# check_dots(dot_names(...), names(formals(<the function>)), passed) first:
# `passed` are the names that `...` may carry on to another function (the
# settings of a model, graphical parameters); anything else in `...` is an
# error that names it and, where one is close, suggests the argument meant.
# The candidates come from the formals, so new arguments count at once.
check_dots <- function(dots, formals, passed = character()) {
  if (length(dots) == 0) return(invisible())
  unnamed <- sum(dots == "")
  unknown <- unique(dots[dots != "" & !dots %in% passed])
  if (length(unknown) == 0 && unnamed == 0) return(invisible())
  candidates <- setdiff(unique(c(formals, passed)), "...")
  problems <- character()
  if (length(unknown) == 1) {
    near <- nearest_name(unknown, candidates)
    problems <- paste0("unknown argument `", unknown, "`",
                       if (!is.na(near)) paste0("; did you mean `", near, "`?"))
  } else if (length(unknown) > 1) {
    described <- vapply(unknown, function(name) {
      near <- nearest_name(name, candidates)
      paste0("`", name, "`",
             if (!is.na(near)) paste0(" (did you mean `", near, "`?)"))
    }, character(1))
    problems <- paste0("unknown arguments ", paste(described, collapse = ", "))
  }
  if (unnamed > 0)
    problems <- c(problems, paste0(
      unnamed, " unnamed argument", if (unnamed > 1) "s", " left over: ",
      "arguments beyond the positional ones must be named"))
  stop_input(paste(problems, collapse = "; "))
}

# Names of the arguments in `...`, "" for unnamed ones, without evaluating
# them (graphical arguments such as panel.first must stay unevaluated).
dot_names <- function(...) {
  count <- ...length()
  if (count == 0) return(character())
  names <- names(substitute(list(...)))[-1]
  if (is.null(names)) return(rep("", count))
  names[is.na(names)] <- ""
  names
}

# The closest candidate to a misspelt name: at most two edits away (and
# at most half its letters), ignoring case, or the only candidate that
# starts with it; NA when none is close.
nearest_name <- function(name, candidates) {
  if (length(candidates) == 0) return(NA_character_)
  distance <- drop(utils::adist(name, candidates, ignore.case = TRUE))
  best <- which.min(distance)
  if (distance[best] <= 2 && distance[best] <= nchar(name) / 2)
    return(candidates[best])
  starting <- candidates[startsWith(tolower(candidates), tolower(name))]
  if (length(starting) == 1) starting else NA_character_
}

# What the plot methods may pass on through `...`: plot.default's own
# arguments and the graphical parameters. (par() opens a device when none
# is open; the plot methods are about to draw on one anyway.)
graphical_argument_names <- function() {
  c("main", "sub", "xlab", "ylab", "xlim", "ylim", "log", "asp", "axes",
    "frame.plot", "ann", "type", "panel.first", "panel.last",
    names(graphics::par()))
}
