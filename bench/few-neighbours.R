# How often the default korvane_tune() chooses settings whose local models
# have too few effective neighbours for a native T2 limit, whether the
# calibrated T2 flags then keep their rate on held-out rows, and what the
# default grid without its narrowest kernel width (0.5) would cost in
# held-out RMSEP. Not part of the test run; minutes per set and split.
#
#   bash bench/run-script.sh bench/few-neighbours.R diag SET
#   bash bench/run-script.sh bench/few-neighbours.R grid SET SPLITS
#
# SET: simN_P_SEED_NTEST (simulate_spectra(N, P, seed = SEED), its last
# NTEST rows held out), nirsoil_CEC / _Nt / _Ciso (prospectr's NIRsoil,
# detrended Savitzky-Golay first derivative; "diag" holds out its own test
# rows, "grid" random thirds) or gasoline (pls). "grid" draws SPLITS random
# two-thirds training splits (set.seed(100 + split)).

source("tools/options.R")
attach_korvane("bench/.lib")
source("bench/datasets.R")
Sys.setenv(OPENBLAS_NUM_THREADS = "1")
args <- commandArgs(TRUE)
mode <- args[1]
set <- args[2]

load_set <- function(set) {
  if (set == "gasoline") {
    data(gasoline, package = "pls", envir = environment())
    return(list(x = unclass(gasoline$NIR), y = gasoline$octane,
                train = seq_len(60) <= 50))
  }
  if (grepl("^nirsoil_", set)) return(nirsoil_response(sub("nirsoil_", "", set)))
  parts <- as.integer(strsplit(sub("^sim", "", set), "_")[[1]])
  d <- simulate_spectra(n = parts[1], p = parts[2], seed = parts[3])
  list(x = d$x, y = d$y[, 1], train = seq_len(parts[1]) <= parts[1] - parts[4])
}
rmse <- function(fit, y) sqrt(mean((as.vector(fit) - y)^2))
d <- load_set(set)

if (mode == "diag") {
  tr <- d$train
  warned <- NA_character_
  tuned <- withCallingHandlers(
    korvane_tune(d$x[tr, ], d$y[tr], calibrate = TRUE),
    korvane_few_neighbours = function(w) {
      warned <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    })
  b <- tuned$best
  cal <- tuned$model$calibration
  rel <- predict(tuned, d$x[!tr, ], type = "local")$reliability
  str(list(set = set, chosen = b[c("n_neighbors", "kernel_width", "ncomp",
                                   "pls_method")],
           warned = warned,
           cv_share_few = mean(cal$reliability$effective_neighbors < b$ncomp + 2),
           T2_flag_method = cal$flags$T2$method,
           test_share_no_T2_limit = mean(is.na(rel$T2_limit)),
           test_T2_flag_rate = mean(rel$T2_beyond),
           test_SPE_flag_rate = mean(rel$SPE_beyond),
           rmsep = rmse(predict(tuned, d$x[!tr, ]), d$y[!tr])))
} else {
  for (split in seq_len(as.integer(args[3]))) {
    set.seed(100 + split)
    tr <- sample(nrow(d$x), round(2 / 3 * nrow(d$x)))
    for (widths in list(c(0.5, 1, 2, Inf), c(1, 2, Inf))) {
      tuned <- suppressWarnings(korvane_tune(d$x[tr, ], d$y[tr],
                                             kernel_width = widths))
      b <- tuned$best
      cal <- tuned$model$calibration
      print(data.frame(
        set = set, split = split, widths = paste(widths, collapse = ","),
        rmsep = rmse(predict(tuned, d$x[-tr, ]), d$y[-tr]),
        chosen = sprintf("k=%g w=%g A=%d %s", b$n_neighbors, b$kernel_width,
                         b$ncomp, b$pls_method),
        share_few = mean(cal$reliability$effective_neighbors < b$ncomp + 2)),
        row.names = FALSE)
    }
  }
}
