# Bounded validation of korvane_tune(): on a large library only a budget
# of rows is held out, spread over the library, and every other row only
# ever trains. Each fold's model is still made on all rows but its
# held-out ones, so a held-out row is predicted from a library as dense as
# the final model's, while the number of local fits per grid point stays
# fixed as the library grows.

# The default budget of held-out rows. On a simulated library of 5,000
# spectra (p = 700, simulate_spectra() seed 1, 500 further rows to test),
# budgets of 500, 1,000 and 1,500 rows chose the same neighbour count,
# kernel width and number of components (50, 2 and 6), with the stack's
# test RMSEP 0.01510, 0.01502 and 0.01499; 1,500 keeps a margin for the
# conformal quantile and the flag quantiles of the calibration, which also
# come from these rows (on libraries of 4,000 rows, p = 100, its intervals
# covered 94.4 and 95.5% of 3,000 new rows at level 0.95, and each flag
# fell on 4.7 to 5.5% of them).
default_validation_budget <- 1500

check_validate <- function(validate) {
  if (identical(validate, "all")) return(Inf)
  if (!is.numeric(validate) || length(validate) != 1 || is.na(validate) ||
      validate < 2 || (is.finite(validate) && validate != round(validate)))
    stop_input("`validate` must be a whole number of held-out rows of at ",
               "least 2, or Inf (or \"all\") to validate every row, not ",
               format(validate))
  as.double(validate)
}

# The fold of every row of every repeat (a list of fold vectors, as
# repeated_folds() makes them), with 0 for the rows that are never held
# out. Every row is held out unless the folds are random, not given as a
# list, and the library has more rows than `budget`; then about `budget`
# rows (whole groups with `groups`) are chosen by validation_units(), the
# same rows in every repeat, and only they are dealt into folds.
bounded_folds <- function(x, y, folds, groups, seed, repeats, type, budget) {
  n <- nrow(x)
  if (is.list(folds) || type != "random" || n <= budget)
    return(repeated_folds(n, folds, groups, seed, repeats, type))
  # The checks of the fold assignment come first, on the whole library.
  assign_folds(n, folds, groups, seed, type)
  unit <- if (is.null(groups)) seq_len(n) else match(groups, unique(groups))
  held <- unit %in% validation_units(x, y, unit, budget, seed)
  sets <- repeated_folds(sum(held), folds, groups[held], seed, repeats, type)
  lapply(sets, function(set) {
    fold_of <- integer(n)
    fold_of[held] <- set
    fold_of
  })
}

# The units (rows, or groups) to hold out: about `budget` rows, spread
# over the library by the response and by the distance space. Units are
# sorted into strata, tenths of the response crossed with fifths of the
# first principal component score of the predictors (a group by its rows'
# means), in random order within each stratum; then units are taken at
# evenly spaced places of that order, from a random start (systematic
# sampling), as many as hold `budget` rows on average. Each stratum so
# gets its share of the budget to within a unit, and every row, whatever
# the size of its group, has the same chance of being held out.
validation_units <- function(x, y, unit, budget, seed) {
  n_units <- max(unit)
  size <- tabulate(unit, n_units)
  response <- rowMeans(scale_columns(y))
  score <- first_component_score(x)
  by_unit <- function(v) as.vector(rowsum(v, unit)) / size
  stratum <- quantile_bin(by_unit(response), 10) * 5 +
    quantile_bin(by_unit(score), 5)
  taken <- max(2L, min(n_units, round(budget * n_units / length(unit))))
  with_seed(seed, {
    order <- order(stratum, sample.int(n_units))
    step <- n_units / taken
    places <- floor(stats::runif(1) * step + step * (seq_len(taken) - 1))
    sort(order[places + 1L])
  })
}

# Columns centred and divided by their standard deviation (a constant
# column by 1), so that responses in large units do not dominate their mean.
scale_columns <- function(y) {
  spread <- apply(y, 2, stats::sd)
  spread[!(spread > 0)] <- 1
  sweep(sweep(y, 2, colMeans(y)), 2, spread, "/")
}

# The bin (0 to bins - 1) of each value among its sample quantiles.
quantile_bin <- function(values, bins) {
  cuts <- stats::quantile(values, seq_len(bins - 1) / bins, names = FALSE)
  findInterval(values, unique(cuts), left.open = TRUE)
}

# Scores on the predictors' first principal component, by power iteration
# on the centred matrix (centred on the fly, so that no copy of a large
# library is made): 2np operations a step, where a full decomposition of a
# library of 100,000 spectra would cost minutes.
first_component_score <- function(x, steps = 30) {
  centre <- colMeans(x)
  product <- function(v) drop(x %*% v) - sum(centre * v)
  # A start with no symmetry that a spectrum's main direction would be
  # orthogonal to; the steps then turn it towards that direction.
  v <- 1 + seq_along(centre) / length(centre)
  v <- v / sqrt(sum(v^2))
  for (i in seq_len(steps)) {
    u <- product(v)
    v <- drop(crossprod(x, u)) - centre * sum(u)
    if (!any(v != 0)) break
    v <- v / sqrt(sum(v^2))
  }
  product(v)
}

# The rows that were held out: those of a fold (the others, fold 0, only
# trained).
held_out <- function(fold_of) fold_of > 0

# Rows x ... arrays of the held-out rows, placed among NA rows of the whole
# library (`n` rows named `names`).
pad_rows <- function(values, rows, n, names = NULL) {
  dims <- dim(values)
  padded <- array(NA_real_, c(n, dims[-1]))
  padded[rows, , ] <- values
  dimnames(padded) <- c(list(names), dimnames(values)[-1])
  padded
}
