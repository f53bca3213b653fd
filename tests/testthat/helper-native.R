# One caller per registered native routine, each with the defaults its
# tests share; the argument lists themselves come from the package's own
# contract table through call_native(). Without `threads` (and with the
# default `pls_method`) the first three routines go through their adapters,
# their original registered form; `threads` calls the routine itself on
# that many threads, and `pls_method` 1 for modified PLS.

native_call <- function(routine, frame, threads = NULL, progress = NULL) {
  options <- intersect(names(korvane:::native_routines[[routine]]$options),
                       ls(frame))
  args <- mget(c(korvane:::native_routines[[routine]]$args, options),
               envir = frame)
  korvane:::call_native(routine, args, threads, progress)
}

predict_cpp <- function(x_train, y_train, x_query, d_train = x_train,
                        d_query = x_query, n_comp = 5L, kernel_width = Inf,
                        n_neighbors = nrow(x_train), tol = 1e-10,
                        threads = NULL)
  native_call("predict", environment(), threads)

general <- function(x_train, y_train, x_query, d_train = x_train,
                    d_query = x_query, comp_list = 1, kernel_width = 1,
                    n_neighbors = nrow(x_train), sparsity = 0,
                    robust_method = 0L, fair_constant = 1.345,
                    hampel_probs = c(0.95, 0.975, 0.999), max_iter = 10L,
                    mean_center = TRUE, tol = 1e-12, pls_method = 0L,
                    threads = NULL)
  native_call("general", environment(), threads)

local_cpp <- function(x_train, y_train, x_query, d_train = x_train,
                      d_query = x_query, n_comp = 3L, kernel_width = Inf,
                      n_neighbors = nrow(x_train), sparsity = 0,
                      robust_method = 0L, fair_constant = 1.345,
                      hampel_probs = c(0.95, 0.975, 0.999), max_iter = 5L,
                      mean_center = TRUE, tol = 1e-10, conf_level = 0.95,
                      pls_method = 0L, threads = NULL)
  native_call("local", environment(), threads)

count_stats_cpp <- function(x_train, y_train, x_query, d_train = x_train,
                            d_query = x_query, comp_min = 1L, comp_max = 3L,
                            kernel_width = 1, n_neighbors = nrow(x_train),
                            sparsity = 0, robust_method = 0L,
                            fair_constant = 1.345,
                            hampel_probs = c(0.95, 0.975, 0.999),
                            max_iter = 10L, mean_center = TRUE, tol = 1e-12,
                            pls_method = 0L, threads = NULL) {
  comp_min <- as.integer(comp_min)
  comp_max <- as.integer(comp_max)
  native_call("count_stats", environment(), threads)
}

# A model's settings as the general and local routines take them.
native_settings <- function(s) korvane:::local_fit_settings(s)

# The tuning grid's routine over the points of `points` (a data frame with
# columns n_neighbors, kernel_width, sparsity, robust_method, pls_method).
grid_cpp <- function(x_train, y_train, x_query, d_train = x_train,
                     d_query = x_query, comp_max = 3L, points,
                     fair_constant = 1.345,
                     hampel_probs = c(0.95, 0.975, 0.999), max_iter = 10L,
                     mean_center = TRUE, tol = 1e-12, train_rows = numeric(0),
                     threads = NULL) {
  comp_max <- as.integer(comp_max)
  n_neighbors <- as.double(points$n_neighbors)
  kernel_width <- as.double(points$kernel_width)
  sparsity <- as.double(points$sparsity)
  robust_method <- as.double(points$robust_method)
  pls_method <- as.double(points$pls_method)
  native_call("grid", environment(), threads)
}

intervals_cpp <- function(x_train, y_train, x_query, d_train = x_train,
                          d_query = x_query, n_comp = 3L, kernel_width = 1,
                          n_neighbors = nrow(x_train), sparsity = 0,
                          robust_method = 0L, fair_constant = 1.345,
                          hampel_probs = c(0.95, 0.975, 0.999), max_iter = 5L,
                          mean_center = TRUE, tol = 1e-10,
                          difficulty_neighbors = 10L, pls_method = 0L,
                          threads = NULL) {
  n_comp <- as.integer(n_comp)
  difficulty_neighbors <- as.integer(difficulty_neighbors)
  native_call("intervals", environment(), threads)
}

# The options of a plain (not robust) local fit, as the local-model
# routines take them after their counts.
plain_fit_options <- function(max_iter, tol)
  list(robust_method = 0L, fair_constant = 1.345,
       hampel_probs = c(0.95, 0.975, 0.999), max_iter = max_iter,
       mean_center = TRUE, tol = tol)

# The routines that predict from similarity-weighted local PLS, as the
# reference cases they share (test-native-reference.R) call them: the name
# call_native() knows the routine by; its own arguments for counts 1 to
# `ncomp` (`asked`: the list a routine that takes one is given where a case
# names it; NULL otherwise); the counts its result holds; the result read
# as a queries x responses x counts cube of those counts; and whether it
# fits sparse directions. A routine added here runs every shared case.
prediction_routines <- list(
  basic = list(
    routine = "predict",
    args = function(ncomp, sparsity, asked)
      list(n_comp = as.integer(ncomp), tol = 1e-10),
    counts = function(ncomp) seq_len(ncomp),
    read = function(result) result,
    sparse = FALSE),
  general = list(
    routine = "general",
    args = function(ncomp, sparsity, asked)
      c(list(comp_list = if (is.null(asked)) seq_len(ncomp) else asked,
             sparsity = sparsity), plain_fit_options(10L, 1e-12)),
    counts = function(ncomp) seq_len(ncomp),
    read = function(result) result,
    sparse = TRUE),
  local = list(
    routine = "local",
    args = function(ncomp, sparsity, asked)
      c(list(n_comp = as.integer(ncomp), sparsity = sparsity),
        plain_fit_options(5L, 1e-10), list(conf_level = 0.95)),
    counts = function(ncomp) ncomp,
    read = function(result) array(result$pred, c(dim(result$pred), 1)),
    sparse = TRUE),
  # The tuning grid's routine with a single point.
  grid = list(
    routine = "grid",
    args = function(ncomp, sparsity, asked)
      c(list(comp_max = as.integer(ncomp), sparsity = sparsity,
             pls_method = 0, train_rows = numeric(0)),
        plain_fit_options(10L, 1e-12)),
    counts = function(ncomp) seq_len(ncomp),
    read = function(result) result,
    sparse = TRUE),
  intervals = list(
    routine = "intervals",
    args = function(ncomp, sparsity, asked)
      c(list(n_comp = as.integer(ncomp), sparsity = sparsity),
        plain_fit_options(5L, 1e-10), list(difficulty_neighbors = 1L)),
    counts = function(ncomp) ncomp,
    read = function(result) array(result$pred, c(dim(result$pred), 1)),
    sparse = TRUE))

# One routine of prediction_routines on `data` (x, y, xq and the distance
# space d, dq), through call_native().
run_routine <- function(routine, data, ncomp, n_neighbors, kernel_width,
                        sparsity = 0, asked = NULL) {
  args <- c(list(x_train = data$x, y_train = data$y, x_query = data$xq,
                 d_train = data$d, d_query = data$dq,
                 kernel_width = kernel_width, n_neighbors = n_neighbors),
            routine$args(ncomp, sparsity, asked))
  routine$read(korvane:::call_native(routine$routine, args))
}
