# Case plan of the .Call boundary fuzzer: every case is one call of one
# registered routine with a full argument list, built from a per-case seed.
# The plan starts with a systematic sweep (every argument position given
# every wrong type and length, every matrix dimension off by one or zero,
# non-finite values in every matrix and scalar, the extreme scalars) and
# fills up with random combinations of one to three such mutations on
# random data sizes.

# Every registered routine's argument list, from the package's contract
# table: each computation's routine (its arguments, the thread count, the
# progress function and its options), and the adapters that keep the first
# three's original form ("<routine>_adapter": the arguments alone).
routine_args <- local({
  contract <- getFromNamespace("native_routines", "korvane")
  full <- lapply(names(contract), getFromNamespace("routine_args", "korvane"))
  names(full) <- names(contract)
  adapted <- Filter(function(routine) !is.null(routine$adapter), contract)
  adapters <- lapply(adapted, function(routine) routine$args)
  names(adapters) <- paste0(names(adapted), "_adapter")
  c(full, adapters)
})

# The helpers beside the routines, each under "helper_<name>" with its
# registered symbol and argument list (read from the binding's own table).
helper_symbols <- c(
  helper_neighbors = "_korvane_korvane_neighbors_cpp",
  helper_cross_product = "_korvane_cross_product_cpp",
  helper_centred_product = "_korvane_centred_product_cpp",
  helper_nn_agreement = "_korvane_nn_agreement_cpp",
  helper_neighbour_means = "_korvane_neighbour_means_cpp",
  helper_neighbour_distance = "_korvane_neighbour_distance_cpp",
  helper_extrapolation = "_korvane_extrapolation_cpp",
  helper_nonfinite_counts = "_korvane_nonfinite_counts_cpp")
routine_args <- c(routine_args, lapply(helper_symbols, function(symbol)
  .Call(getFromNamespace("_korvane_argument_names_cpp", "korvane"), symbol)))

# The computation a name stands for, without its "_adapter" suffix.
routine_kind <- function(routine) sub("_adapter$", "", routine)
is_helper <- function(routine) startsWith(routine, "helper_")

matrix_args <- c("x_train", "y_train", "x_query", "d_train", "d_query")
# Which of n, p, q, m, r give each matrix its rows and columns.
matrix_dims <- list(x_train = c("n", "p"), y_train = c("n", "q"),
                    x_query = c("m", "p"), d_train = c("n", "r"),
                    d_query = c("m", "r"))
# The helpers' matrices beside them.
helper_matrix_args <- c("x", "rotation", "scores", "y", "values",
                        "neighbours", "from", "train")
# The matrices of a routine's argument list.
routine_matrices <- function(routine)
  intersect(c(matrix_args, helper_matrix_args), routine_args[[routine]])

int_max <- .Machine$integer.max

# Values beyond the everyday range for each scalar and vector argument.
extreme_values <- list(
  n_comp = list(int_max, -1L, 0L, -int_max, NA_integer_, 2.9, 1e3),
  comp_list = list(0, c(0, 2), c(1, 2^31), 4294967295, c(2.5, 1.2), -1,
                   NaN, 1e12, numeric(0), c(3, 3, 3), 2^20, c(1, 4294967295),
                   c(0.5, 0.2)),
  kernel_width = list(0, -1, 1e-300, 5e-324, 1e300, Inf, -Inf, NaN),
  n_neighbors = list(0L, -5L, int_max, NA_integer_, 1L, 2L),
  tol = list(-1, -Inf, 1, 2, Inf, NaN, 0, 1e-300),
  sparsity = list(-1, 1, 2, Inf, -Inf, NaN, 0.999, 1e-300),
  robust_method = list(-1L, 2L, 3L, 4L, int_max, NA_integer_, 1L),
  fair_constant = list(0, -1, Inf, NaN, 1e-300, 1e300),
  hampel_probs = list(c(0, 0, 0), c(1, 1, 1), c(-1, 2, 5), rep(NaN, 3),
                      c(0.999, 0.5, 0.1), c(0.5, 0.6), 0.5, (1:10) / 11,
                      c(NA, 0.9, 0.99), numeric(0)),
  max_iter = list(0L, -1L, int_max, NA_integer_, 1L, 1000L),
  mean_center = list(NA, TRUE, FALSE, 2L),
  conf_level = list(-1, 2, NaN, Inf, -Inf, 0, 1, 1 + 1e-12),
  comp_min = list(0L, -1L, int_max, NA_integer_, 2.5, 7L),
  comp_max = list(0L, -1L, int_max, NA_integer_, 2.5, 1L),
  threads = list(0L, -1L, NA_integer_, int_max, 2.5, 1000L, NaN),
  progress = list(function(done) stop("progress failed"), function() NULL,
                  1, "a", function(done) invisible(done)),
  pls_method = list(2L, -1L, NA_integer_, int_max, 0.5, 1.5),
  difficulty_neighbors = list(0L, -1L, int_max, NA_integer_, 2.5))

