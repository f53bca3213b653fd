# The folds' grid points fitted together from one neighbour search agree
# with the points' own korvane() models on the training parts.

grid_tuning_setup <- function(values, n = 90, p = 30, seed = 8) {
  d <- simulate_spectra(n = n, p = p, seed = seed)
  x <- unname(d$x)
  y <- unname(d$y)
  options <- korvane:::tune_options(list())
  defaults <- korvane:::grid_values(options$dimensions)
  values <- korvane:::grid_values(values)
  grid <- korvane:::expand_grid(c(values, defaults[setdiff(names(defaults),
                                                            names(values))]))
  fold_of <- rep_len(1:3, n)
  keys <- vapply(seq_len(nrow(grid)), korvane:::space_key, character(1),
                 grid = grid)
  coordinates <- list()
  for (point in which(!duplicated(keys))) {
    space <- options$space
    space$distance <- grid$distance[point]
    space$scale <- grid$scale[point]
    coordinates[[keys[point]]] <- lapply(1:3, function(v)
      korvane:::fold_coordinates(x, fold_of != v, fold_of == v, space, y))
  }
  list(x = x, y = y, grid = grid, fold_of = fold_of, keys = keys,
       coordinates = coordinates, settings = options$settings)
}

test_that("a fold's points predicted together equal their own models' predictions", {
  s <- grid_tuning_setup(list(
    n_neighbors = c(12, 40, 200), kernel_width = c(1, Inf),
    sparsity = c(0, 0.3), robust = c("none", "fair"),
    distance = c("pca", "raw"), scale = c(FALSE, TRUE),
    pls_method = c("pls", "mpls"), ncomp_average = list(NULL)))
  for (key in unique(s$keys)) {
    points <- which(s$keys == key)
    task <- list(points = points, fold = 2L)
    together <- korvane:::fold_task(task, s$x, s$y, s$fold_of, s$coordinates,
                                    s$grid, ncomp = 4L, settings = s$settings,
                                    threads = 1L)
    expect_length(together, length(points))
    for (i in seq_along(points)) {
      alone <- korvane:::tune_task(c(points[i], 2L), s$x, s$y, s$fold_of,
                                   s$coordinates, s$grid, ncomp = 4L,
                                   settings = s$settings, threads = 1L)
      expect_true(is.na(together[[i]]$error))
      expect_equal(together[[i]]$pred, alone$pred, tolerance = 1e-10,
                   info = paste(key, "point", points[i]))
    }
  }
})

test_that("when the points cannot be fitted together, each reports its own failure", {
  s <- grid_tuning_setup(list(n_neighbors = c(10, 30), kernel_width = 1,
                              sparsity = 0, robust = "none"))
  key <- s$keys[1]
  # Coordinates of the wrong number of rows stop the fold's grid call; each
  # point, fitted alone, then says what stopped it.
  s$coordinates[[key]][[1]]$distance <-
    s$coordinates[[key]][[1]]$distance[-1, , drop = FALSE]
  results <- korvane:::fold_task(list(points = 1:2, fold = 1L), s$x, s$y,
                                 s$fold_of, s$coordinates, s$grid, ncomp = 3L,
                                 settings = s$settings, threads = 1L)
  expect_length(results, 2)
  for (result in results) {
    expect_null(result$pred)
    expect_match(result$error, "one row per training row")
  }
})
