#' Cross-validated tuning of a local PLS model
#'
#' Chooses the number of components, the number of neighbours and the
#' kernel width (and optionally the sparsity and the robust method) of a
#' [korvane()] model by V-fold cross-validation, and returns the model made
#' with the best settings on all rows.
#'
#' The grid is the cross product of `n_neighbors`, `kernel_width`,
#' `sparsity` and `robust`. Neighbour counts larger than the smallest
#' fold's training part are clamped to its number of rows before the grid
#' is built (a local model cannot have more neighbours than training rows),
#' so requested counts that clamping makes equal, such as 100 and 200 with
#' 50 training rows, are one grid point, fitted and reported once; the
#' result's `clamped` and its print-out say which requested counts were
#' merged. The returned model is made with the largest count merged into
#' the chosen point, clamped to all rows as [korvane()] clamps it, so that a
#' count beyond every training part means every row there as on the folds.
#' Kernel widths are never clamped, and sparsity and
#' robust methods always count as distinct. The training rows are split into `folds`
#' folds at random (with `seed`), or, with `groups`, whole groups are
#' assigned to folds, so that replicates of one sample are never split
#' between training and held-out rows. Folds are balanced by their number
#' of rows: groups are placed largest first, each into the fold with the
#' fewest rows so far. The number of folds is capped at the number of rows
#' (or groups); with `folds` at least the number of groups, every group is a
#' fold of its own, so `groups` can also carry a fold assignment of the
#' user's.
#'
#' For every grid point and fold, the distance space is fitted to the
#' training part alone (so no held-out row ever shapes it), and the
#' held-out rows are predicted with all component counts `1:ncomp` as a
#' [korvane()] model of the point made on the training part predicts them
#' (to rounding). The space of a fold does not depend on the grid point,
#' so it is computed once per fold. The points that share a space are
#' fitted together on each fold: the fold's matrices are prepared once,
#' and each held-out row's nearest training rows are searched once, for
#' the largest neighbour count of the grid; every smaller count and every
#' kernel width takes its neighbours from that search (the nearest rows in
#' order are the same), and points that share a count, a width and a
#' robust method share their local training sets. A point that averages
#' over counts is made with [korvane()] and [predict.korvane()] on each
#' fold.
#'
#' RMSECV is the root mean squared difference between the cross-validated
#' predictions and the observed responses; R-squared is 1 - SSE / SST with
#' SST taken about the mean of all observed responses. The best settings
#' minimise the RMSECV; with several responses they minimise the mean over
#' responses of each response's RMSECV divided by its standard deviation
#' (over the training rows), so that a response in large units does not
#' outweigh the others (a constant response is divided by 1). Ties go to
#' fewer components, then to the earlier grid point.
#'
#' Local T2 limits need more effective neighbours than components plus
#' one, and the grid often chooses narrow kernels whose local models have
#' fewer. The returned model, calibrated by default, then decides T2 on
#' its calibrated threshold on T2 itself (see [korvane_calibrate()]); its
#' print-out and summary say so. With `calibrate = FALSE` the native T2
#' decisions of such rows are undefined: when most cross-validated rows
#' have fewer than the chosen `ncomp` plus two effective neighbours
#' (`(sum w)^2 / sum w^2` of their similarity weights under the chosen
#' settings, on their folds), `korvane_tune()` then warns (a warning of
#' class `"korvane_few_neighbours"`) and says which setting to change: a
#' larger `kernel_width` (when the weights fall off within a small part of
#' the neighbours) or `n_neighbors`, a smaller `ncomp`, or calibration.
#'
#' A grid point that cannot be fitted, because `n_neighbors = 1` leaves
#' every local model a single row and so no component, or because
#' [korvane()] or [predict.korvane()] fails on one of its folds, is reported
#' in the result with its message and `NA` errors; only when no grid point
#' can be fitted is it an error.
#'
#' **Bounded validation.** On a library of more than `validate` rows
#' (1,500 by default) only about `validate` rows are held out, so that the
#' cost of tuning grows with the library only through the neighbour
#' searches and the folds' distance spaces, not through the number of local
#' fits. The held-out rows are spread over the library: the rows (with
#' `groups`, whole groups, by their rows' means) are sorted into strata,
#' tenths of the response (the mean of the standardised responses) crossed
#' with fifths of the score on the predictors' first principal component,
#' and drawn from each stratum in proportion to its rows (systematic
#' sampling with `seed`). Only the held-out rows are dealt into the
#' `folds`; each fold's model is made on every other row, so the rows not
#' held out train every fold, and every held-out row is predicted from a
#' library as dense as the final model's. The same rows are held out in
#' every repeat. RMSECV, R-squared, the selection rules, the stack's
#' weights and the model's calibration (its intervals and flags) come from
#' the held-out rows alone; `folds` gives the other rows fold 0, and the
#' cross-validated predictions (`predictions`, [fitted()], [residuals()])
#' are `NA` for them, as R pads the rows that `na.action = na.exclude`
#' left out. `validate = Inf` (or `"all"`) holds out every row, as earlier
#' versions did, and a library within the budget gives the same results
#' either way. Folds given as a list and the `"consecutive"` and
#' `"interleaved"` segment types always hold out every row: they say
#' which rows to hold out.
#'
#' **Repeated cross-validation.** With `repeats` above 1 the fold
#' assignment is drawn `repeats` times: the first is the one a single
#' repetition uses, and the others follow it in the random stream of
#' `seed`, so that the whole set is reproducible. Every grid point is
#' cross-validated on each assignment, and `rmsecv`, `r2` and `criterion`
#' are the means over the repetitions, so that the choice depends less on
#' how one split happened to fall. The stored `predictions`, `folds` and the
#' calibration of the returned model are those of the first assignment, so
#' that each row's prediction comes from the one fold model that did not
#' see it; `repeat_folds` holds every assignment. The repetitions cost as
#' many times the cross-validation; with folds that hold single groups or
#' rows (leave one out), they only relabel the same folds.
#'
#' **Stacking.** With `stack = TRUE` the grid points are also combined, as
#' in Breiman's stacked regressions (Machine Learning 24, 1996): every point
#' that could be fitted contributes its cross-validated predictions at its
#' best number of components (a point that averages over counts, its
#' averaged predictions), and the weights, per response, minimise the sum of
#' squared differences between the observed responses and the weighted sum
#' of those predictions subject to every weight being at least 0 and the
#' weights summing to 1. They are found exactly by non-negative least
#' squares (Lawson and Hanson's active-set algorithm) of an augmented
#' problem whose solution, divided by its sum, is the constrained one; with
#' repeats, the rows of every repetition are fitted together. Since a
#' single point with weight 1 is among the combinations allowed, the
#' stacked cross-validated squared error is never larger than that of any
#' single point, the chosen one included, on the same cross-validated
#' predictions (for one repetition: RMSECV at most the chosen point's, per
#' response; with repeats, the squared error pooled over them). That is an
#' in-sample statement about the weights, not a promise for new samples.
#' The points with a positive weight become the members of a
#' `"korvane_stack"` object (see [predict.korvane_stack()]), each a
#' [korvane()] model of its point on all rows, made like `model` (and
#' sharing its training data in memory); `predict()` of the tuning result
#' then combines the members' predictions with the weights. Its intervals
#' come from the stacked cross-validated residuals of the first fold
#' assignment, each fold's with the counts and weights chosen on the other
#' folds alone (see [predict.korvane_stack()]). When fewer than two points get a positive weight, or only
#' one point could be fitted, the stack falls back to the chosen point:
#' it holds that point's model alone, its print-out says why, and
#' `predict()` of the tuning result is that of `model`, as without
#' stacking. The weights are least-squares weights whatever `criterion`
#' says.
#'
#' Each fold of a distance space (and each fold of a point that averages
#' over counts) is a task of its own, evaluated like the chunks of
#' [predict.korvane()]: through \pkg{future.apply} when it is installed,
#' so that any [future::plan()] runs the tasks, with results that do not
#' depend on the plan. The call shows one progress report, like that of
#' [predict.korvane()]: its stage ("Tuning", with the repeat when there
#' are several, then "Calibrating"), a bar counting the held-out rows
#' predicted over every task and the calibration, and the time left.
#'
#' @param x Training predictors (a numeric matrix or data frame of numeric
#'   columns), or for the formula method a formula as in [korvane()]; for
#'   `print()`, a `"korvane_tune"` result.
#' @param y Training responses: a numeric vector or matrix.
#' @param ncomp Largest number of components tried (capped at the number of
#'   predictors and at the smallest training part minus one, with a warning
#'   of class `"korvane_ncomp_clamped"` when a count given is). The default
#'   grid (15 components, 25 to 200 neighbours, widths 0.5 to `Inf`) was
#'   measured on simulated and public NIR data against wider and
#'   finer grids: none predicted held-out rows better on every data set,
#'   and 15 rather than 10 components helped where many are needed.
#' @param n_neighbors Numbers of neighbours to try (whole numbers of at
#'   least 1; 1 is reported as a point that cannot be fitted, and is an
#'   input error when no other number is given; counts above the smallest
#'   fold's training rows are clamped to it).
#' @param kernel_width Kernel widths to try (positive; `Inf` weights all
#'   neighbours equally).
#' @param sparsity Sparsity thresholds to try, each in \[0, 1).
#' @param robust Robust methods to try: any of `"none"`, `"fair"` and
#'   `"hampel"`.
#' @param ... Further settings of [korvane()]: `distance`, `pca_ncomp`,
#'   `pca_scale`, `scale`, `pls_ncomp`, `pls_method`, `fair_constant`,
#'   `hampel_probs`, `max_iter`, `center`, `tol`, `ncomp_average` and
#'   `average_weights`. Four of them are grid
#'   dimensions when given several values: `distance` (one or more of
#'   `"pca"`, `"raw"`, `"pls"`, `"correlation"` and `"cosine"`, default
#'   `"pca"`, `"pls"` and `"correlation"`, without the correlation space,
#'   and with a warning of class `"korvane_default_space"`, when some
#'   training rows do not vary; or a matrix of coordinates with
#'   one row per training row,
#'   split with the rows), `pls_method` (`"pls"`, `"mpls"` or both, the
#'   default: every point is tried with ordinary and with modified PLS),
#'   `scale` (`FALSE`, `TRUE` or both) and
#'   `ncomp_average` (`NULL`, a range `c(a_min, a_max)` or a list of
#'   ranges and `NULL`, such as `list(NULL, c(3, 15))`). The others are the
#'   same at every grid point. The predictor scaling and every distance
#'   space, with its component-count rule, are fitted per fold to the
#'   training part alone, once per fold for all points that share them. A
#'   point that averages over counts is scored by its averaged
#'   cross-validated predictions (its range clamped to the folds' largest
#'   count), which stand in the column of the range's largest count in
#'   `rmsecv`, `r2` and `criterion`; chosen, the model returned keeps
#'   `ncomp` components and averages over the range. Other names are an
#'   error. For `print()`, ignored.
#' @param folds Number of folds (a whole number of at least 2), or a list
#'   of row-number vectors, one per fold, each row in exactly one, such as
#'   [pls::cvsegments()] returns.
#' @param groups Optional vector with one value per training row; rows with
#'   the same value always share a fold.
#' @param segment_type How the rows are assigned to `folds` folds, named as
#'   in [pls::mvrCv()]: `"random"` (the default, as described above),
#'   `"consecutive"` (the rows in their order cut into runs of
#'   `ceiling(n / folds)` rows or one fewer, the longer runs first) or
#'   `"interleaved"` (venetian blinds: row `i` goes to fold
#'   `((i - 1) mod folds) + 1`); the two are the folds of
#'   `pls::cvsegments(n, folds, type = segment_type)`. With `groups` the
#'   groups, in the order of their first rows, are assigned the same way
#'   and their rows follow them.
#' @param selection How the chosen grid point's number of components is
#'   settled, by the rules of [pls::selectNcomp()]: `"min"` (the default)
#'   takes the count with the smallest criterion, as described above;
#'   `"onesigma"` and `"randomization"` start from the count with the
#'   smallest RMSECV among 0 to `ncomp` components at the chosen point (0
#'   components: each row predicted by the mean of the other rows, as pls
#'   counts it) and take the fewest components whose RMSECV minus the
#'   standard error of its cross-validated residuals (their standard
#'   deviation over the square root of the number of rows) lies below that
#'   smallest RMSECV (`"onesigma"`), or whose squared residuals van der
#'   Voet's randomization test finds not significantly larger at level
#'   `alpha` (`"randomization"`, with `nperm` random sign changes drawn
#'   with `seed`; pls::selectNcomp() on the same cross-validated
#'   predictions after `set.seed(seed)` selects the same count). A
#'   selection of 0 components becomes 1 (with a warning when no count beat
#'   the mean). The grid point itself is chosen as with `"min"`; only its
#'   count changes. These two rules need a single response and
#'   `criterion = "rmse"`, and do not apply to a point that averages over
#'   counts (it keeps its range).
#' @param alpha Level of the randomization test, in (0, 1).
#' @param nperm Number of random sign changes of the randomization test.
#' @param seed Seed of the random fold assignment, a number in the integer
#'   range as [set.seed()] takes it; the caller's random number state is
#'   left as it was. `NULL` draws from the current state.
#' @param repeats Number of repetitions of the cross-validation, each with
#'   its own random fold assignment from `seed` (a whole number of at least
#'   1; 1 is a single cross-validation, as before this argument existed).
#' @param validate Largest number of rows to hold out (a whole number of at
#'   least 2), or `Inf` or `"all"` to hold out every row: above it, about
#'   `validate` rows spread over the response and the distance space are
#'   held out and the others only train (see Details). The default, 1,500,
#'   was chosen on a simulated library of 5,000 spectra, where budgets of
#'   1,000 and 1,500 rows chose the same settings and predicted new rows
#'   equally well (test RMSEP within 0.2%).
#' @param screen Numbers of held-out rows on which the grid points are
#'   first scored, one per screening stage in increasing order (whole
#'   numbers of at least 2; the default, `c(100, 300)`, screens in two
#'   stages), or `Inf` to score every point on every held-out row. When more
#'   than twice the largest number of rows are held out and more than 8 grid
#'   points can be fitted, every point predicts the first stage's rows, the
#'   best 16 (twice as many as the next stage keeps) also the second
#'   stage's, which hold the first's, and only the 8 points with the smallest
#'   error on the last stage's rows (spread over the response and the
#'   distance space like the held-out rows) go on to predict the other
#'   held-out rows; the others are shown with the error of the rows they
#'   predicted, marked `screened`, and neither chosen nor stacked. A single
#'   number screens in one stage, as earlier versions did (their default was
#'   300). A richer grid then costs little more than the default: see `cost`
#'   in the result and the print-out.
#' @param criterion What the best settings minimise: `"rmse"`, the RMSECV,
#'   or `"robust"`, the robust RMSECV, 1.4826 times the median absolute
#'   cross-validated residual (with several responses, the mean over
#'   responses of each one's robust RMSECV divided by its MAD). Choose
#'   `"robust"` when some training responses may be gross errors: the
#'   RMSECV is then dominated by those rows, whose residuals a robust fit
#'   rightly leaves large, so it favours the plain fits that chase them,
#'   while the robust RMSECV measures how well the other rows are
#'   predicted. `rmsecv` and `r2` stay the ordinary ones either way.
#' @param calibrate Calibrate the returned model's prediction intervals
#'   and outlier flags from the tuning's own folds (see
#'   [korvane_calibrate()]): cross-validated predictions give the
#'   intervals, and one local prediction per fold at the chosen count gives
#'   the flags. Each fold's predictions are those of the point that the
#'   other folds' rows choose (the chosen point itself on most folds): the
#'   chosen point's own residuals are those of the best of many points on
#'   the same rows, optimistic on a small library (on gasoline, yarn and
#'   cassav its test RMSEP was 1.22 to 1.48 times its RMSECV).
#'   [korvane_calibrate()] of the returned model calibrates it at its
#'   settings alone.
#' @param stack Also combine the grid points into a stack of models with
#'   non-negative weights summing to 1, fitted by least squares to their
#'   cross-validated predictions (see Details); `predict()` of the result
#'   then uses the stack. `TRUE` by default: over repeated splits of public
#'   NIR sets the stack predicted held-out rows better than the single best
#'   grid point on every real set (see NEWS); `FALSE` returns the chosen
#'   point's model alone, as earlier versions did.
#' @param progress `TRUE` to show the progress report from the start,
#'   `FALSE` to show none; `NULL` (the default) takes the option
#'   `korvane.progress`, else shows it once the call has run a while (see
#'   Details).
#' @param threads Threads of the native query loops, shared out among
#'   future workers (see [predict.korvane()]); `NULL` takes the option
#'   `korvane.threads`, else every core this process may use.
#' @param formula A model formula `response ~ predictors`, as in [korvane()].
#' @param data A data frame holding the variables of `formula`.
#' @param subset An optional vector selecting rows of `data`.
#' @param na.action What to do with rows that have missing values, as in
#'   [korvane()]: by default they are dropped (and so are their entries of
#'   `groups`, when `groups` has one value per row of `data` that `subset`
#'   keeps).
#' @return An object of class `"korvane_tune"`, a list with
#'   \describe{
#'     \item{`grid`}{data frame, one row per grid point: its settings
#'       (`ncomp_average` as a label such as `"3-15"`, or `"none"`), the
#'       best number of components `ncomp`, the criterion there as
#'       `rmsecv` (the RMSECV of a single response; with several, the mean
#'       of RMSECV / sd; the robust ones with `criterion = "robust"`), the
#'       mean `r2` at that count, and `error`, the
#'       message of a point that could not be fitted (`NA` otherwise); with
#'       screening also `screened`, `TRUE` for a point dropped there (its
#'       `rmsecv` and `r2` from the screening rows it predicted).}
#'     \item{`rmsecv`, `r2`}{arrays grid points x responses x component
#'       counts, each response in its own units.}
#'     \item{`criterion`}{matrix grid points x component counts: what the
#'       best settings minimise (the RMSECV of a single response, the mean
#'       over responses of RMSECV / sd for several; their robust
#'       counterparts with `criterion = "robust"`).}
#'     \item{`criterion_type`}{`"rmse"` or `"robust"`, as asked for.}
#'     \item{`best`}{list of the chosen settings: `point` (row of `grid`),
#'       `n_neighbors`, `kernel_width`, `sparsity`, `robust`, `ncomp` and
#'       the criterion there as `rmsecv`; the chosen point's RMSECV of
#'       every response is `rmsecv[point, , ncomp]`. `n_neighbors` is the
#'       count the returned model uses, `n_neighbors_requested` the count
#'       asked for and `n_neighbors_folds` the count the folds' models used
#'       (the chosen point's in `grid`): they differ where clamping changed
#'       the count, and `print()` then shows them side by side.}
#'     \item{`model`}{the [korvane()] model with the best settings, made on
#'       all rows (its `ncomp` is the chosen count), calibrated unless
#'       `calibrate = FALSE`.}
#'     \item{`predictions`}{the cross-validated predictions of the best grid
#'       point, rows x responses x component counts (`NA` for the rows that
#'       were never held out).}
#'     \item{`folds`}{the fold of every training row (in the first
#'       repetition); 0 for a row never held out (see `validate`).}
#'     \item{`validated`}{the number of rows held out.}
#'     \item{`screening`}{with screening, the last stage's screening `rows`
#'       (indices of held-out rows), the `survivors` (grid points that went
#'       on to every held-out row), and `stages`, for each stage its `rows`
#'       and the `survivors` that went on from it; `NULL` without.}
#'     \item{`cost`}{what the cross-validation cost, as `print()` shows it:
#'       `per_point`, the local fits of each grid point (one per held-out
#'       row and repeat), and `fits`, those of all `points` that could be
#'       fitted, with the `repeats` and `held` rows they cover. A point's
#'       time grows with its fits; without screening, enlarging the grid by
#'       k points adds about k times `per_point` fits. With screening,
#'       `stages` holds each stage's `rows`, the `points` that entered it and
#'       the `survivors` that left it; the first stage's rows scored every
#'       point, the last stage's (`screened`) rows the points that reached
#'       it, and the best `survivors` went on: a further point adds about the
#'       first stage's rows in fits.}
#'     \item{`repeat_folds`}{matrix rows x repetitions: the fold of every
#'       training row in each repetition (its first column is `folds`).}
#'     \item{`groups`}{`groups` as given, or `NULL`.}
#'     \item{`ncomp`}{the largest number of components tried.}
#'     \item{`fold_scheme`}{how the folds were made: `"random"`,
#'       `"consecutive"`, `"interleaved"`, the same with `"group"`, or
#'       `"given"` (a list of folds).}
#'     \item{`selection`}{how the count was settled: `method`, and for the
#'       pls rules `min_ncomp` (the count with the smallest criterion),
#'       `ncomp` (the count chosen), `applied` (FALSE for a point that
#'       averages over counts) and what the rule looked at, named by count
#'       from 0: `rmsecv`, and `standard_error` (`"onesigma"`) or
#'       `p_value` (`"randomization"`, with `alpha` and `nperm`).}
#'     \item{`clamped`}{data frame of the requested `n_neighbors` that were
#'       clamped (`requested`) and the count used instead (`used`); no rows
#'       when none was.}
#'     \item{`stack`}{with `stack = TRUE`, the `"korvane_stack"` object:
#'       its `members` (models named by their grid points' labels),
#'       `weights` (members x responses), `grid` (the members' rows of
#'       `grid`, with their `point`), `rmsecv` (responses' RMSECV of the
#'       stack and of each member), `criterion`, the stacked
#'       cross-validated `predictions`, `chosen_apart` (the stacked
#'       criterion with each fold's counts and weights chosen on the other
#'       folds alone, whose residuals calibrate the stack), the chosen
#'       point's model as `anchor`, its `calibration` and, when it fell back to the chosen
#'       point, the reason as `fallback`; `NULL` otherwise.}
#'     \item{`call`}{the call, under the name `korvane_tune`, so that
#'       [update()] can evaluate it again.}
#'     \item{`version`, `format`}{the version of korvane that made the
#'       result and the format of its contents (see [korvane()]).}
#'   }
#' The model's own call is a call of [korvane()] with the chosen settings,
#' its neighbour count the one it uses.
#' `fitted()` and `residuals()` of the result are the chosen point's
#' cross-validated predictions and residuals (see [fitted.korvane()]), `NA`
#' for the rows that bounded validation did not hold out.
#' `predict()`, `coef()` and `summary()` of the result are those of its
#' `model`, or of its `stack` when one was made and did not fall back (see
#' [predict.korvane_tune()]).
#'
#' @seealso [korvane()], [plot.korvane_tune()], [predict.korvane_tune()]
#' @examples
#' if (requireNamespace("pls", quietly = TRUE)) {
#'   data(gasoline, package = "pls")
#'   tuned <- korvane_tune(octane ~ NIR, data = gasoline, ncomp = 8,
#'                         n_neighbors = c(15, 30, 48),
#'                         kernel_width = c(0.5, 1, Inf), folds = 5)
#' } else {
#'   d <- simulate_spectra(n = 60, p = 100, seed = 4)
#'   tuned <- korvane_tune(d$x, d$y, ncomp = 8, n_neighbors = c(15, 30, 48),
#'                         kernel_width = c(0.5, 1, Inf), folds = 5)
#' }
#' tuned
#' tuned$best
#' # The fewest components within one standard error of the smallest
#' # RMSECV, on venetian-blind folds
#' d <- simulate_spectra(n = 60, p = 100, seed = 4)
#' korvane_tune(d$x, d$y, ncomp = 8, n_neighbors = c(15, 30, 48),
#'              folds = 5, segment_type = "interleaved",
#'              selection = "onesigma")$best$ncomp
#' plot(tuned)
#' plot(tuned, which = "heatmap")
#'
#' # Three repetitions of the folds, and a stack of the grid points
#' d <- simulate_spectra(n = 100, p = 50, seed = 6)
#' stacked <- korvane_tune(d$x[1:80, ], d$y[1:80, ], ncomp = 6,
#'                         n_neighbors = c(20, 40, 60),
#'                         kernel_width = c(0.5, Inf), folds = 5,
#'                         repeats = 3, stack = TRUE)
#' stacked
#' stacked$stack$weights
#' predict(stacked, d$x[81:85, ], interval = "prediction")
#' @name korvane_tune
#' @export
korvane_tune <- function(x, ...) UseMethod("korvane_tune")

