# The tuning grid: its dimensions, their values and labels, and the
# settings of one grid point.

# korvane()'s options that korvane_tune() passes on: those of the distance
# space (fitted per fold) and those of the local models (the same at every
# grid point); some of them are also grid dimensions.
space_option_names <- c("distance", "pca_ncomp", "pca_scale", "scale",
                        "pls_ncomp")
setting_option_names <- c("fair_constant", "hampel_probs", "max_iter",
                          "center", "tol", "ncomp_average", "average_weights",
                          "pls_method")

# The settings that the grid varies, in the order of its columns: each with
# the check that turns the caller's values into the sorted distinct values
# tried, and its short name in the grid points' labels. A new dimension of
# the grid is one entry here (and the argument of korvane_tune() that
# carries its values); everything downstream reads the dimensions from here.
grid_dimensions <- list(
  n_neighbors = list(label = "k", values = function(value)
    sort(unique(check_counts(value, "n_neighbors")))),
  kernel_width = list(label = "width", values = function(value) {
    value <- grid_numbers(value, "kernel_width")
    for (width in value) check_kernel_width(width)
    value
  }),
  sparsity = list(label = "sparsity", values = function(value) {
    value <- grid_numbers(value, "sparsity")
    for (s in value) check_fraction(s, "sparsity")
    value
  }),
  robust = list(label = "robust", values = function(value) {
    methods <- c("none", "fair", "hampel")
    if (!is.character(value) || length(value) == 0 || anyNA(value) ||
        !all(value %in% methods))
      stop_input("`robust` must hold one or more of \"none\", \"fair\" and ",
                 "\"hampel\", not ", describe_value(value))
    methods[methods %in% value]
  }),
  # Tuning tries the PCA space, the space of global PLS scores and the
  # correlation between spectra, stacked: the third space lowered the
  # held-out error most on the sets where the first two were weakest
  # (bench/README.md, "Accuracy against the alternatives").
  distance = list(label = "distance", default = c("pca", "pls", "correlation"),
                  values = function(value) {
    # A matrix of coordinates is one space, split with the rows per fold.
    if (is.matrix(value) || is.data.frame(value)) return("coordinates")
    if (!is.character(value) || length(value) == 0 || anyNA(value) ||
        !all(value %in% distance_types))
      stop_input("`distance` must be a matrix of coordinates or one or more ",
                 "of ", paste0("\"", distance_types, "\"", collapse = ", "))
    distance_types[distance_types %in% value]
  }),
  pls_method = list(label = "pls", default = pls_methods, values = function(value) {
    if (!is.character(value) || length(value) == 0 || anyNA(value) ||
        !all(value %in% pls_methods))
      stop_input("`pls_method` must hold one or more of \"pls\" and ",
                 "\"mpls\", not ", describe_value(value))
    pls_methods[pls_methods %in% value]
  }),
  scale = list(label = "scale", default = FALSE, values = function(value) {
    if (!is.logical(value) || length(value) == 0 || anyNA(value))
      stop_input("`scale` must be TRUE, FALSE or c(FALSE, TRUE)")
    sort(unique(value))
  }),
  ncomp_average = list(label = "avg", default = "none", values = function(value) {
    # One range, NULL, or a list of ranges and NULLs; each a label such as
    # "3-15" ("none": no averaging), checked against ncomp with the other
    # settings.
    ranges <- if (is.list(value)) value else list(value)
    if (length(ranges) == 0)
      stop_input("`ncomp_average` must be NULL, a range c(a_min, a_max) ",
                 "or a list of them")
    labels <- vapply(ranges, function(range) {
      if (is.null(range)) return("none")
      check_ncomp_average(range, Inf, Inf)
      paste(range, collapse = "-")
    }, character(1))
    labels <- unique(labels)
    bounds <- lapply(labels, average_range)
    lower <- vapply(bounds, function(b) if (is.null(b)) 0 else b[1], numeric(1))
    upper <- vapply(bounds, function(b) if (is.null(b)) 0 else b[2], numeric(1))
    labels[order(lower, upper)]
  }))

# The default grid's spaces for the library `x`: the correlation space
# measures nothing for a row that does not vary (a flat spectrum has no
# direction), so a library with such rows is tuned without it, with a
# warning that names them, instead of failing; asked for, the space still
# stops with its own error.
default_spaces_for <- function(spaces, x) {
  if (!"correlation" %in% spaces) return(spaces)
  flat <- which(!(attr(row_directions(x, "correlation"), "length") > 0))
  if (length(flat) == 0) return(spaces)
  several <- length(flat) > 1
  warn_korvane("korvane_default_space",
               "row", if (several) "s", " ",
               first_few(flat), " of `x` ",
               if (several) "do" else "does", " not vary, so the default grid ",
               "leaves out the correlation space (which needs rows that ",
               "vary); remove ", if (several) "them" else "it",
               " or give `distance` to choose the spaces")
  setdiff(spaces, "correlation")
}

