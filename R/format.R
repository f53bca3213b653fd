# Wording and number formats shared by the print methods and plots.

# A count with its noun in the right number: "1 component", "2 components".
count_text <- function(count, singular, plural = paste0(singular, "s"))
  paste(format(count, big.mark = ","), if (count == 1) singular else plural)

# The numbers of one quantity in a printed table: rounded to `digits`
# significant digits, then written with one number of decimals for all of
# them (enough for the smallest to keep its significant digits), so that a
# row or column of one quantity reads evenly. NA and NaN stay as they are.
format_quantity <- function(values, digits) {
  shown <- signif(values, digits)
  text <- format(shown, digits = digits, trim = TRUE)
  text[is.na(values)] <- ifelse(is.nan(values[is.na(values)]), "NaN", "NA")
  text
}

# A character table (for print(quote = FALSE, right = TRUE)) from a numeric
# matrix whose rows (`by = 1`) or columns (`by = 2`) each hold one quantity.
format_table <- function(values, digits, by = 1) {
  text <- matrix("", nrow(values), ncol(values), dimnames = dimnames(values))
  if (by == 1) for (i in seq_len(nrow(values)))
    text[i, ] <- format_quantity(values[i, ], digits)
  else for (j in seq_len(ncol(values)))
    text[, j] <- format_quantity(values[, j], digits)
  text
}

# The names of a model's predictors as its results carry them: the
# training column names, or "x1", "x2", ... when the training predictors
# had none (queries of such a model are matched by position).
predictor_labels <- function(object) {
  names <- colnames(object$x)
  if (is.null(names)) paste0("x", seq_len(ncol(object$x))) else names
}

# Numbers in the units of a quantity already written as `reference`
# (bias and SEP beside an RMSEP), with the reference's decimals, so that
# a value near zero does not print with many more. NA and NaN stay.
format_like <- function(values, reference) {
  written <- reference[grepl("[0-9]", reference)]
  # A reference in scientific notation has no decimals to share.
  if (any(grepl("e", written))) return(format_quantity(values, 3))
  decimals <- max(0L, nchar(sub("^[^.]*\\.?", "", written)))
  text <- formatC(values, format = "f", digits = decimals)
  text[is.na(values)] <- ifelse(is.nan(values[is.na(values)]), "NaN", "NA")
  text
}
