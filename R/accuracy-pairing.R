# What korvane_accuracy() compares: the predictions in one shape (queries
# x responses x counts) whatever form predict() gave them in, and the
# observed values paired with them by name.

# Predictions as an array queries x responses x counts; a local result's
# single count is named by the components it was made with.
accuracy_predictions <- function(predicted) {
  count_label <- "prediction"
  if (inherits(predicted, "korvane_local")) {
    count_label <- if (!is.null(predicted$ncomp_average))
                     average_label(predicted$ncomp_average)
                   else paste(predicted$ncomp, "comps")
    predicted <- predicted$predictions
  } else if (is_interval_list(predicted)) {
    fits <- lapply(predicted, function(m) m[, "fit"])
    predicted <- matrix(unlist(fits, use.names = FALSE),
                        ncol = length(fits),
                        dimnames = list(rownames(predicted[[1]]),
                                        names(predicted)))
  } else if (is_interval_matrix(predicted)) {
    predicted <- predicted[, "fit", drop = FALSE]
    colnames(predicted) <- NULL
  }
  if (is.null(dim(predicted)) || length(dim(predicted)) == 2) {
    if (is.list(predicted) && !is.data.frame(predicted))
      stop_input("`predicted` must be a prediction array, a korvane_local ",
                 "object, prediction intervals, or a numeric matrix or ",
                 "vector, not a list of anything else")
    predicted <- as.matrix(predicted)
    predicted <- array(predicted, c(dim(predicted), 1),
                       dimnames = list(rownames(predicted),
                                       colnames(predicted), count_label))
  }
  predicted
}

# The matrix that predict(interval = "prediction") gives for one response.
is_interval_matrix <- function(value)
  is.matrix(value) && identical(colnames(value), c("fit", "lwr", "upr"))

# The list of them, named by response, that it gives for several.
is_interval_list <- function(value)
  is.list(value) && !is.data.frame(value) && length(value) > 0 &&
    !is.null(names(value)) && all(vapply(value, is_interval_matrix, logical(1)))

# `observed` with its columns in the order of the predictions' responses
# and its rows in the order of their queries, wherever both carry names.
paired_observed <- function(observed, query_names, response_names) {
  if (!default_response_names(response_names)) {
    order <- name_order(colnames(observed), response_names, ncol(observed))
    if (anyNA(order))
      stop_input("`observed` has columns ", name_list(colnames(observed)),
                 " but the predictions are for ", name_list(response_names),
                 ": name its columns by the responses (in any order), or ",
                 "leave them unnamed to pair them by position")
    observed <- observed[, order, drop = FALSE]
  }
  order <- name_order(rownames(observed), query_names, nrow(observed))
  if (anyNA(order))
    stop_input("`observed` has rows ", name_list(rownames(observed)),
               " but the predictions are for the queries ",
               name_list(query_names), ": give the observed rows the ",
               "queries' names (in any order), or leave them unnamed to ",
               "pair them by position")
  observed[order, , drop = FALSE]
}

# Positions of `wanted` among the `count` names `given`: by name where
# both are names, each once; by position where either side lacks names
# (cbind(truth, 2 * truth) names one column of two: that is no naming);
# NA where the names do not correspond.
name_order <- function(given, wanted, count) {
  unnamed <- function(names) is.null(names) || anyNA(names) || any(names == "")
  if (unnamed(given) || unnamed(wanted) || identical(given, wanted))
    return(seq_len(count))
  if (anyDuplicated(given) || anyDuplicated(wanted) ||
      !setequal(given, wanted))
    return(NA_integer_)
  match(wanted, given)
}

# The names a model gives responses that had none ("y", or "y1", "y2",
# ...): they say nothing about the observed columns' names.
default_response_names <- function(names)
  is.null(names) || identical(names, "y") ||
    identical(names, paste0("y", seq_along(names)))

# The name of the count that a model or tuning uses (its `ncomp`, the
# cross-validated choice for a tuning) among the predicted counts; NULL
# where the predictions do not hold it.
model_count_name <- function(model, count_names) {
  if (inherits(model, "korvane_tune")) model <- model$model
  if (!inherits(model, "korvane"))
    stop_input("`model` must be the korvane model or korvane_tune result ",
               "that made the predictions, not ", describe_value(model))
  settings <- current_saved(model)$settings
  name <- if (!is.null(settings$ncomp_average))
            average_label(settings$ncomp_average)
          else paste(settings$ncomp, "comps")
  if (name %in% count_names) name
}
