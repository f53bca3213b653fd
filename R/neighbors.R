#' Nearest training rows of each query
#'
#' Which training rows does each query's local model stand on, how far are
#' they and how much weight do they get? Each query's `n_neighbors` nearest
#' training rows in the model's distance space, nearest first (rows at
#' exactly the same distance in row order), with their distances and their
#' similarity weights `exp(-(d - d_min) / (kernel_width * s))`: `d_min` is
#' the query's smallest distance and `s` the standard deviation of its
#' `n_neighbors` distances (with a robust method, 1.4826 times their median
#' absolute deviation, or the standard deviation where that is 0). Weights
#' below the smallest one stored (2.220446e-16) are 0, and all weights are
#' 1 with `kernel_width = Inf` or when the distances do not vary. These are
#' the rows and weights of the local models themselves, chosen by the same
#' native code on the same distances, before any robust reweighting.
#'
#' `predict(model, newdata, type = "local")` keeps them in its result, so
#' `neighbors()` of a [korvane_local] object only reads them; `neighbors()`
#' of a model finds them for `newdata` without fitting any local model.
#'
#' @param object A [korvane_local] object, a `"korvane"` model or a
#'   [korvane_tune()] result (its model).
#' @param newdata,newdist Queries, as in [predict.korvane()]; missing
#'   `newdata`: the training rows themselves (each then its own nearest
#'   row, at distance 0).
#' @param query Which queries: numbers or names; `NULL` for all.
#' @param ... Nothing else: any other argument is an error (for the tuning
#'   result, the arguments of the model's method).
#' @return A data frame with one row per query and neighbour, ordered by
#'   query and then nearest first: `query` (its number), `query_name` (its
#'   name, `NA` when the queries have none), `rank` (1 for the nearest),
#'   `row` (the training row's number), `name` (its row name, `NA` when the
#'   training data have none), `distance` and `weight`.
#' @seealso [plot.korvane_local()] with `which = "neighbors"` to draw a
#'   query over its neighbours.
#' @examples
#' d <- simulate_spectra(n = 130, p = 50, seed = 4)
#' rownames(d$x) <- paste0("s", 1:130)
#' fit <- korvane(d$x[1:120, ], d$y[1:120, ], ncomp = 4, n_neighbors = 30)
#' local <- predict(fit, d$x[121:130, ], type = "local")
#' head(neighbors(local, query = "s121"))
#' # The same rows and weights without fitting the local models
#' all.equal(neighbors(fit, d$x[121:130, ]), neighbors(local))
#' @export
neighbors <- function(object, ...) UseMethod("neighbors")

#' @rdname neighbors
#' @export
neighbors.korvane_local <- function(object, query = NULL, ...) {
  check_dots(dot_names(...), names(formals(neighbors.korvane_local)))
  neighbor_frame(stored_neighbors(object), query)
}

#' @rdname neighbors
#' @export
neighbors.korvane <- function(object, newdata, newdist = NULL, query = NULL,
                              ...) {
  check_dots(dot_names(...), names(formals(neighbors.korvane)))
  queries <- model_queries(object, if (!missing(newdata)) newdata, newdist,
                           missing(newdata))
  neighbor_frame(local_neighbors(object, queries$d, queries$given), query)
}

#' @rdname neighbors
#' @export
neighbors.korvane_tune <- function(object, ...) {
  neighbors(object$model, ...)
}

# The neighbours a local result keeps, or an error saying why there are
# none.
stored_neighbors <- function(x) {
  if (is.null(x$neighbors))
    stop_input("these local results hold no neighbours; ",
               "predict(model, newdata, type = \"local\") keeps them ",
               "(or use neighbors(model, newdata))")
  x$neighbors
}

# Each query's nearest training rows, their distances and similarity
# weights (queries x n_neighbors matrices, rows named by the queries), as
# the native helper finds them from the model's distance space, with the
# query predictors as given (`x`) and the model's training predictors
# (`train_x`, not a copy) for the charts.
local_neighbors <- function(object, d_query, x_given) {
  table <- native_neighbors(training_coordinates(object), d_query,
                            object$settings)
  # A query with a missing (or undefined) coordinate has no distances: the
  # native search would read them as zeros and list the first rows.
  unplaced <- rowSums(!is.finite(d_query)) > 0
  names <- list(rownames(x_given), NULL)
  for (part in c("index", "distance", "weight")) {
    table[[part]][unplaced, ] <- NA
    dimnames(table[[part]]) <- names
  }
  c(table, list(x = x_given, train_x = object$x))
}

# The native helper's neighbours of the rows of `d_query` among those of
# `d_train` under a model's settings (its neighbour count, kernel width and
# robust spread).
native_neighbors <- function(d_train, d_query, settings) {
  table <- .Call(`_korvane_korvane_neighbors_cpp`, d_train, d_query,
                 as.integer(settings$n_neighbors),
                 as.double(settings$kernel_width), settings$robust != "none")
  storage.mode(table$index) <- "integer"
  table
}

