# A model's settings: checked and clamped once when the model is made,
# and read back (with the defaults of models saved before a setting
# existed) by everything that fits or predicts.

make_settings <- function(ncomp, n_neighbors, kernel_width, sparsity, robust,
                          fair_constant, hampel_probs, max_iter, center, tol,
                          n, p, ncomp_average = NULL, pls_method = "pls",
                          average_weights = "training") {
  ncomp <- check_count(ncomp, "ncomp")
  n_neighbors <- check_count(n_neighbors, "n_neighbors")
  kernel_width <- check_kernel_width(kernel_width)
  sparsity <- check_fraction(sparsity, "sparsity")
  robust <- check_choice(robust, c("none", "fair", "hampel"), "robust",
                         null_ok = FALSE)
  check_scalar(fair_constant, "fair_constant")
  if (!(fair_constant > 0) || !is.finite(fair_constant))
    stop_input("`fair_constant` must be a positive number, not ",
               format(fair_constant))
  hampel_probs <- check_hampel_probs(hampel_probs)
  check_scalar(max_iter, "max_iter")
  if (robust != "none" && (max_iter < 1 || max_iter != round(max_iter)))
    stop_input("`max_iter` must be a whole number of at least 1 with ",
               "robust = \"", robust, "\", not ", format(max_iter))
  max_iter <- as.integer(max(1, min(max_iter, .Machine$integer.max)))
  center <- check_choice(center, c("median", "mean"), "center",
                         null_ok = FALSE)
  tol <- check_fraction(tol, "tol")
  clamped_ncomp <- min(ncomp, max(1L, min(n - 1L, p)))
  ncomp_average <- check_ncomp_average(ncomp_average, ncomp, clamped_ncomp)
  pls_method <- check_choice(pls_method, pls_methods, "pls_method",
                             null_ok = FALSE)
  average_weights <- check_choice(average_weights, c("training", "query"),
                                  "average_weights", null_ok = FALSE)
  list(ncomp = clamped_ncomp,
       n_neighbors = min(n_neighbors, n),
       # What was asked for, beside what the training rows allow, so that
       # print-outs can say where clamping changed it.
       n_neighbors_requested = n_neighbors, kernel_width = kernel_width,
       sparsity = sparsity, robust = robust,
       robust_method = match(robust, c("none", "fair", "hampel")) - 1L,
       fair_constant = as.double(fair_constant), hampel_probs = hampel_probs,
       max_iter = max_iter,
       # The centre only matters to robust fits; plain ones always use the
       # weighted mean, and store it so.
       center = if (robust == "none") "mean" else center, tol = tol,
       ncomp_average = ncomp_average, pls_method = pls_method,
       average_weights = average_weights)
}

# Why a local model needs two neighbours: with one, its single row leaves
# no variation to fit, and its "prediction" would be that row's response.
single_neighbour_text <- "n_neighbors = 1 leaves every local model a single row and no component"

# korvane() refuses a model whose local sets hold one row, as the tuning
# reports such grid points as unfittable.
check_local_rows <- function(settings) {
  if (settings$n_neighbors >= 2) return(invisible())
  if (settings$n_neighbors_requested < 2)
    stop_input("`n_neighbors` must be at least 2, not ",
               format(settings$n_neighbors_requested), ": ",
               single_neighbour_text)
  stop_input("korvane() needs at least two training rows, not 1: every ",
             "local model would hold that single row and no component")
}

# The local fits' direction rules, in the order of their native codes.
pls_methods <- c("pls", "mpls")

# A model's direction rule; models saved before it existed used ordinary
# PLS.
model_pls_method <- function(settings)
  if (is.null(settings$pls_method)) "pls" else settings$pls_method

# The native code of a model's direction rule.
pls_method_code <- function(settings)
  match(model_pls_method(settings), pls_methods) - 1L

# A model's settings as the local-model routines take them: the nine
# options of `local_fit_args`, by name, and `pls_method` for modified PLS
# alone (ordinary PLS leaves it out, so that its calls stay the plain
# routines' own). The one mapping from settings to native arguments: the
# chunk runner, averaging and tuning read their options from here.
local_fit_settings <- function(settings) {
  s <- settings
  args <- list(kernel_width = s$kernel_width, n_neighbors = s$n_neighbors,
               sparsity = s$sparsity, robust_method = s$robust_method,
               fair_constant = s$fair_constant, hampel_probs = s$hampel_probs,
               max_iter = s$max_iter, mean_center = s$center == "mean",
               tol = s$tol)
  if (model_pls_method(s) != "pls") args$pls_method <- pls_method_code(s)
  args
}