# Extremes that depend on the rest of a case (a neighbour matrix's row
# numbers, counts against its columns): functions of the arguments, marked
# apart from the argument values that are functions themselves.
from_args <- function(f) structure(list(f), class = "from_args")
with_entry <- function(value) from_args(function(args) {
  nb <- args$neighbours
  if (!is.matrix(nb) || length(nb) == 0) return(nb)
  nb[sample(length(nb), 1)] <- value
  nb
})
extreme_values <- c(extreme_values, list(
  neighbours = list(with_entry(0), with_entry(-1), with_entry(1.5),
                    with_entry(NaN), with_entry(2^53), with_entry(2^31),
                    from_args(function(args) {
                      nb <- args$neighbours
                      rows <- nrow(args$values %||% args$train %||% nb)
                      if (is.matrix(nb) && length(nb)) nb[1] <- rows + 1
                      nb
                    }),
                    from_args(function(args) {
                      nb <- args$neighbours
                      if (is.matrix(nb)) nb[, 0, drop = FALSE] else nb
                    })),
  counts = list(0, -1, c(3, 1), c(1, 1), NaN, 1e300, 2^32 + 1, numeric(0),
                from_args(function(args) ncol(args$neighbours) + 1)),
  count = list(0L, -1L, int_max, NA_integer_, 2.5,
               from_args(function(args) ncol(args$neighbours) + 1L)),
  ncomp = list(0, -1, 2.5, NaN, Inf, -Inf, 1e300,
               from_args(function(args) ncol(args$rotation) + 1)),
  rows = list(0, -1, 1.5, NaN, 2^53, 2^31, c(1, 1, 1),
              from_args(function(args) nrow(args$x) + 1)),
  robust = list(NA, 2L, -1L)))
`%||%` <- function(a, b) if (is.null(a)) b else a

wrong_types <- c("character", "list", "NULL", "function", "complex", "raw",
                 "logical_na", "environment")

nonfinite_values <- c(NaN, NA, Inf, -Inf)

# ---- data ---------------------------------------------------------------

random_dims <- function() {
  list(n = sample(c(0, 1, 2, 3, 5, 10, 25, 40), 1,
                  prob = c(1, 1, 1, 2, 3, 5, 5, 3)),
       p = sample(c(0, 1, 2, 5, 8), 1, prob = c(1, 2, 3, 4, 3)),
       q = sample(c(0, 1, 2, 3), 1, prob = c(1, 6, 3, 2)),
       m = sample(c(0, 1, 3, 7, 17), 1, prob = c(1, 3, 4, 4, 2)),
       r = sample(c(0, 1, 3), 1, prob = c(1, 3, 6)))
}

typical_dims <- function() list(n = 25, p = 5, q = 2, m = 7, r = 3)

# Regression data of the given sizes; now and then with tied rows, a
# constant column or integer values, which exercise the degenerate paths.
make_matrices <- function(d) {
  mat <- function(rows, cols) matrix(rnorm(rows * cols), rows, cols)
  x <- mat(d$n, d$p)
  beta <- mat(d$p, d$q)
  y <- x %*% beta + 0.3 * mat(d$n, d$q)
  xq <- mat(d$m, d$p)
  style <- sample(c("plain", "same_space", "ties", "constant", "integer"), 1)
  dt <- mat(d$n, d$r)
  dq <- mat(d$m, d$r)
  if (style == "same_space" && d$r == d$p) { dt <- x; dq <- xq }
  if (style == "ties" && d$n > 1) {
    x[-1, ] <- x[rep(1, d$n - 1), , drop = FALSE]
    dt[-1, ] <- dt[rep(1, d$n - 1), , drop = FALSE]
  }
  if (style == "constant") {
    if (d$p > 0) x[, 1] <- 3
    if (d$q > 0) y[, 1] <- 0
  }
  if (style == "integer") {
    x <- round(4 * x); y <- round(4 * y); dt <- round(2 * dt)
  }
  list(x_train = x, y_train = y, x_query = xq, d_train = dt, d_query = dq)
}

