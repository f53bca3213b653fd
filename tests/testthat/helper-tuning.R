# Small tuning fixtures often choose narrow kernels, and korvane_tune()
# then warns that most rows have too few effective neighbours for a T2
# limit; tests about other things muffle that warning, and only that one.
quiet_neighbour_check <- function(expr)
  withCallingHandlers(expr, korvane_few_neighbours = function(w)
    invokeRestart("muffleWarning"))

# The grid search's own tests were written for the grid of ordinary PLS
# in the PCA space with the chosen point's model alone; they keep those
# settings unless a test names them, so that each goes on testing the mechanics it was
# written for. The default grid and stacking are tested on their own
# (test-tuning.R and test-tuning-stack.R call korvane::korvane_tune()).
classic_tune <- function(...) {
  call <- sys.call()
  call[[1]] <- quote(korvane::korvane_tune)
  given <- c(names(call), ...names())
  if (!"stack" %in% given) call$stack <- FALSE
  if (!"pls_method" %in% given) call$pls_method <- "pls"
  if (!"distance" %in% given) call$distance <- "pca"
  eval(call, parent.frame())
}
korvane_tune <- classic_tune

# The small simulated library of the tuning and fold tests.
tune_fixture <- function(n = 60, p = 30, q = 1, seed = 11)
  simulate_spectra(n = n, p = p, q = q, seed = seed)
