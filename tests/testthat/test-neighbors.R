# Each query's nearest training rows, distances and similarity weights:
# against the weights' definition computed the slow way, and against the
# local routine's own weight sums.

# The k nearest rows of every query with their distances and weights, from
# brute-force Euclidean distances and reference_weights().
slow_neighbours <- function(d_train, d_query, k, kernel_width, robust) {
  k <- min(k, nrow(d_train))
  rows <- lapply(seq_len(nrow(d_query)), function(i) {
    dist <- euclidean_to(d_train, d_query[i, ])
    w <- reference_weights(dist, k, kernel_width, robust)
    nearest <- order(dist)[seq_len(k)]
    list(index = nearest, distance = dist[nearest], weight = w[nearest])
  })
  lapply(c(index = "index", distance = "distance", weight = "weight"),
         function(part) do.call(rbind, lapply(rows, `[[`, part)))
}

test_that("neighbours are the nearest rows with the kernel's weights, as the local models use them", {
  d <- simulate_spectra(n = 150, p = 40, seed = 31)
  train <- 1:120
  x <- d$x[train, ]
  # Rows 5 and 6 repeat row 4: tied at every distance, taken in row order.
  x[5:6, ] <- x[rep(4, 2), ]
  queries <- rbind(d$x[121:150, ], x[4, ] + 1e-3)
  cases <- list(
    list(name = "pca, width 1", args = list(n_neighbors = 30)),
    list(name = "raw, narrow kernel: weights below the floor are 0",
         args = list(n_neighbors = 60, kernel_width = 0.02, distance = "raw")),
    list(name = "equal weights", args = list(n_neighbors = 25,
                                             kernel_width = Inf)),
    list(name = "robust spread", args = list(n_neighbors = 40,
                                             kernel_width = 0.5,
                                             robust = "fair")),
    list(name = "more neighbours than rows, scaled",
         args = list(n_neighbors = 500, scale = TRUE)),
    list(name = "user coordinates", args = list(n_neighbors = 20),
         coordinates = TRUE))
  for (case in cases) {
    args <- case$args
    newdist <- NULL
    if (isTRUE(case$coordinates)) {
      args$distance <- x[, c(2, 11, 23)]
      newdist <- queries[, c(2, 11, 23)]
    }
    fit <- do.call(korvane, c(list(x, d$y[train, ], ncomp = 4), args))
    local <- predict(fit, queries, type = "local", newdist = newdist,
                     threads = 2)
    found <- local$neighbors
    d_query <- if (is.null(newdist))
      korvane:::query_coordinates(fit$distance,
                                  korvane:::model_predictors(fit, queries),
                                  NULL)
    else newdist
    slow <- slow_neighbours(korvane:::training_coordinates(fit), d_query,
                            fit$settings$n_neighbors, fit$settings$kernel_width,
                            fit$settings$robust != "none")
    expect_identical(unname(found$index), slow$index, label = case$name)
    expect_equal(unname(found$distance), slow$distance, tolerance = 1e-7,
                 label = case$name)
    expect_equal(unname(found$weight), slow$weight, tolerance = 1e-7,
                 label = case$name)
    # Summed over the queries in query order, the weights are the local
    # routine's own sums to the last bit, and they give its effective
    # numbers of neighbours.
    sums <- numeric(nrow(x))
    for (i in seq_len(nrow(queries)))
      sums[found$index[i, ]] <- sums[found$index[i, ]] + found$weight[i, ]
    expect_identical(sums, unname(local$weight_sums[, "similarity"]),
                     label = case$name)
    expect_equal(rowSums(found$weight)^2 / rowSums(found$weight^2),
                 local$reliability$effective_neighbors, tolerance = 1e-12,
                 label = case$name)
  }
  # The cases reached what they are about.
  narrow <- korvane(x, d$y[train, ], ncomp = 4, n_neighbors = 60,
                    kernel_width = 0.02, distance = "raw")
  found <- predict(narrow, queries, type = "local")$neighbors
  expect_true(any(found$weight == 0))
  tied <- neighbors(korvane(x, d$y[train, ], n_neighbors = 10), queries[31, ])
  expect_identical(tied$row[1:3], 4:6)
})