#' @rdname korvane_tune
#' @export
korvane_tune.default <- function(x, y, ncomp = 15,
                                 n_neighbors = c(25, 50, 100, 200),
                                 kernel_width = c(0.5, 1, 2, Inf),
                                 sparsity = 0, robust = "none", ...,
                                 folds = 10, groups = NULL, seed = 1,
                                 repeats = 1,
                                 validate = default_validation_budget,
                                 screen = default_screen_rows,
                                 criterion = c("rmse", "robust"),
                                 calibrate = TRUE, stack = TRUE,
                                 progress = NULL, threads = NULL,
                                 segment_type = c("random", "consecutive",
                                                  "interleaved"),
                                 selection = c("min", "onesigma",
                                               "randomization"),
                                 alpha = 0.01, nperm = 999) {
  # 1. The inputs: the data, the grid's values and the other settings.
  check_dots(dot_names(...), names(formals(korvane_tune.default)),
             passed = c(space_option_names, setting_option_names))
  call <- generic_call(match.call(), "korvane_tune")
  check_required(missing(x), "x", "the training predictors, or a formula")
  check_required(missing(y), "y", "the training responses")
  training <- training_data(x, y)
  x <- training$x
  y <- training$y
  n <- nrow(x)
  ncomp <- check_count(ncomp, "ncomp")
  values <- grid_values(list(n_neighbors = n_neighbors,
                             kernel_width = kernel_width,
                             sparsity = sparsity, robust = robust))
  criterion <- check_choice(criterion, c("rmse", "robust"), "criterion")
  segment_type <- check_choice(segment_type, fold_types, "segment_type")
  rule <- check_selection(selection, alpha, nperm, y, criterion)
  progress <- progress_mode(progress)
  threads <- thread_count(threads)
  check_flag(calibrate, "calibrate")
  check_flag(stack, "stack")
  repeats <- check_count(repeats, "repeats")
  validate <- check_validate(validate)
  screen <- check_screen(screen)
  options <- tune_options(list(...))
  values <- c(values, grid_values(options$dimensions))
  if (!"distance" %in% dot_names(...))
    values$distance <- default_spaces_for(values$distance, x)
  check_grid_settings(expand_grid(values), ncomp, options$settings, n,
                      ncol(x))

  # 2. The folds of every repeat, and the grid and count range they allow.
  #    Above the validation budget only some rows are held out (fold 0:
  #    never held out), the same rows in every repeat.
  fold_sets <- bounded_folds(x, y, folds, groups, seed, repeats,
                             segment_type, validate)
  fold_of <- fold_sets[[1]]
  held <- held_out(fold_of)
  plan <- fold_grid(values, fold_sets, ncomp, ncol(x), !missing(ncomp))
  grid <- plan$grid
  fitted_points <- sum(is.na(plan$unfit))
  # A large grid on many held-out rows is screened on a sample of them
  # first (NULL: every point predicts every held-out row).
  screen_rows <- screening_rows(x, y, fold_of, screen, seed, fitted_points)
  # One report for the whole call: every repeat's folds of every task, then
  # the calibration's folds, each counting its held-out rows (screening:
  # each stage's new rows for every task its points can need, then the
  # survivors' tasks, which can be no more).
  tasks <- length(task_points(grid, plan$unfit))
  report <- start_report(progress, "Tuning", sum(held) * calibrate +
                           screened_steps(screen_rows, sum(held) * repeats,
                                          tasks))
  on.exit(end_report(report), add = TRUE)

  # 3. Every point cross-validated on every fold assignment, and the choice.
  space <- options$space
  if (is.matrix(space$distance) || is.data.frame(space$distance))
    space$distance <- build_distance_space(x, space$distance, space$pca_ncomp,
                                           space$pca_scale)$train
  labels <- tuning_labels(repeats)
  # The library's spaces, shared by the folds and every model on all rows.
  store <- space_store(x)
  if (is.null(screen_rows)) {
    runs <- Map(cross_validate_grid, fold_sets, label = labels,
                MoreArgs = list(x = x, y = y, grid = grid, space = space,
                                store = store,
                                unfit = plan$unfit, ncomp = plan$max_comp,
                                settings = options$settings,
                                criterion = criterion, progress = progress,
                                threads = threads))
  } else {
    screened <- screened_runs(fold_sets, screen_rows, labels, x, y, grid,
                              space, plan$unfit, plan$max_comp,
                              options$settings, criterion, progress, threads,
                              store)
    runs <- screened$runs
  }
  # Counted from the points that went on (fewer than the survivors' number
  # when points failed on the screening rows).
  cost <- tuning_cost(repeats, fitted_points, sum(held),
                      if (!is.null(screen_rows)) screened$rows,
                      if (!is.null(screen_rows)) lengths(screened$stage_survivors))
  # The first repeat's folds calibrate the model: its space coordinates.
  coordinates <- runs[[1]]$coordinates
  scored <- combine_repeats(lapply(runs, `[[`, "scored"), grid)
  if (!is.null(screen_rows)) scored <- mark_screened(scored, screened)
  chosen <- choose_point(scored, grid, y, rule, seed, ncomp, held)
  scored <- chosen$scored
  best <- chosen$best

  # 4. The chosen point's model on all rows, its calibration, the stack,
  #    and a word when its local models have few effective neighbours.
  dots <- list(...)
  # The model of a chosen grid point (and count) on all rows, its call
  # naming the neighbour count it uses.
  point_model <- function(choice) {
    final <- final_settings(choice, plan$clamped)
    model <- korvane_model(x, y, model_arguments(c(
      point_arguments(final, dots$distance),
      dots[setdiff(names(dots), option_dimensions)])), store = store)
    final$n_neighbors <- as.double(model$settings$n_neighbors)
    model$call <- model_call(call, c("x", "y"), final)
    model
  }
  model <- point_model(best)
  best_coordinates <- coordinates[[space_key(grid, best$point)]]
  scheme <- fold_scheme(folds, groups, segment_type)
  if (calibrate) {
    # Each fold's residuals from the point the other folds choose (see
    # honest_point_predictions()).
    model$calibration <- calibrate_from_tuning(
      model, honest_point_predictions(
        scored$predictions, which(validated_points(scored$grid)), y,
        fold_of, best$point, scored$grid$ncomp_average),
      fold_of, groups, best_coordinates, progress, threads)
    model$calibration$scheme <- scheme
  }
  stacked <- if (stack)
    stack_grid(scored, best, y, model, point_model, fold_of, groups, call)
  # A calibrated model decides T2 on its calibrated threshold where the
  # native limit is undefined, so only an uncalibrated one is warned.
  if (!calibrate)
    warn_few_neighbours(
      fold_effective_neighbors(x, fold_of, best_coordinates,
                               model$settings)[held],
      model$settings)

  # 5. The result, with one neighbour count everywhere the choice is
  #    reported: the one the model uses, with the count asked for (and the
  #    one the folds' smaller training parts allowed) beside it where
  #    clamping changed it.
  best <- used_neighbours(best, model$settings)
  stamp_saved(structure(list(
    grid = scored$grid, rmsecv = scored$rmsecv, r2 = scored$r2,
    criterion = scored$criterion, best = best, model = model,
    predictions = scored$predictions[[best$point]], folds = fold_of,
    validated = sum(held),
    repeat_folds = do.call(cbind, fold_sets), groups = groups,
    ncomp = plan$max_comp, clamped = changed_rows(plan$clamped),
    criterion_type = criterion, fold_scheme = scheme,
    selection = chosen$selection, stack = stacked, cost = cost,
    screening = if (!is.null(screen_rows))
      list(rows = which(screen_rows[[length(screen_rows)]]),
           survivors = screened$survivors,
           stages = Map(function(rows, points) list(rows = which(rows),
                                                    survivors = points),
                        screen_rows, screened$stage_survivors)),
    call = call),
    class = "korvane_tune"))
}

