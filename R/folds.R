# Fold assignment of cross-validation and seeded random numbers that leave
# the caller's random state alone (also used by simulate_spectra()).

# Fold of every row. Units (rows, or groups of rows) are shuffled, then
# placed largest first, each into the fold with the fewest rows so far:
# with single rows that deals them out in turn, and with groups of unequal
# size it still keeps the folds' sizes close. The "consecutive" and
# "interleaved" types place the units in their order instead, as
# pls::cvsegments() does (see fixed_segments()). `folds` may also be a
# list of row-number vectors, one per fold, as cvsegments() returns them.
assign_folds <- function(n, folds, groups, seed, type = "random") {
  if (is.list(folds)) return(listed_folds(n, folds, groups))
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
  if (type != "random") return(fixed_segments(n_units, n_folds, type)[unit])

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

# The segment of each of n units in k segments of ceiling(n / k) units or
# one fewer (the longer ones first), as pls::cvsegments(n, k, type) makes
# them: "consecutive" cuts the units into runs in their order,
# "interleaved" (venetian blinds) deals them out in turn, unit u to
# segment ((u - 1) mod k) + 1.
fixed_segments <- function(n, k, type) {
  unit <- seq_len(n)
  if (type == "interleaved") return((unit - 1L) %% k + 1L)
  length <- ceiling(n / k)
  complete <- k - (k * length - n)
  long <- length * complete
  as.integer(ifelse(unit <= long, ceiling(unit / length),
                    complete + ceiling((unit - long) / (length - 1))))
}

# The fold of every row from a list of the folds' row numbers (such as
# pls::cvsegments() returns): every row in exactly one fold, at least two
# folds that hold rows.
listed_folds <- function(n, folds, groups) {
  if (!is.null(groups))
    stop_input("`groups` cannot be combined with `folds` given as a list: ",
               "the list already says which rows share a fold")
  rows <- unlist(folds, use.names = FALSE)
  if (!is.numeric(rows) || anyNA(rows) || any(rows != round(rows)) ||
      any(rows < 1 | rows > n))
    stop_input("`folds` given as a list must hold row numbers from 1 to ", n)
  if (anyDuplicated(rows) || length(rows) != n)
    stop_input("`folds` given as a list must hold every row number from 1 ",
               "to ", n, " exactly once: ",
               if (anyDuplicated(rows)) "some appear twice"
               else paste(length(setdiff(seq_len(n), rows)), "are missing"))
  sizes <- lengths(folds)
  if (sum(sizes > 0) < 2)
    stop_input("`folds` given as a list must have at least two folds ",
               "that hold rows")
  fold_of <- integer(n)
  for (v in which(sizes > 0))
    fold_of[as.integer(folds[[v]])] <- match(v, which(sizes > 0))
  fold_of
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

# The fold assignments korvane_tune() and korvane_calibrate() offer, named
# as pls::mvrCv() names its segment types ("interleaved": venetian blinds).
fold_types <- c("random", "consecutive", "interleaved")

# How print-outs name a fold assignment: "random", "group", "interleaved",
# "consecutive group", or "given" for folds listed by the caller.
fold_scheme <- function(folds, groups, type) {
  if (is.list(folds)) return("given")
  if (is.null(groups)) return(type)
  if (type == "random") "group" else paste(type, "group")
}