test_that("neighbors() lists each query's neighbours by number and name", {
  d <- simulate_spectra(n = 90, p = 30, seed = 32)
  rownames(d$x) <- paste0("s", 1:90)
  fit <- korvane(d$x[1:80, ], d$y[1:80, ], ncomp = 3, n_neighbors = 15)
  local <- predict(fit, d$x[81:90, ], type = "local")
  table <- neighbors(local)
  expect_identical(names(table), c("query", "query_name", "rank", "row",
                                   "name", "distance", "weight"))
  expect_identical(nrow(table), 150L)
  expect_identical(table$query, rep(1:10, each = 15))
  expect_identical(table$query_name, paste0("s", rep(81:90, each = 15)))
  expect_identical(table$name, rownames(d$x)[table$row])
  expect_identical(table$rank, rep(1:15, 10))
  # Nearest first within every query, weights falling with the distance.
  by_query <- split(table, table$query)
  expect_true(all(vapply(by_query, function(q)
    !is.unsorted(q$distance) && !is.unsorted(-q$weight) && q$weight[1] == 1,
    logical(1))))
  # By name or number; the model (and a tuning result) find the same rows
  # without local models.
  expect_identical(neighbors(local, query = "s83"), table[table$query == 3, ],
                   ignore_attr = TRUE)
  expect_equal(neighbors(local, query = c(2, 5)),
               table[table$query %in% c(2, 5), ], ignore_attr = TRUE)
  expect_identical(neighbors(fit, d$x[81:90, ]), table)
  # The training rows themselves: each is its own nearest row.
  own <- neighbors(fit, query = 1:80)
  expect_identical(own$row[own$rank == 1], 1:80)
  unnamed <- korvane(unname(d$x[1:80, ]), d$y[1:80, ], n_neighbors = 15)
  expect_true(all(is.na(neighbors(unnamed, unname(d$x[81:82, ]))$name)))
})

test_that("a query with a missing value has no neighbours, from the model as from its local results", {
  d <- simulate_spectra(n = 70, p = 20, seed = 33)
  fit <- korvane(d$x[1:60, ], d$y[1:60, ], ncomp = 3, n_neighbors = 10)
  queries <- d$x[61:63, ]
  queries[2, 3] <- NA
  from_model <- neighbors(fit, queries)
  missing_rows <- from_model$query == 2
  expect_true(all(is.na(from_model[missing_rows, c("row", "distance", "weight")])))
  # The others are those they have alone, and the local results agree.
  expect_identical(from_model[!missing_rows, c("row", "distance", "weight")],
                   neighbors(fit, queries[-2, ])[, c("row", "distance", "weight")],
                   ignore_attr = TRUE)
  expect_identical(neighbors(predict(fit, queries, type = "local")), from_model)
})

test_that("the neighbours chart draws the query over its neighbours' predictors as given", {
  d <- simulate_spectra(n = 70, p = 25, seed = 33)
  colnames(d$x) <- paste(seq(1100, by = 20, length.out = 25), "nm")
  # Scaled predictors: the chart shows the predictors as given, not scaled.
  fit <- korvane(d$x[1:60, ], d$y[1:60, ], ncomp = 3, n_neighbors = 12,
                 scale = TRUE)
  local <- predict(fit, d$x[61:70, ], type = "local")
  pdf(NULL)
  drawn <- plot(local, which = "neighbors", query = 4)$neighbors
  dev.off()
  table <- neighbors(local, query = 4)
  expect_identical(nrow(drawn), 25L * 13L)
  query <- drawn[drawn$spectrum == "query", ]
  expect_identical(query$value, unname(d$x[64, ]))
  expect_identical(query$at, seq(1100, by = 20, length.out = 25))
  neighbours <- drawn[drawn$spectrum == "neighbour", ]
  expect_identical(unique(neighbours$row), table$row)
  expect_identical(neighbours$value, as.vector(t(d$x[table$row, ])))
  expect_identical(unique(neighbours$weight), unique(table$weight))
})