# What the cross-validation cost, so that a user sees what a grid point
# costs before enlarging the grid: the local fits of each point (one per
# held-out row and repeat; with screening, one per screening row of the
# stages a point took part in, for the points dropped there) and of the
# whole grid. Counted, not timed, so that the result stays the same from
# run to run; the cost of a point grows with its fits, and with the library
# only through the neighbour searches and the folds' distance spaces.
# `screened` holds each screening stage's rows and `stage_survivors` the
# points that went on from each.
tuning_cost <- function(repeats, points, held, screened = NULL,
                        stage_survivors = NULL) {
  per_point <- held * repeats
  if (length(screened) == 0)
    return(list(points = points, repeats = repeats, held = held,
                per_point = per_point, screened = 0, survivors = points,
                fits = points * per_point))
  entering <- c(points, stage_survivors[-length(stage_survivors)])
  new_rows <- diff(c(0, screened))
  survivors <- stage_survivors[length(stage_survivors)]
  list(points = points, repeats = repeats, held = held,
       per_point = per_point, screened = screened[length(screened)],
       survivors = survivors,
       stages = data.frame(rows = screened, points = entering,
                           survivors = stage_survivors),
       fits = sum(entering * new_rows) +
         survivors * (per_point - screened[length(screened)]))
}

# The report's steps for the cross-validation: every task on every held-out
# row of every repeat, or with screening each stage's new rows for as many
# tasks as its points can need, then the survivors' rows.
screened_steps <- function(rows, per_task, tasks) {
  if (is.null(rows)) return(per_task * tasks)
  counts <- vapply(rows, sum, 0)
  entering <- c(tasks, pmin(tasks, stage_survivors(rows)))
  sum(diff(c(0, counts, per_task)) * entering)
}

