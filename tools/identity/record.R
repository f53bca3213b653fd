# Records 100 random cases of each registered routine (the adapters and
# the routines on 1 and 2 threads; plain, robust, sparse and
# modified-PLS fits; repeated rows), so that two builds can be compared
# with identical() (tools/identity/compare.R): the routines' results are
# fixed, bit for bit, whatever else changes.
#   Rscript tools/identity/record.R LIBRARY OUT.rds
# (bash tools/identity.sh builds two versions and compares them.)
source("tools/options.R")
args <- script_options(positional = c("LIBRARY", "OUT"))
lib <- args$LIBRARY
out <- args$OUT
if (is.null(out)) stop("usage: Rscript tools/identity/record.R LIBRARY OUT.rds")
suppressMessages(library(korvane, lib.loc = lib))
cn <- korvane:::call_native
res <- list()
for (i in 1:100) {
  set.seed(i)
  n <- sample(c(15, 40, 120), 1); p <- sample(c(3, 12, 50), 1); q <- sample(1:2, 1); m <- sample(c(1, 7, 33), 1)
  x <- matrix(rnorm(n * p), n); y <- matrix(x[, 1] + rnorm(n * q, sd = .3), n, q)
  if (i %% 7 == 0) { x[2, ] <- x[1, ]; y[2, ] <- y[1, ] }
  xq <- matrix(rnorm(m * p), m)
  r <- sample(1:min(p, 4), 1)
  d <- x[, 1:r, drop = FALSE]; dq <- xq[, 1:r, drop = FALSE]
  k <- sample(c(1, 5, 20, 500), 1); w <- sample(c(0.5, 1, Inf), 1)
  sp <- sample(c(0, 0, 0.3), 1); rob <- sample(c(0L, 0L, 1L, 2L), 1); pm <- sample(0:1, 1)
  thr <- sample(list(NULL, 1L, 2L), 1)[[1]]
  if (!is.null(thr) || pm == 1) thr <- if (is.null(thr)) 1L else thr
  common <- list(x_train = x, y_train = y, x_query = xq, d_train = d, d_query = dq,
                 kernel_width = w, n_neighbors = as.integer(k))
  model <- list(sparsity = sp, robust_method = rob, fair_constant = 1.345,
                hampel_probs = c(.95, .975, .999), max_iter = 10L, mean_center = (i %% 2 == 0), tol = 1e-10)
  A <- sample(1:6, 1)
  res[[i]] <- list(
    predict = tryCatch(cn("predict", c(common, list(n_comp = as.integer(A), tol = 1e-10)), threads = thr), error = conditionMessage),
    general = tryCatch(cn("general", c(common, model, list(comp_list = sort(unique(sample(1:A, 2, TRUE))), pls_method = pm)), threads = thr), error = conditionMessage),
    local = tryCatch(cn("local", c(common, model, list(n_comp = as.integer(A), conf_level = .95, pls_method = pm)), threads = thr), error = conditionMessage),
    count_stats = tryCatch(cn("count_stats", c(common, model, list(comp_min = 1L, comp_max = as.integer(A), pls_method = pm)), threads = thr), error = conditionMessage))
}
saveRDS(res, out)
