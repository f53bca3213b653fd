# Screening of a large grid in korvane_tune(): every grid point first
# predicts a small, spread sample of the held-out rows, and only the best
# few go on to predict the others. The points dropped there are reported
# with their screening error and take no further part (neither chosen nor
# stacked). The cost of a grid point beyond the survivors is then the
# screening rows' fits alone, so that a richer grid costs little more.
#
# Screening runs in stages of growing samples, each inside the next: every
# point on the first, the best half of those left on the next, and so on,
# the last stage keeping `screen_survivors`. A point far behind is dropped
# on few rows; the points close enough to need more rows to be told apart
# get them.
#
# Screening applies only where it saves fits: when more points could be
# fitted than go on, and more rows are held out than twice the largest
# sample. Small libraries and `screen = Inf` validate every point on every
# held-out row, as before.

# The screening samples and the number of points that go on from the last
# (see DEVELOPMENT.md, "Tuning at library scale", for the runs behind them).
default_screen_rows <- c(100, 300)
screen_survivors <- 8L

check_screen <- function(screen) {
  if (!is.numeric(screen) || length(screen) == 0 || anyNA(screen) ||
      any(screen < 2) ||
      any(is.finite(screen) & screen != round(screen)) ||
      (length(screen) > 1 && (any(!is.finite(screen)) ||
                              is.unsorted(screen, strictly = TRUE))))
    stop_input("`screen` must be whole numbers of held-out rows of at ",
               "least 2, in increasing order (one per screening stage), ",
               "or Inf to validate every grid point on every held-out ",
               "row, not ", describe_value(screen))
  as.double(screen)
}

# How many points each screening stage keeps: the last `screen_survivors`,
# each earlier one twice as many as the next.
stage_survivors <- function(stages)
  screen_survivors * 2L^rev(seq_along(stages) - 1L)

# The held-out rows that screen, one logical vector over the library per
# stage (each stage's rows inside the next's), or NULL when screening would
# save nothing. The largest sample is spread over the held-out rows as the
# held-out rows are over the library (by the response and the first
# principal component, see validation_units()), each fold keeping its
# share; each smaller one is spread over the next in the same way.
screening_rows <- function(x, y, fold_of, screen, seed, fitted_points) {
  held <- which(held_out(fold_of))
  largest <- screen[length(screen)]
  if (!is.finite(largest) || fitted_points <= screen_survivors ||
      length(held) <= 2 * largest)
    return(NULL)
  stages <- vector("list", length(screen))
  pool <- held
  for (s in rev(seq_along(screen))) {
    taken <- pool[validation_units(x[pool, , drop = FALSE],
                                   y[pool, , drop = FALSE], seq_along(pool),
                                   screen[s], seed)]
    rows <- logical(length(fold_of))
    rows[taken] <- TRUE
    stages[[s]] <- rows
    pool <- taken
  }
  stages
}

# The `keep` points among `points` with the smallest screening criterion at
# their best count (ties in grid order).
surviving_points <- function(scored, points, keep) {
  best <- suppressWarnings(apply(scored$criterion, 1, min, na.rm = TRUE))
  ranked <- points[order(best[points])]
  ranked <- ranked[is.finite(best[ranked])]
  sort(utils::head(ranked, keep))
}

# Every repeat's cross-validation with screening (see cross_validate_grid()
# for the arguments): the stages on the first repeat's screening rows, each
# predicting only its rows that the stage before did not, then the
# survivors on its other held-out rows, from the same folds and their
# spaces, and on every row of the other repeats. One run per repeat, as
# without screening; `survivors` (those of every stage) and the last
# stage's scores (each point on the rows it screened on) come along.
screened_runs <- function(fold_sets, rows, labels, x, y, grid, space, unfit,
                          ncomp, settings, criterion, progress, threads,
                          store = NULL) {
  run <- function(fold_of, label, ...)
    cross_validate_grid(fold_of, x, y, grid, space, unfit, ncomp, settings,
                        criterion, progress, threads, label = label,
                        store = store, ...)
  keep <- stage_survivors(rows)
  points <- seq_len(nrow(grid))
  coordinates <- NULL
  done <- logical(length(fold_sets[[1]]))
  tasks <- results <- list()
  survivors <- vector("list", length(rows))
  for (s in seq_along(rows)) {
    stage <- run(fold_sets[[1]], paste(labels[1], "(screening)"),
                 queries = rows[[s]] & !done,
                 points = if (s > 1) points, coordinates = coordinates)
    if (is.null(coordinates)) coordinates <- stage$coordinates
    tasks <- c(tasks, stage$tasks)
    results <- c(results, stage$results)
    screening <- score_grid(grid, tasks, results, unfit, x, y, ncomp,
                            criterion, keep = integer())
    points <- surviving_points(screening, points, keep[s])
    survivors[[s]] <- points
    done <- rows[[s]]
  }
  rest <- run(fold_sets[[1]], labels[1],
              queries = held_out(fold_sets[[1]]) & !done,
              points = points, coordinates = coordinates)
  tasks <- c(tasks, rest$tasks)
  results <- c(results, rest$results)
  # Only the survivors' cross-validated predictions are kept (n x counts
  # each): the dropped points are neither chosen nor stacked.
  runs <- c(list(list(scored = score_grid(grid, tasks, results, unfit, x, y,
                                          ncomp, criterion, keep = points),
                      coordinates = coordinates)),
            Map(run, fold_sets[-1], labels[-1],
                MoreArgs = list(points = points)))
  list(runs = runs, survivors = points, stage_survivors = survivors,
       screening = screening, rows = vapply(rows, sum, 0))
}

# The scores of a screened tuning: the points dropped at screening keep
# their screening errors in the table and the error arrays, marked
# `screened`, but no criterion, so that nothing chooses or stacks them (nor
# cross-validated predictions: screened_runs() keeps the survivors' alone);
# the screening's own scores are kept as `screening`.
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