# The stage labels of the repeats' cross-validations.
tuning_labels <- function(repeats) {
  if (repeats == 1) return("Tuning")
  sprintf("Tuning (repeat %d of %d)", seq_len(repeats), repeats)
}

# The grid that the folds allow: one count range for every fold (of every
# repeat), so that the folds' predictions line up (`max_comp`, with a
# warning when a count the caller gave is clamped); neighbour counts beyond
# the smallest training part merged into one point, since every fold's
# model would clamp them alike (`clamped`: requested and used counts); and
# the message of every point that cannot be fitted (`unfit`, NA for the
# others).
fold_grid <- function(values, fold_sets, ncomp, p, ncomp_given) {
  n <- length(fold_sets[[1]])
  n_folds <- max(fold_sets[[1]])
  smallest_train <- n - max(vapply(fold_sets, function(folds)
    max(tabulate(folds, n_folds)), integer(1)))
  max_comp <- max(1L, min(ncomp, p, smallest_train - 1L))
  if (ncomp_given && max_comp < ncomp)
    warn_ncomp_clamped(ncomp, max_comp, rows = smallest_train, p = p,
                       what = "rows of the smallest training part")
  clamped <- clamp_neighbours(values$n_neighbors, smallest_train)
  values$n_neighbors <- sort(unique(clamped$used))
  grid <- expand_grid(values)
  single_row <- single_neighbour_text
  if (all(grid$n_neighbors < 2))
    stop_input("`n_neighbors` must include a number of at least 2: no grid ",
               "point could be fitted: ", single_row)
  list(grid = grid, clamped = clamped, max_comp = max_comp,
       unfit = ifelse(grid$n_neighbors < 2, single_row, NA_character_))
}

