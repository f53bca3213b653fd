# The cross-validated error that summary() reports for a calibrated model,
# a tuning and a stack: RMSECV, R2, bias and SEP of the training rows'
# cross-validated predictions, per response, with the statistics and sign
# of korvane_accuracy() (bias = mean of predicted - observed).

# `predicted` holds one count (rows x responses x 1, the count named);
# `folds` the fold of every row, 0 for a row never held out, which has no
# prediction and is left out.
cv_statistics <- function(predicted, observed, folds) {
  held <- held_out(folds)
  accuracy <- korvane_accuracy(predicted[held, , , drop = FALSE],
                               as.matrix(observed)[held, , drop = FALSE])
  folds <- folds[held]
  table <- cbind(RMSECV = accuracy$rmsep[, 1], R2 = accuracy$r2[, 1],
                 Bias = accuracy$bias[, 1], SEP = accuracy$sep[, 1])
  rownames(table) <- rownames(accuracy$rmsep)
  structure(table, count = colnames(accuracy$rmsep)[1],
            folds = length(unique(folds)))
}

# The cross-validated error of a model's calibration; NULL for a model
# that has none.
model_cv_statistics <- function(object) {
  if (is.null(object$calibration)) return(NULL)
  cv_statistics(cv_predictions(object), object$y, object$calibration$folds)
}

print_cv_statistics <- function(table, digits) {
  if (is.null(table)) return(invisible())
  count <- attr(table, "count")
  cat(sprintf("\nCross-validated predictions of the training rows (%d folds%s):\n",
              attr(table, "folds"),
              if (grepl("^[0-9]+ comps$", count))
                paste(",", count_text(as.numeric(sub(" comps$", "", count)),
                                      "component"))
              else paste0(", ", count)))
  shown <- format_table(table, digits, by = 2)
  # Responses have units of their own: each row's RMSECV keeps its
  # significant digits, and its bias and SEP read with its decimals.
  for (i in seq_len(nrow(table))) {
    shown[i, "RMSECV"] <- format_quantity(table[i, "RMSECV"], digits)
    shown[i, c("Bias", "SEP")] <- format_like(table[i, c("Bias", "SEP")],
                                              shown[i, "RMSECV"])
  }
  print(shown, quote = FALSE, right = TRUE)
  cat("Bias: mean of predicted - observed\n")
  invisible()
}
