# Repeated cross-validation: further fold assignments drawn from the same
# seed, and the grid's scores averaged over them.

# The fold assignments of `repeats` repetitions of cross-validation, as a
# list of fold vectors. The first is the one a single repetition makes (the
# same seed, the same draw), so that `repeats = 1` changes nothing; the
# others continue the seeded random stream, so that the set is reproducible
# from `seed` while the caller's random state is left as it was. A NULL
# seed draws them all from the current state.
repeated_folds <- function(n, folds, groups, seed, repeats, type = "random") {
  first <- assign_folds(n, folds, groups, seed, type)
  if (repeats == 1) return(list(first))
  more <- function() lapply(seq_len(repeats - 1L), function(r)
    assign_folds(n, folds, groups, NULL, type))
  if (is.null(seed)) return(c(list(first), more()))
  with_seed(seed, {
    assign_folds(n, folds, groups, NULL, type)   # the first draw, again
    c(list(first), more())
  })
}

# The scores of the grid over several repetitions (score_grid() results,
# one per repeat): RMSECV, R2 and criterion are the means over repeats (the
# criterion, a mean over responses of RMSECV / spread, is the same whether
# averaged before or after), and a point that fails on any repeat fails
# with that repeat's message. The first repeat's predictions stay the
# points' `predictions`; every repeat's are kept as `repeat_predictions`.
combine_repeats <- function(runs, grid) {
  combined <- runs[[1]]
  combined$repeat_predictions <- lapply(runs, `[[`, "predictions")
  if (length(runs) == 1) return(combined)
  mean_over <- function(name)
    Reduce(`+`, lapply(runs, `[[`, name)) / length(runs)
  combined$rmsecv <- mean_over("rmsecv")
  combined$r2 <- mean_over("r2")
  combined$criterion <- mean_over("criterion")
  error <- combined$grid$error
  for (r in seq_along(runs)[-1]) {
    later <- runs[[r]]$grid$error
    error <- ifelse(is.na(error) & !is.na(later),
                    paste0("repeat ", r, ", ", later), error)
  }
  combined$grid <- grid_table(grid, combined$criterion, combined$r2, error)
  combined
}