# Valid arguments of a helper over the sizes of `d`: n library rows, m
# query rows, p coordinates, r components, q responses.
helper_base_args <- function(routine, d) {
  mat <- function(rows, cols) matrix(rnorm(rows * cols), rows, cols)
  # Each of m rows' first k neighbours among n rows, as R's row numbers.
  neighbours <- function(m, n, k) {
    if (n == 0 || k == 0) return(matrix(0, m, 0))
    if (m == 0) return(matrix(0, 0, k))
    matrix(replicate(m, sample(n, k, replace = n < k)), m, k, byrow = TRUE)
  }
  k <- min(d$n, sample(c(1, 3, 10), 1))
  args <- switch(routine,
    helper_neighbors = list(d_train = mat(d$n, d$r), d_query = mat(d$m, d$r),
                            n_neighbors = as.integer(sample(c(d$n, 3), 1)),
                            kernel_width = sample(c(0.5, 1, Inf), 1),
                            robust = sample(c(TRUE, FALSE), 1)),
    helper_cross_product = list(x = mat(d$n, d$p)),
    helper_nonfinite_counts = list(x = mat(d$n, d$p)),
    helper_centred_product = list(
      x = mat(d$n, d$p),
      rows = if (d$n > 0 && runif(1) < 0.5) as.numeric(sample(d$n, min(d$n, 4)))
             else numeric(0),
      center = rnorm(d$p), rotation = mat(d$p, d$r)),
    helper_nn_agreement = list(scores = mat(d$n, d$r), y = mat(d$n, d$q)),
    helper_neighbour_means = list(
      values = mat(d$n, d$q), neighbours = neighbours(d$m, d$n, k),
      counts = as.numeric(sort(unique(pmax(1, c(1, k))))[seq_len(min(2, max(k, 1)))])),
    helper_neighbour_distance = list(
      from = mat(d$m, d$r), train = mat(d$n, d$r),
      neighbours = neighbours(d$m, d$n, k),
      count = as.integer(max(1, k))),
    helper_extrapolation = {
      rotation <- qr.Q(qr(mat(max(d$p, 1), max(d$p, 1))))[seq_len(d$p),
        seq_len(min(d$r, d$p)), drop = FALSE]
      list(x = mat(d$m, d$p), center = rnorm(d$p), rotation = rotation,
           sdev = sort(runif(ncol(rotation), 0.5, 2), decreasing = TRUE),
           ncomp = as.numeric(ncol(rotation)))
    })
  args[routine_args[[routine]]]
}

base_args <- function(routine, d) {
  if (is_helper(routine)) return(helper_base_args(routine, d))
  args <- make_matrices(d)
  settings <- list(
    n_comp = sample(1:6, 1),
    comp_list = sort(sample(1:6, sample(1:3, 1))),
    kernel_width = sample(c(0.5, 1, 2, Inf), 1),
    n_neighbors = as.integer(sample(c(d$n, ceiling(d$n / 2), 3), 1)),
    tol = sample(c(0, 1e-12, 1e-6), 1),
    sparsity = sample(c(0, 0, 0.3, 0.8), 1),
    robust_method = sample(c(0L, 0L, 1L, 2L, 3L), 1),
    fair_constant = 1.345,
    hampel_probs = c(0.95, 0.975, 0.999),
    max_iter = sample(c(1L, 5L, 20L), 1),
    mean_center = sample(c(TRUE, FALSE), 1),
    conf_level = 0.95,
    comp_min = sample(1:3, 1),
    threads = sample(c(1L, 2L, 3L), 1),
    progress = list(NULL, function(done) invisible(done))[[sample(2, 1)]],
    pls_method = sample(0:1, 1),
    difficulty_neighbors = sample(c(1L, 3L, 10L), 1))
  settings$comp_max <- settings$comp_min + sample(0:3, 1)
  settings <- c(args, settings)
  settings[routine_args[[routine]]]
}

# ---- mutations ----------------------------------------------------------

wrong_type_value <- function(kind, like) {
  value <- switch(kind,
    character = rep("a", max(1, length(like))),
    list = as.list(rep(1, max(1, length(like)))),
    `NULL` = NULL,
    `function` = function(x) x,
    complex = complex(real = if (is.numeric(like) || is.logical(like))
                        as.numeric(like) else 1, imaginary = 1),
    raw = as.raw(rep(1, max(1, length(like)))),
    logical_na = rep(NA, max(1, length(like))),
    environment = new.env())
  if (is.matrix(like) && kind %in% c("character", "complex", "raw",
                                     "logical_na") &&
      length(value) == length(like))
    dim(value) <- dim(like)
  value
}