#' @rdname korvane_tune
#' @export
korvane_tune.formula <- function(formula, data, subset, na.action, ...) {
  check_dots(dot_names(...), names(formals(korvane_tune.formula)),
             passed = c(setdiff(names(formals(korvane_tune.default)),
                                c("x", "y", "...")),
                        space_option_names, setting_option_names))
  call <- generic_call(match.call(), "korvane_tune")
  model_data <- formula_data(call, formula, parent.frame())
  settings <- list(...)
  # Groups given per row of the data lose the rows that na.action dropped.
  dropped <- model_data$na.action
  if (length(dropped) > 0 && length(settings[["groups"]]) == model_data$rows)
    settings[["groups"]] <- settings[["groups"]][-dropped]
  tuned <- do.call(korvane_tune.default,
                   c(list(model_data$x, model_data$y), settings))
  tuned$model <- formula_model(tuned$model, model_data)
  # The best settings hold the count the model uses.
  tuned$model$call <- model_call(call, c("formula", "data", "subset",
                                         "na.action"),
                                 tuned$best[c("ncomp", names(grid_dimensions))])
  tuned$stack <- formula_stack(tuned$stack, tuned$model, model_data, call,
                               tuned$clamped)
  tuned$na.action <- dropped
  tuned$call <- call
  tuned
}