# The range c(a_min, a_max) of a grid point's `ncomp_average` label, or
# NULL for "none".
average_range <- function(label)
  if (identical(label, "none")) NULL else as.integer(strsplit(label, "-")[[1]])

# The grid dimensions that korvane_tune() takes through `...` (the others
# are its own arguments).
option_dimensions <- c("distance", "pls_method", "scale", "ncomp_average")

# The arguments of korvane() for one grid point's settings: a point's
# averaging label becomes its range, and "coordinates" the caller's matrix.
point_arguments <- function(point, coordinates = NULL) {
  point$ncomp_average <- average_range(point$ncomp_average)
  if (identical(point$distance, "coordinates")) point$distance <- coordinates
  point
}

# The key of a grid point's distance space: points that share it share the
# folds' coordinates.
space_key <- function(grid, point)
  paste(grid$distance[point], grid$scale[point])

grid_numbers <- function(value, name) {
  if (!is.numeric(value) || length(value) == 0 || anyNA(value))
    stop_input("`", name, "` must be one or more numbers, not ",
               describe_value(value))
  sort(unique(as.double(value)))
}

# The checked values of the grid dimensions named in `values`.
grid_values <- function(values) {
  names <- intersect(names(grid_dimensions), names(values))
  stats::setNames(lapply(names, function(name)
    grid_dimensions[[name]]$values(values[[name]])), names)
}

expand_grid <- function(values) {
  do.call(expand.grid, c(values[names(grid_dimensions)],
                         list(KEEP.OUT.ATTRS = FALSE,
                              stringsAsFactors = FALSE)))
}

# The settings of one grid point, as a list named by the dimensions.
grid_point <- function(grid, point) {
  stats::setNames(lapply(names(grid_dimensions), function(name)
    grid[[name]][point]), names(grid_dimensions))
}

# The settings of one grid point's local models (its distance space
# aside), as korvane() takes them.
point_settings <- function(grid, point) {
  settings <- point_arguments(grid_point(grid, point))
  settings[setdiff(names(settings), c("distance", "scale"))]
}

# The settings of the final model. A merged point stands for the largest
# neighbour count asked for: a count beyond every training part means all
# rows, on the folds as in the final model, which korvane() then clamps to
# its own rows.
final_settings <- function(best, clamped) {
  final <- best[c("ncomp", names(grid_dimensions))]
  final$n_neighbors <- max(clamped$requested[clamped$used == best$n_neighbors],
                           best$n_neighbors)
  final
}

changed_rows <- function(clamped) {
  changed <- clamped[clamped$requested != clamped$used, , drop = FALSE]
  rownames(changed) <- NULL
  changed
}

# Every requested neighbour count with the count that the folds' models
# actually use: at most the rows of the smallest training part.
clamp_neighbours <- function(requested, smallest_train) {
  requested <- as.double(requested)
  data.frame(requested = requested, used = pmin(requested, smallest_train))
}

# Every grid point goes through korvane()'s own checks before any fold is
# fitted, so that a bad combination (max_iter = 0 with a robust method, for
# one) is the caller's error rather than a grid point reported as failed.
check_grid_settings <- function(grid, ncomp, settings, n, p) {
  for (i in seq_len(nrow(grid)))
    do.call(make_settings,
            c(list(ncomp = ncomp), point_settings(grid, i), settings,
              list(n = n, p = p)))
  invisible()
}

# Labels of grid points naming the settings that vary over the grid; with
# `n_neighbors`, the neighbour counts that the points' models use in place
# of the grid's (which the folds' smaller training parts may have clamped).
point_labels <- function(grid, n_neighbors = grid$n_neighbors) {
  varying <- names(grid_dimensions)
  varying <- varying[vapply(varying, function(name)
    length(unique(grid[[name]])) > 1, logical(1))]
  if (length(varying) == 0) varying <- c("n_neighbors", "kernel_width")
  grid$n_neighbors <- n_neighbors
  parts <- lapply(varying, function(name)
    paste0(grid_dimensions[[name]]$label, "=",
           if (is.character(grid[[name]])) grid[[name]]
           else format(grid[[name]], trim = TRUE)))
  do.call(paste, c(parts, sep = ", "))
}

# The grid's dimensions besides the two of the heat map.
other_dimensions <- function()
  setdiff(names(grid_dimensions), c("n_neighbors", "kernel_width"))
