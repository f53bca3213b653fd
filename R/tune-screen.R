# Screening of a large grid in korvane_tune(): every grid point first
# predicts a small, spread sample of the held-out rows, and only the best
# few go on to predict the others. The points dropped there are reported
# with their screening error and take no further part (neither chosen nor
# stacked). The cost of a grid point beyond the survivors is then the
# screening rows' fits alone, so that a richer grid costs little more.
#
# Screening applies only where it saves fits: when more points could be
# fitted than go on, and more rows are held out than twice the screening
# sample. Small libraries and `screen = Inf` validate every point on every
# held-out row, as before.

# The screening sample and the number of points that go on (see
# DEVELOPMENT.md, "Tuning at library scale", for the runs behind them).
default_screen_rows <- 300
screen_survivors <- 8L

check_screen <- function(screen) {
  if (!is.numeric(screen) || length(screen) != 1 || is.na(screen) ||
      screen < 2 || (is.finite(screen) && screen != round(screen)))
    stop_input("`screen` must be a whole number of held-out rows of at ",
               "least 2, or Inf to validate every grid point on every ",
               "held-out row, not ", describe_value(screen))
  as.double(screen)
}

# The held-out rows that screen (a logical vector over the library), or
# NULL when screening would save nothing. They are spread over the
# held-out rows as the held-out rows are over the library (by the response
# and the first principal component, see validation_units()), each fold
# keeping its share.
screening_rows <- function(x, y, fold_of, screen, seed, fitted_points) {
  held <- which(held_out(fold_of))
  if (!is.finite(screen) || fitted_points <= screen_survivors ||
      length(held) <= 2 * screen)
    return(NULL)
  taken <- validation_units(x[held, , drop = FALSE], y[held, , drop = FALSE],
                            seq_along(held), screen, seed)
  rows <- logical(length(fold_of))
  rows[held[taken]] <- TRUE
  rows
}

# The points that go on: the `screen_survivors` with the smallest screening
# criterion at their best count (ties in grid order).
surviving_points <- function(scored) {
  best <- suppressWarnings(apply(scored$criterion, 1, min, na.rm = TRUE))
  ranked <- order(best)
  ranked <- ranked[is.finite(best[ranked])]
  sort(utils::head(ranked, screen_survivors))
}

# Every repeat's cross-validation with screening (see cross_validate_grid()
# for the arguments): every point on the first repeat's screening rows,
# then the survivors on its other held-out rows, from the same folds and
# their spaces, and on every row of the other repeats. One run per repeat,
# as without screening; `survivors` and the screening scores come along.
screened_runs <- function(fold_sets, rows, labels, x, y, grid, space, unfit,
                          ncomp, settings, criterion, progress, threads,
                          store = NULL) {
  run <- function(fold_of, label, ...)
    cross_validate_grid(fold_of, x, y, grid, space, unfit, ncomp, settings,
                        criterion, progress, threads, label = label,
                        store = store, ...)
  first <- run(fold_sets[[1]], paste(labels[1], "(screening)"),
               queries = rows)
  survivors <- surviving_points(first$scored)
  rest <- run(fold_sets[[1]], labels[1],
              queries = held_out(fold_sets[[1]]) & !rows,
              points = survivors, coordinates = first$coordinates)
  tasks <- c(first$tasks, rest$tasks)
  results <- c(first$results, rest$results)
  runs <- c(list(list(scored = score_grid(grid, tasks, results, unfit, x, y,
                                          ncomp, criterion),
                      coordinates = first$coordinates)),
            Map(run, fold_sets[-1], labels[-1],
                MoreArgs = list(points = survivors)))
  list(runs = runs, survivors = survivors, screening = first$scored,
       rows = sum(rows))
}

# The scores of a screened tuning: the points dropped at screening keep
# their screening errors in the table and the error arrays, marked
# `screened`, but no criterion, so that nothing chooses or stacks them; the
# screening's own scores are kept as `screening`.
mark_screened <- function(scored, screened) {
  n_points <- nrow(scored$grid)
  dropped <- setdiff(which(is.finite(screened$screening$grid$rmsecv)),
                     screened$survivors)
  scored$grid$screened <- seq_len(n_points) %in% dropped
  if (length(dropped) == 0) return(scored)
  for (name in c("rmsecv", "r2"))
    scored[[name]][dropped, , ] <- screened$screening[[name]][dropped, , ]
  for (name in c("ncomp", "rmsecv", "r2"))
    scored$grid[[name]][dropped] <- screened$screening$grid[[name]][dropped]
  scored$criterion[dropped, ] <- NA_real_
  scored$predictions[dropped] <- list(NULL)
  scored
}

# Points that take part in choosing and stacking: scored on every
# held-out row (not dropped at screening).
validated_points <- function(grid)
  is.finite(grid$rmsecv) & !dropped_at_screening(grid)

# Whether each point of a grid table was dropped at screening (none of a
# tuning without screening).
dropped_at_screening <- function(grid)
  if (is.null(grid$screened)) logical(nrow(grid)) else grid$screened %in% TRUE