# Query predictors (as given, and on the model's scale) and coordinates in
# the model's distance space, as predict() makes them; without `newdata`,
# the training rows.
model_queries <- function(object, newdata, newdist, no_newdata) {
  check_model(object)
  if (!is.null(newdist) && object$distance$type != "user")
    stop_input("`newdist` is only for a model made with a `distance` matrix; ",
               "this model measures distances in its ",
               describe_distance_space(object$distance),
               ": leave `newdist` out")
  queries <- given_queries(object, newdata, newdist, no_newdata)
  scaled <- model_predictors(object, queries$x)
  # Incomplete rows are placed nowhere, and kept out of the others'
  # projection: R's matrix product takes another path (other rounding) for
  # a matrix that holds a missing value, and a row's coordinates must be
  # those it has alone, as in predict().
  complete <- stats::complete.cases(scaled)
  if (!is.null(queries$newdist))
    complete <- complete & stats::complete.cases(queries$newdist)
  placed <- query_coordinates(
    object$distance, scaled[complete, , drop = FALSE],
    if (!is.null(queries$newdist)) queries$newdist[complete, , drop = FALSE])
  d <- matrix(NA_real_, nrow(scaled), ncol(placed),
              dimnames = list(rownames(scaled), colnames(placed)))
  d[complete, ] <- placed
  list(given = queries$x, x = scaled, d = d)
}

# Query numbers from numbers or names; NULL means every query.
select_queries <- function(query, names, m, several = TRUE) {
  if (is.null(query)) return(seq_len(m))
  if (!several && length(query) != 1)
    stop_input("`query` must be a single query (a number or a name), not ",
               describe_value(query))
  if (is.character(query)) {
    found <- match(query, names)
    if (anyNA(found))
      stop_input("`query` must name queries of the results",
                 if (is.null(names)) " (they have no names: use numbers)",
                 "; not found: ", name_list(query[is.na(found)]))
    return(found)
  }
  if (!is.numeric(query) || length(query) == 0 || anyNA(query) ||
      any(query < 1 | query > m | query != round(query)))
    stop_input("`query` must be query numbers from 1 to ", m,
               " or query names, not ", describe_value(query))
  as.integer(query)
}

neighbor_frame <- function(neighbours, query) {
  names <- rownames(neighbours$index)
  m <- nrow(neighbours$index)
  k <- ncol(neighbours$index)
  chosen <- select_queries(query, names, m)
  pick <- function(part) as.vector(t(neighbours[[part]][chosen, , drop = FALSE]))
  rows <- pick("index")
  train_names <- rownames(neighbours$train_x)
  data.frame(query = rep(chosen, each = k),
             query_name = if (is.null(names)) NA_character_
                          else rep(names[chosen], each = k),
             rank = rep(seq_len(k), times = length(chosen)),
             row = rows,
             name = if (is.null(train_names)) NA_character_
                    else train_names[rows],
             distance = pick("distance"), weight = pick("weight"),
             stringsAsFactors = FALSE)
}

# One query's predictors drawn over those of its nearest training rows,
# the heavier a neighbour's weight the darker its line, the nearest drawn
# last (on top).
plot_neighbors <- function(x, query, ...) {
  neighbours <- stored_neighbors(x)
  names <- rownames(neighbours$index)
  i <- select_queries(query, names, nrow(neighbours$index), several = FALSE)
  rows <- neighbours$index[i, ]
  weight <- neighbours$weight[i, ]
  distance <- neighbours$distance[i, ]
  spectra <- neighbours$train_x[rows, , drop = FALSE]
  own <- neighbours$x[i, ]
  p <- length(own)
  predictor_names <- colnames(neighbours$train_x)
  if (is.null(predictor_names)) predictor_names <- paste0("x", seq_len(p))
  axis <- predictor_axis(predictor_names, p)
  label <- if (is.null(names)) as.character(i) else names[i]
  share <- if (max(weight) > 0) weight / max(weight) else rep(0, length(weight))
  colours <- grDevices::rgb(0.25, 0.35, 0.55, alpha = 0.12 + 0.68 * share)
  drawn <- rev(seq_along(rows))
  settings <- list(type = if (p > 1) "l" else "p", lty = 1, pch = 1,
                   col = colours[drawn], ylim = range(spectra, own),
                   xlab = axis$label, ylab = "Predictor value",
                   main = sprintf("Query %s over its %s", label,
                                  count_text(length(rows),
                                             "nearest training row")))
  if (!is.null(axis$ticks)) settings$xaxt <- "n"
  draw(graphics::matplot,
       list(axis$at, t(spectra[drawn, , drop = FALSE])), settings, ...)
  if (!is.null(axis$ticks)) {
    shown <- unique(round(seq(1, p, length.out = min(p, 30))))
    graphics::axis(1, at = shown, labels = axis$ticks[shown], las = 2,
                   cex.axis = 0.7)
  }
  if (p > 1) graphics::lines(axis$at, own, lwd = 2.5, col = "#D55E00")
  else graphics::points(axis$at, own, pch = 19, col = "#D55E00")
  graphics::legend("topright", bty = "n", cex = 0.8,
                   legend = c(paste("query", label),
                              "neighbours (darker: more weight)"),
                   col = c("#D55E00", grDevices::rgb(0.25, 0.35, 0.55, 0.8)),
                   lwd = c(2.5, 1))
  train_names <- rownames(neighbours$train_x)
  k <- length(rows)
  data.frame(
    spectrum = rep(c("query", rep("neighbour", k)), each = p),
    rank = rep(c(NA_integer_, seq_len(k)), each = p),
    row = rep(c(NA_integer_, rows), each = p),
    name = rep(c(label, if (is.null(train_names)) rep(NA_character_, k)
                        else train_names[rows]), each = p),
    distance = rep(c(NA_real_, distance), each = p),
    weight = rep(c(NA_real_, weight), each = p),
    predictor = rep(predictor_names, times = k + 1),
    at = rep(axis$at, times = k + 1),
    value = c(own, as.vector(t(spectra))),
    stringsAsFactors = FALSE)
}