mutate_type <- function(args, pos, kind) {
  args[pos] <- list(wrong_type_value(kind, args[[pos]]))
  args
}

mutate_length <- function(args, pos, len) {
  value <- args[[pos]]
  if (is.matrix(value)) {
    # A plain vector where a matrix belongs.
    args[[pos]] <- as.vector(value)[seq_len(min(len, length(value)))]
    if (length(args[[pos]]) < len) args[[pos]] <- rep(1, len)
  } else {
    base <- if (is.atomic(value) && length(value) > 0) value[1] else 1
    args[pos] <- list(rep(base, len))
  }
  args
}

mutate_shape <- function(args, name, which, change) {
  x <- args[[name]]
  if (!is.matrix(x)) return(args)  # already replaced by another mutation
  rows <- nrow(x); cols <- ncol(x)
  if (which == 1) rows <- if (change == "zero") 0 else max(0, rows + change)
  else cols <- if (change == "zero") 0 else max(0, cols + change)
  # A neighbour matrix keeps row numbers of the rows it had.
  values <- if (name == "neighbours") {
    sample(max(1, max(c(x, 1))), rows * cols, replace = TRUE)
  } else {
    rnorm(rows * cols)
  }
  args[[name]] <- matrix(as.numeric(values), rows, cols)
  args
}

mutate_nonfinite <- function(args, pos, value, extent) {
  x <- args[[pos]]
  if (!is.atomic(x) || is.raw(x) || is.complex(x) || length(x) == 0) return(args)
  if (is.matrix(x)) {
    idx <- switch(extent,
      one = sample(length(x), 1),
      row = {
        i <- sample(nrow(x), 1)
        i + nrow(x) * (seq_len(ncol(x)) - 1)
      },
      all = seq_along(x))
    x[idx] <- value
  } else {
    x <- as.numeric(x)
    idx <- if (extent == "all") seq_along(x) else sample(length(x), 1)
    x[idx] <- value
  }
  args[[pos]] <- x
  args
}

mutate_extreme <- function(args, name, value) {
  if (inherits(value, "from_args")) value <- value[[1]](args)
  if (name %in% names(args)) args[name] <- list(value)
  args
}

# An extreme value as a case's label shows it.
extreme_label <- function(value) {
  if (inherits(value, "from_args")) deparse1(body(value[[1]]), collapse = " ")
  else deparse1(value)
}

random_mutation <- function(routine, args) {
  names_ <- routine_args[[routine]]
  kind <- sample(c("type", "length", "shape", "nonfinite", "extreme"), 1,
                 prob = c(1, 1, 2, 3, 4))
  # A helper with no extreme scalar (the cross-product's x alone).
  if (kind == "extreme" && !length(intersect(names(extreme_values), names_)))
    kind <- "shape"
  switch(kind,
    type = {
      pos <- sample(length(names_), 1); t <- sample(wrong_types, 1)
      list(args = mutate_type(args, pos, t),
           label = sprintf("%s=%s", names_[pos], t))
    },
    length = {
      pos <- sample(length(names_), 1); len <- sample(c(0, 2), 1)
      list(args = mutate_length(args, pos, len),
           label = sprintf("%s length %d", names_[pos], len))
    },
    shape = {
      name <- sample(routine_matrices(routine), 1); which <- sample(1:2, 1)
      change <- sample(list(-1, 1, "zero"), 1)[[1]]
      list(args = mutate_shape(args, name, which, change),
           label = sprintf("%s %s %s", name, c("rows", "cols")[which], change))
    },
    nonfinite = {
      pos <- sample(length(names_), 1)
      value <- sample(nonfinite_values, 1)
      extent <- sample(c("one", "row", "all"), 1)
      list(args = mutate_nonfinite(args, pos, value, extent),
           label = sprintf("%s %s %s", names_[pos], value, extent))
    },
    extreme = {
      candidates <- intersect(names(extreme_values), names_)
      name <- sample(candidates, 1)
      value <- sample(extreme_values[[name]], 1)[[1]]
      list(args = mutate_extreme(args, name, value),
           label = sprintf("%s=%s", name, extreme_label(value)))
    })
}

# ---- plan ---------------------------------------------------------------

