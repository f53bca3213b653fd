# The distance spaces of one korvane_tune() call. Every fold's space and
# every model made on all rows (the chosen point's, the stack's members)
# is fitted to the same library, and at tens of thousands of rows the
# cross-products behind their PCAs cost most of it (about 5 s each at
# 100,000 rows, p = 700). The store holds the library's uncentred
# cross-product X'X, made once: a fold's cross-product is X'X less its
# held-out rows' (a fold of 150 held-out rows costs 150 rows' products,
# not those of every other row), and the models on all rows share one
# fitted space per set of space settings.
#
# Both reuses keep results as they were: a model's space from the store is
# the one korvane() fits, bit for bit (the same cross-product kernel on the
# same matrix, the same steps after it); a fold's downdated cross-product
# equals the direct one to rounding, and it is centred as
# centred_crossprod() centres, with the same fall-back to centring by
# blocks when the library's mean dwarfs its spread.
space_store <- function(x) {
  store <- new.env(parent = emptyenv())
  store$x <- x
  store$cross <- list()
  store$folds <- list()
  store$spaces <- list()
  # The library's row directions of a correlation or cosine space, shared
  # by the folds and the models on all rows (see library_directions()).
  store$directions <- new.env(parent = emptyenv())
  store
}

# The uncentred cross-product of the library's predictors, unscaled or (with
# `scaled`) divided by their standard deviations as a scaling model divides
# them: `x` is that matrix, multiplied the first time only.
stored_crossprod <- function(store, scaled, x) {
  key <- if (scaled) "scaled" else "raw"
  if (is.null(store$cross[[key]])) store$cross[[key]] <- native_crossprod(x)
  store$cross[[key]]
}

# The crossprod_of() of a fold's training rows (all rows but `held`, on the
# scale of `scaling`, NULL when unscaled): the library's X'X less the
# held-out rows', rescaled. The difference is kept in the store, so that
# the fold's PCA and PLS spaces share it. Subtracting pays only while the
# held-out rows are fewer than the training rows (two folds of every row
# would cost more than multiplying the training rows); otherwise, or
# without a store, the training rows are multiplied as they are.
fold_crossprod <- function(store, held, scaling) {
  if (is.null(store) || sum(held) >= sum(!held)) return(native_crossprod)
  function(x_train) {
    key <- paste(which(held), collapse = " ")
    if (is.null(store$folds[[key]]))
      store$folds[[key]] <- stored_crossprod(store, FALSE, store$x) -
        native_crossprod(store$x[held, , drop = FALSE])
    cross <- store$folds[[key]]
    if (is.null(scaling)) cross else cross / tcrossprod(scaling)
  }
}

# A model's predictor scaling, its scaled predictors, its distance space and
# (for the spaces that are no PCA of the predictors) the global PCA behind
# its GH score, as korvane() makes them. With a store (only for the store's
# own x and the tuning's y), the parts of named distance spaces are fitted once per set
# of settings and shared; user coordinates are cheap and kept out of it.
model_space <- function(x, y, scale, distance, pca_ncomp, pca_scale,
                        pls_ncomp, store = NULL) {
  if (is.null(store) || !is.character(distance))
    return(fit_model_space(x, y, scale, distance, pca_ncomp, pca_scale,
                           pls_ncomp, native_crossprod))
  key <- paste(deparse(list(scale, distance, pca_ncomp, pca_scale,
                            pls_ncomp)), collapse = "")
  if (is.null(store$spaces[[key]]))
    store$spaces[[key]] <- fit_model_space(
      x, y, scale, distance, pca_ncomp, pca_scale, pls_ncomp,
      function(x_model) stored_crossprod(store, scale, x_model),
      store$directions)
  store$spaces[[key]]
}

fit_model_space <- function(x, y, scale, distance, pca_ncomp, pca_scale,
                            pls_ncomp, crossprod_of, directions = NULL) {
  scaling <- if (scale) predictor_scaling(x)
  x_model <- scale_predictors(x, scaling)
  space <- if (!is.null(directions) && is.null(scaling) &&
               distance %in% c("correlation", "cosine"))
    row_direction_space(distance,
                        library_directions(directions, x_model, distance))
  else build_distance_space(x_model, distance, pca_ncomp, pca_scale,
                            y = y, pls_ncomp = pls_ncomp,
                            crossprod_of = crossprod_of)
  # The global PCA behind the GH score: the distance space itself when it
  # is one; none is stored for raw predictors or user coordinates, whose
  # models (the folds of tuning among them) rarely need it and get it when
  # they do: its cross-product cost a raw model most of its making.
  global_pca <- if (!space$type %in% c("pca", "raw", "user"))
    global_pca_space(x_model, crossprod_of)
  list(scaling = scaling, x_model = x_model, space = space,
       global_pca = global_pca)
}

# A correlation or cosine space gives each row its own direction, which
# depends on that row alone: a fold's training coordinates are the
# library's row directions at its training rows, to the bit. The library's
# are made once per type into `directions` (an environment, so that the
# folds, and a future worker given all of them, share one copy), and a
# fold holds its row numbers, read when a task fits the fold
# (fold_distance()): ten folds of 100,000 rows would otherwise hold ten
# copies of the library. A tuning's folds and its models on all rows share
# the store's.
library_directions <- function(directions, x, type) {
  if (is.null(directions[[type]]))
    directions[[type]] <- normalised_rows(x, type, "x")
  directions[[type]]
}

fold_rows <- function(directions, type, rows)
  structure(list(directions = directions, type = type, rows = rows),
            class = "korvane_fold_rows")

# A fold's training coordinates: as fold_coordinates() gave them, or read
# from the library's row directions.
fold_distance <- function(distance) {
  if (!inherits(distance, "korvane_fold_rows")) return(distance)
  distance$directions[[distance$type]][distance$rows, , drop = FALSE]
}
