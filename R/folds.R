# Fold assignment of cross-validation and seeded random numbers that leave
# the caller's random state alone (also used by simulate_spectra()).

# Fold of every row. Units (rows, or groups of rows) are shuffled, then
# placed largest first, each into the fold with the fewest rows so far:
# with single rows that deals them out in turn, and with groups of unequal
# size it still keeps the folds' sizes close.
assign_folds <- function(n, folds, groups, seed) {
  folds <- check_count(folds, "folds", minimum = 2)
  if (!is.null(seed)) {
    check_scalar(seed, "seed")
    # set.seed() takes the whole part of a number in the integer range.
    if (!is.finite(seed) || abs(seed) >= .Machine$integer.max + 1)
      stop_input("`seed` must be a number in the integer range (or NULL), ",
                 "not ", format(seed))
  }
  if (is.null(groups)) {
    unit <- seq_len(n)
  } else {
    if (!is.atomic(groups) || !is.null(dim(groups)) || length(groups) != n)
      stop_input("`groups` must be a vector with one value per training ",
                 "row: there are ", n, " rows but groups has length ",
                 length(groups))
    if (anyNA(groups))
      stop_input("`groups` contains ", sum(is.na(groups)), " missing value",
                 if (sum(is.na(groups)) > 1) "s")
    unit <- match(groups, unique(groups))
  }
  n_units <- if (n > 0) max(unit) else 0L
  if (n_units < 2)
    stop_input(if (is.null(groups)) "`x` must have at least two rows"
               else "`groups` must have at least two distinct values",
               " for cross-validation")
  n_folds <- min(folds, n_units)

  shuffled <- with_seed(seed, sample.int(n_units))
  sizes <- tabulate(unit, n_units)
  placing <- shuffled[order(-sizes[shuffled])]
  filled <- integer(n_folds)
  unit_fold <- integer(n_units)
  for (u in placing) {
    v <- which.min(filled)
    unit_fold[u] <- v
    filled[v] <- filled[v] + sizes[u]
  }
  unit_fold[unit]
}

# Evaluates `expr` (a promise, so only after set.seed) with random numbers
# from `seed`, and leaves the caller's random state as it was. A NULL seed
# draws from the current state.
with_seed <- function(seed, expr) {
  if (!is.null(seed)) {
    old_seed <- if (exists(".Random.seed", envir = globalenv()))
      get(".Random.seed", envir = globalenv())
    on.exit(if (is.null(old_seed)) rm(".Random.seed", envir = globalenv())
            else assign(".Random.seed", old_seed, envir = globalenv()))
    set.seed(seed)
  }
  expr
}