# print.korvane_tune() lives with the other methods (R/tune-methods.R); its
# documentation is korvane_tune()'s.
#' @rdname korvane_tune
#' @name print.korvane_tune
#' @aliases print.korvane_tune
#' @usage \method{print}{korvane_tune}(x, digits = 4, ...)
#' @param digits Significant digits of the printed RMSECV and R2.
NULL

# The settings of `...` with korvane()'s defaults filled in, split into
# those of the distance space (fitted per fold) and those of the local
# models (the same at every grid point).
tune_options <- function(dots) {
  defaults <- formals(korvane.default)
  pick <- function(names) {
    values <- lapply(names, function(name)
      if (name %in% names(dots)) dots[[name]] else eval(defaults[[name]]))
    stats::setNames(values, names)
  }
  space <- pick(space_option_names)
  # The distance spaces, the scaling and the averaging ranges are grid
  # dimensions: their values come from the caller alone, with korvane()'s
  # defaults when not given.
  dimensions <- lapply(option_dimensions, function(name)
    if (name %in% names(dots)) dots[[name]]
    else grid_dimensions[[name]]$default)
  names(dimensions) <- option_dimensions
  if (identical(dimensions$ncomp_average, "none"))
    dimensions$ncomp_average <- list(NULL)
  check_flag(space$pca_scale, "pca_scale")
  if (!is.matrix(space$distance) && !is.data.frame(space$distance)) {
    check_space_ncomp(space$pca_ncomp, "pca_ncomp")
    check_space_ncomp(space$pls_ncomp, "pls_ncomp")
  }
  settings <- pick(setting_option_names)
  settings$ncomp_average <- NULL
  settings$pls_method <- NULL
  list(space = space, settings = settings, dimensions = dimensions)
}