# `args` asking for the largest count the routine takes: `comp_list` (the
# general routine's list of counts), `comp_max` or `n_comp`.
largest_count <- function(routine, args, comp_list) {
  switch(routine_kind(routine),
    general = args$comp_list <- comp_list,
    count_stats = , grid = args$comp_max <- int_max,
    args$n_comp <- int_max)
  args
}

# A helper's case names its registered symbol, which the child calls.
make_case <- function(routine, category, label, args) {
  list(routine = routine, category = category, label = label, args = args,
       symbol = if (is_helper(routine)) helper_symbols[[routine]])
}

systematic_cases <- function() {
  cases <- list()
  add <- function(case) cases[[length(cases) + 1]] <<- case
  for (routine in names(routine_args)) {
    names_ <- routine_args[[routine]]
    for (pos in seq_along(names_)) {
      for (t in wrong_types)
        add(make_case(routine, "type", sprintf("%s=%s", names_[pos], t),
                      mutate_type(base_args(routine, typical_dims()), pos, t)))
      for (len in c(0, 2))
        add(make_case(routine, "length",
                      sprintf("%s length %d", names_[pos], len),
                      mutate_length(base_args(routine, typical_dims()), pos, len)))
      for (value in nonfinite_values)
        for (extent in c("one", "row", "all")) {
          if (!(names_[pos] %in% routine_matrices(routine)) && extent == "row") next
          add(make_case(routine, "nonfinite",
                        sprintf("%s %s %s", names_[pos], value, extent),
                        mutate_nonfinite(base_args(routine, typical_dims()),
                                         pos, value, extent)))
        }
    }
    for (name in routine_matrices(routine))
      for (which in 1:2)
        for (change in list(-1, 1, "zero"))
          add(make_case(routine, "shape",
                        sprintf("%s %s %s", name, c("rows", "cols")[which], change),
                        mutate_shape(base_args(routine, typical_dims()), name,
                                     which, change)))
    # Consistent zero extents: the routines' own empty cases.
    for (dim in c("n", "p", "q", "m", "r")) {
      d <- typical_dims(); d[[dim]] <- 0
      add(make_case(routine, "shape", sprintf("%s = 0 everywhere", dim),
                    base_args(routine, d)))
    }
    for (name in intersect(names(extreme_values), names_))
      for (value in extreme_values[[name]])
        for (robust in c(0L, 2L)) {
          args <- base_args(routine, typical_dims())
          if ("robust_method" %in% names_ && name != "robust_method")
            args$robust_method <- robust
          else if (robust != 0L) next
          add(make_case(routine, "extreme",
                        sprintf("%s=%s%s", name, extreme_label(value),
                                if (robust != 0L) " robust" else ""),
                        mutate_extreme(args, name, value)))
        }
    if (is_helper(routine)) next
    # The largest component counts with the smallest result, where the
    # result itself would still fit.
    for (robust in c(0L, 1L)) {
      d <- list(n = 10, p = 3, q = 1, m = 1, r = 2)
      args <- largest_count(routine, base_args(routine, d),
                            c(1, 2^31 - 1))
      if (routine_kind(routine) != "predict") args$robust_method <- robust
      add(make_case(routine, "extreme",
                    sprintf("largest count, 1 x 1 result%s",
                            if (robust != 0L) " robust" else ""), args))
      d$q <- 0
      args <- largest_count(routine, base_args(routine, d),
                            c(1, 4294967295))
      if (routine_kind(routine) != "predict") args$robust_method <- robust
      add(make_case(routine, "extreme",
                    sprintf("largest count, empty result%s",
                            if (robust != 0L) " robust" else ""), args))
    }
  }
  cases
}

random_cases <- function(count) {
  lapply(seq_len(count), function(i) {
    routine <- sample(names(routine_args), 1)
    args <- base_args(routine, random_dims())
    labels <- character(0)
    for (k in seq_len(sample(0:3, 1, prob = c(1, 4, 3, 2)))) {
      mutated <- random_mutation(routine, args)
      args <- mutated$args
      labels <- c(labels, mutated$label)
    }
    make_case(routine, if (length(labels) == 0) "valid" else "random",
              if (length(labels) == 0) "random data" else
                paste(labels, collapse = "; "),
              args)
  })
}

fuzz_plan <- function(seed, n_cases) {
  set.seed(seed)
  cases <- systematic_cases()
  if (length(cases) < n_cases)
    cases <- c(cases, random_cases(n_cases - length(cases)))
  cases
}
