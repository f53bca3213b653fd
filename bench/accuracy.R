# Accuracy benchmark: held-out RMSEP and time (tuning plus prediction) of
# korvane's tuned pipelines against a global PLS model (pls), resemble's
# mbl and rchemo's lwplsr, over many train/test splits of public NIR data
# sets and simulated spectra, so that two pipelines can be told apart by
# more than the luck of one split.
#
#   bash bench/accuracy.sh [options]     (builds korvane, installs the
#                                         alternatives, runs this script)
#   --quick           3 random splits per set (the default is 10)
#   --splits=N        N random splits per set (N >= 2)
#   --sets=a,b,...    only these sets (names as in the table: gasoline,
#                     yarn, NIRsoil_CEC, NIRsoil_Nt, NIRsoil_Ciso, cassav,
#                     meats_water, meats_fat, meats_protein, sim_600,
#                     sim_2000, sim_20000, sim_outliers);
#                     KORVANE_ACCURACY_SETS="a,b"
#                     does the same
#   --methods=a,b,... only these methods: korvane pipelines and
#                     alternatives by name (korvane, korvane_pca_pls,
#                     korvane_robust, global_pls, mbl, lwplsr)
#   --seeds=N         also tune each korvane pipeline with tuning seeds 2..N
#                     on every random split (methods "<pipeline>@seed<s>"
#                     in the CSV): the report's stability table compares
#                     the spread over tuning seeds with that over splits
#   --resume          keep the rows of bench/out/accuracy-splits.csv and
#                     run only the (set, split, method) runs it lacks
#   --jobs=N          run up to N (set, method) pairs at once, each in an
#                     Rscript process of its own on one thread (korvane's
#                     and the BLAS's), then write the report from all of
#                     them; the default 1 runs everything in this process
#   --threads=N       korvane's threads in this process (default: every
#                     core, as korvane_tune() counts them)
#   --csv=FILE        where the per-split rows go (default
#                     bench/out/accuracy-splits.csv)
#   --rows-only       write the per-split rows alone, no report (what each
#                     process of --jobs is asked)
#
# Procedure. Each set is split at random, with fixed seeds, into two thirds
# training and one third test rows, N times; every method sees the same
# splits. A set with a documented split (its own train column or test
# set) is also run on that split, reported beside the random splits but
# not pooled with them. Every method is tuned by its own documented
# procedure on the training part only: korvane_tune()'s default grid,
# pls::plsr with 10-fold CV, resemble::mbl with nearest-neighbour
# validation, rchemo::lwplsr with gridcvlv.
#
# Report (bench/out/accuracy.md): per set and method the mean RMSEP over the
# random splits, the documented split's RMSEP, the mean time per random
# split; for each korvane pipeline its ratio to the best alternative (the
# alternative with the lowest mean RMSEP on that set): the geometric mean
# of the per-split RMSEP ratios with a paired 95% t-interval (the mean of
# the per-split log ratios, exponentiated); and over all sets the geometric
# mean of those ratios. Choosing the best alternative after seeing its
# mean flatters the alternatives a little: a ratio near 1 is a tie.
# Every run is also written as one row of bench/out/accuracy-splits.csv
# (set, split, method, rmsep, seconds, settings; split "documented" or the
# random split's number), for later comparisons without re-running.
#
# Adding a korvane pipeline (modified PLS, stacking, another averaging):
# add one named entry to `korvane_pipelines` below, a
# function(x_train, y_train, x_test, ncomp) that tunes on the training
# rows only and returns list(pred = numeric predictions of x_test,
# settings = a short text of what tuning chose). Its name is its column in
# the report and its value for --methods. Wrap it in outlier_sets_only()
# to run it only on the sets with gross response outliers. Multi-response
# data enter as one set per response.
#
# Run time. The full default run (10 random splits, every set and method)
# is estimated at about 80 minutes on a shared 2-core machine (a --quick
# run over everything and the estimate it prints are in bench/README.md). Two
# choices keep it there:
# - lwplsr is tuned over h in {1, Inf} (rchemo's own gridcvlv example for
#   lwplsr) instead of {1, 2, 6, Inf}: its grid search is the slowest part
#   of the run on NIRsoil, about 45-68 s a split with four values of h;
# - the simulated sets run at most 5 random splits (sim_2000 at most 3):
#   they are fresh draws of one known model, so their splits vary less
#   than those of a real set, and sim_2000 alone would otherwise take a
#   quarter of the run. The fixed every-fifth-row splits of the old
#   single-split run are gone with it: a random split says the same.
#
# An alternative that is not installed, or that fails on a split, gets a
# row that says so; the run goes on. Times are elapsed seconds on a shared
# machine with OpenBLAS on one thread (korvane's own loops use both cores,
# as they do by default): compare them within one run.
source("tools/options.R")
opts <- script_options(list(quick = FALSE, resume = FALSE, splits = NA_integer_,
                            sets = "", methods = "", seeds = 1L, jobs = 1L,
                            threads = NA_integer_,
                            csv = "bench/out/accuracy-splits.csv",
                            rows_only = FALSE))
suppressPackageStartupMessages(library(korvane))
started <- proc.time()[["elapsed"]]
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
source("bench/datasets.R")

## ---------------------------------------------------------------------
## Options (parsed above, before the packages load).
split_list <- function(text) {
  if (is.null(text) || !nzchar(text)) return(NULL)
  out <- trimws(strsplit(text, ",")[[1]])
  out[nzchar(out)]
}
default_splits <- 10L
n_splits <- if (opts$quick) 3L else default_splits
if (!is.na(opts$splits)) {
  n_splits <- opts$splits
  if (n_splits < 2)
    stop("--splits needs a whole number of at least 2 (the interval needs ",
         "two splits)", call. = FALSE)
}
only_sets <- split_list(opts$sets)
if (is.null(only_sets)) only_sets <- split_list(Sys.getenv("KORVANE_ACCURACY_SETS"))
if (!is.null(only_sets))   # "NIRsoil CEC" as the old tables wrote it
  only_sets <- gsub(" ", "_", only_sets)
only_methods <- split_list(opts$methods)
resume <- opts$resume
if (opts$jobs < 1)
  stop("--jobs needs a whole number of at least 1", call. = FALSE)
if (!is.na(opts$threads)) options(korvane.threads = opts$threads)

## ---------------------------------------------------------------------
## korvane pipelines, by name: each tunes on the training rows only and
## returns list(pred, settings). Add a variant here, in one place.
korvane_tuned <- function(x_train, y_train, x_test, ncomp = 15, ...) {
  # The tuning seed of a stability run (--seeds), else korvane_tune()'s.
  tuned <- korvane_tune(x_train, y_train, ncomp = ncomp,
                        seed = getOption("korvane.bench.seed", 1L), ...)
  # At the chosen count, or the stack's combination when one was made.
  pred <- predict(tuned, x_test)
  s <- tuned$model$settings             # k as capped by the training rows
  list(pred = as.numeric(pred[, 1, dim(pred)[3]]),
       settings = sprintf("A = %d, k = %d, width = %s, robust = %s%s%s",
                          s$ncomp, as.integer(s$n_neighbors),
                          format(s$kernel_width), s$robust,
                          if (is.null(tuned$best$distance)) ""
                          else paste(", distance =", tuned$best$distance),
                          stack_text(tuned$stack)))
}
# The members of a stack that prediction used, as "; stack of 3".
stack_text <- function(stack)
  if (is.null(stack) || !is.null(stack$fallback)) "" else
    sprintf("; stack of %d", length(stack$members))
# Marks a pipeline that only makes sense with gross response outliers.
outlier_sets_only <- function(fun) structure(fun, outlier_sets_only = TRUE)

korvane_pipelines <- list(
  # The default grid; only the largest component count is set per set.
  korvane = function(x_train, y_train, x_test, ncomp)
    korvane_tuned(x_train, y_train, x_test, ncomp),
  # The default grid, its points stacked.
  korvane_stack = function(x_train, y_train, x_test, ncomp)
    korvane_tuned(x_train, y_train, x_test, ncomp, stack = TRUE),
  # Ordinary and modified PLS at every point, stacked.
  korvane_stack_mpls = function(x_train, y_train, x_test, ncomp)
    korvane_tuned(x_train, y_train, x_test, ncomp, stack = TRUE,
                  pls_method = c("pls", "mpls")),
  # Every point also averaged over 3 to 15 components with the query's
  # own residual weights, stacked.
  korvane_stack_avg = function(x_train, y_train, x_test, ncomp)
    korvane_tuned(x_train, y_train, x_test, ncomp, stack = TRUE,
                  ncomp_average = list(NULL, c(3, 15)),
                  average_weights = "query"),
  # The default before the correlation space: the PCA and PLS spaces.
  korvane_pca_pls = function(x_train, y_train, x_test, ncomp)
    korvane_tuned(x_train, y_train, x_test, ncomp, pca_ncomp = NULL,
                  distance = c("pca", "pls")),
  # The default before the PLS space: the PCA distance space alone.
  korvane_pca = function(x_train, y_train, x_test, ncomp)
    korvane_tuned(x_train, y_train, x_test, ncomp, distance = "pca",
                  pca_ncomp = NULL),
  # The default grid screened in one stage of 150 or 300 rows, and not
  # screened at all.
  korvane_s150 = function(x_train, y_train, x_test, ncomp)
    korvane_tuned(x_train, y_train, x_test, ncomp, screen = 150),
  korvane_s300 = function(x_train, y_train, x_test, ncomp)
    korvane_tuned(x_train, y_train, x_test, ncomp, screen = 300),
  korvane_full = function(x_train, y_train, x_test, ncomp)
    korvane_tuned(x_train, y_train, x_test, ncomp, screen = Inf),
  # The candidates against which the default's three spaces were chosen
  # (bench/README.md), each spelled out as it ran: the two earlier spaces,
  # and the three, with the PCA space by the nearest-neighbour rule; four
  # spaces; the two earlier spaces with 400 neighbours as a fifth count,
  # and with every point also averaged over 3 to 15 components.
  korvane_pca_nn = function(x_train, y_train, x_test, ncomp)
    korvane_tuned(x_train, y_train, x_test, ncomp, pca_ncomp = "nn",
                  distance = c("pca", "pls")),
  korvane_spaces3_nn = function(x_train, y_train, x_test, ncomp)
    korvane_tuned(x_train, y_train, x_test, ncomp, pca_ncomp = "nn",
                  distance = c("pca", "pls", "correlation")),
  korvane_spaces4 = function(x_train, y_train, x_test, ncomp)
    korvane_tuned(x_train, y_train, x_test, ncomp, pca_ncomp = NULL,
                  distance = c("pca", "pls", "correlation", "cosine")),
  korvane_k400 = function(x_train, y_train, x_test, ncomp)
    korvane_tuned(x_train, y_train, x_test, ncomp, pca_ncomp = NULL,
                  distance = c("pca", "pls"),
                  n_neighbors = c(25, 50, 100, 200, 400)),
  korvane_avg = function(x_train, y_train, x_test, ncomp)
    korvane_tuned(x_train, y_train, x_test, ncomp, pca_ncomp = NULL,
                  distance = c("pca", "pls"),
                  ncomp_average = list(NULL, c(3, 15))),
  # With gross errors among the training responses: every robust method in
  # the grid, chosen by the robust RMSECV. The plain RMSECV would be
  # dominated by the contaminated rows and favour the fits that chase them.
  korvane_robust = outlier_sets_only(function(x_train, y_train, x_test, ncomp)
    korvane_tuned(x_train, y_train, x_test, ncomp,
                  robust = c("none", "fair", "hampel"), criterion = "robust"))
)

## ---------------------------------------------------------------------
## Alternatives, by name, with the packages they need. Same signature.

# Global PLS: 10-fold CV, the count with the smallest CV error, up to 25
# components whatever the set's local count (a global model needs more).
global_pls <- function(x_train, y_train, x_test, ncomp) {
  train <- data.frame(y = y_train)
  train$x <- x_train
  test <- data.frame(row = seq_len(nrow(x_test)))
  test$x <- x_test
  max_comp <- min(25, ncol(x_train), floor(0.9 * nrow(x_train)) - 1)
  set.seed(1)
  fit <- pls::plsr(y ~ x, ncomp = max_comp, data = train,
                   validation = "CV", segments = 10)
  # PRESS of the CV predictions per count (pls::RMSEP() calls MSEP()
  # unqualified, so it needs pls attached).
  a <- unname(which.min(fit$validation$PRESS[1, ]))
  list(pred = as.numeric(predict(fit, newdata = test, ncomp = a)),
       settings = sprintf("A = %d (of %d)", a, max_comp))
}

# resemble::mbl with its typical settings: PCA dissimilarity (components
# by the optimal-component method), weighted average PLS of 3 to 15
# components, k chosen by nearest-neighbour validation.
mbl_pipeline <- function(x_train, y_train, x_test, ncomp) {
  k <- unique(pmin(seq(40, 150, by = 10), nrow(x_train)))
  if (is.null(colnames(x_train)))   # mbl needs column names
    colnames(x_train) <- colnames(x_test) <- paste0("v", seq_len(ncol(x_train)))
  fit <- resemble::mbl(
    Xr = x_train, Yr = y_train, Xu = x_test,
    neighbors = resemble::neighbors_k(k),
    diss_method = resemble::diss_pca(ncomp = resemble::ncomp_by_opc(40)),
    fit_method = resemble::fit_wapls(min_ncomp = 3, max_ncomp = 15),
    control = resemble::mbl_control(validation_type = "NNv"),
    verbose = FALSE)
  nnv <- fit$validation_results$nearest_neighbor_validation
  best <- which.min(nnv$rmse)
  list(pred = as.numeric(resemble::get_predictions(fit)[[paste0("k_", nnv$k[best])]]),
       settings = sprintf("k = %d (NNv RMSE %.4g)", as.integer(nnv$k[best]),
                          nnv$rmse[best]))
}

# rchemo::lwplsr tuned by rchemo::gridcvlv (10 random folds): Mahalanobis
# distance on 15 global PLS scores, h in {1, Inf} as in rchemo's own
# example (see the header for why not more), a few k, 0 to 15 local LVs.
lwplsr_pipeline <- function(x_train, y_train, x_test, ncomp) {
  n <- nrow(x_train)
  fold_train <- n - ceiling(n / 10)        # rows of the smallest CV fit
  k <- unique(pmin(c(20, 40, 80, 150), fold_train))
  nlv <- 0:min(15, fold_train - 2)
  set.seed(1)
  segm <- rchemo::segmkf(n = n, K = 10, type = "random", nrep = 1)
  pars <- rchemo::mpars(nlvdis = min(15, fold_train - 2), diss = "mahal",
                        h = c(1, Inf), k = k)
  cv <- rchemo::gridcvlv(x_train, y_train, segm, score = rchemo::msep,
                         fun = rchemo::lwplsr, nlv = nlv, pars = pars,
                         verb = FALSE)$val
  best <- cv[which.min(cv$y1), ]
  fit <- rchemo::lwplsr(x_train, y_train, nlvdis = best$nlvdis,
                        diss = best$diss, h = best$h, k = best$k,
                        nlv = best$nlv)
  list(pred = as.numeric(predict(fit, x_test)$pred),
       settings = sprintf("nlv = %d, k = %d, h = %s", best$nlv,
                          as.integer(best$k), format(best$h)))
}

needs <- function(fun, pkg) structure(fun, needs = pkg)
alternatives <- list(
  global_pls = needs(global_pls, "pls"),
  mbl = needs(mbl_pipeline, "resemble"),
  lwplsr = needs(lwplsr_pipeline, "rchemo")
)

methods <- c(korvane_pipelines, alternatives)
if (!is.null(only_methods)) {
  bad <- setdiff(only_methods, names(methods))
  if (length(bad))
    stop("unknown method(s): ", paste(bad, collapse = ", "), "; known: ",
         paste(names(methods), collapse = ", "), call. = FALSE)
  methods <- methods[names(methods) %in% only_methods]
}
is_korvane <- names(methods) %in% names(korvane_pipelines)
# The stability runs: each korvane pipeline again with tuning seeds 2..N,
# on the random splits only. They are no methods of the main table.
n_seeds <- max(1L, as.integer(opts$seeds))
seed_runs <- list()
for (m in names(methods)[is_korvane])
  for (s in seq_len(n_seeds)[-1])
    seed_runs[[sprintf("%s@seed%d", m, s)]] <- structure(methods[[m]], seed = s)

## ---------------------------------------------------------------------
## Data sets: all rows (x, y), the documented training rows where the set
## has them, the largest local component count, and the most random
## splits it runs. `corrupt` changes a split's training responses (the
## held-out ones stay clean).
datasets <- list()
add_set <- function(name, x, y, documented = NULL, documented_text = "",
                    ncomp = 15, max_splits = Inf, corrupt = NULL,
                    outliers = FALSE, note = "") {
  datasets[[name]] <<- list(x = unname_cols(x), y = as.numeric(y),
                            documented = documented,
                            documented_text = documented_text, ncomp = ncomp,
                            max_splits = max_splits, corrupt = corrupt,
                            outliers = outliers, note = note)
}
unname_cols <- function(x) {
  x <- as.matrix(unclass(x))
  storage.mode(x) <- "double"
  x
}

for (set in real_sets())
  add_set(set$name, set$x, set$y, documented = set$documented,
          documented_text = set$documented_text, note = set$note)

sim <- simulate_spectra(n = 600, p = 150, seed = 42)
add_set("sim_600", sim$x, sim$y[, 1], max_splits = 5,
        note = "simulate_spectra(600, 150, seed 42)")
sim <- simulate_spectra(n = 2000, p = 200, seed = 43)
add_set("sim_2000", sim$x, sim$y[, 1], max_splits = 3,
        note = "simulate_spectra(2000, 200, seed 43)")
# A library of the size the bounded validation and the screening are for:
# 13,333 training rows a split (the alternatives' validated runs take many
# minutes here, so it runs at most 2 splits).
sim <- simulate_spectra(n = 20000, p = 200, seed = 46)
add_set("sim_20000", sim$x, sim$y[, 1], max_splits = 2,
        note = "simulate_spectra(20000, 200, seed 46)")
# Gross response outliers: 10% of each split's training responses shifted
# by +10 standard deviations; the held-out responses are clean.
sim <- simulate_spectra(n = 600, p = 150, seed = 44)
add_set("sim_outliers", sim$x, sim$y[, 1], max_splits = 5, outliers = TRUE,
        corrupt = function(y_train, seed) {
          set.seed(seed)
          shifted <- sample.int(length(y_train), round(0.1 * length(y_train)))
          y_train[shifted] <- y_train[shifted] + 10 * sd(y_train)
          y_train
        },
        note = "simulate_spectra(600, 150, seed 44); 10% of training y + 10 sd")

if (!is.null(only_sets)) {
  bad <- setdiff(only_sets, names(datasets))
  if (length(bad))
    stop("unknown or unavailable set(s): ", paste(bad, collapse = ", "),
         "; available: ", paste(names(datasets), collapse = ", "), call. = FALSE)
  datasets <- datasets[names(datasets) %in% only_sets]
}

## ---------------------------------------------------------------------
## Splits: "documented", then random splits 1..N. Random split s draws
## two thirds of the rows with seed 1000 + s, whatever the set and method.
split_seed <- function(s) 1000L + s
split_train <- function(d, split) {
  if (split == "documented") return(d$documented)
  n <- length(d$y)
  set.seed(split_seed(as.integer(split)))
  seq_len(n) %in% sample.int(n, round(2 * n / 3))
}
set_splits <- function(d) {
  c(if (!is.null(d$documented)) "documented",
    as.character(seq_len(min(n_splits, d$max_splits))))
}

## ---------------------------------------------------------------------
## RMSEP to four significant digits; seconds to one decimal, two below one.
fmt <- function(v, digits = 4)
  ifelse(is.finite(v), trimws(formatC(v, digits = digits, format = "g")), "-")
seconds_text <- function(s) ifelse(!is.finite(s), "-",
                                   ifelse(s < 1, sprintf("%.2f", s),
                                          sprintf("%.1f", s)))

## ---------------------------------------------------------------------
## One method on one split: its RMSEP, time and settings, or the reason it
## has none.
run_method <- function(method, fun, d, split) {
  row <- data.frame(split = split, method = method, rmsep = NA_real_,
                    seconds = NA_real_, settings = "", stringsAsFactors = FALSE)
  pkg <- attr(fun, "needs")
  if (!is.null(pkg) && !have(pkg)) {
    row$settings <- paste("not installed:", pkg)
    return(row)
  }
  train <- split_train(d, split)
  y_train <- d$y[train]
  if (!is.null(d$corrupt))   # its own rows for each split
    y_train <- d$corrupt(y_train, if (split == "documented") 45L
                                  else 2000L + as.integer(split))
  gc()
  t0 <- proc.time()[["elapsed"]]
  out <- tryCatch(fun(d$x[train, , drop = FALSE], y_train,
                      d$x[!train, , drop = FALSE], d$ncomp),
                  error = function(e) e)
  row$seconds <- proc.time()[["elapsed"]] - t0
  if (inherits(out, "error")) {
    row$settings <- paste("failed:", gsub("[\r\n|,]+", " ",
                                          conditionMessage(out)))
    return(row)
  }
  row$rmsep <- sqrt(mean((out$pred - d$y[!train])^2))
  row$settings <- out$settings
  row
}

## ---------------------------------------------------------------------
## The per-split results: read back with --resume, written after every
## set and method so that an interrupted run can resume.
dir.create("bench/out", showWarnings = FALSE, recursive = TRUE)
csv_file <- opts$csv
read_results <- function(file) {
  rows <- utils::read.csv(file, colClasses = c(
    set = "character", split = "character", method = "character",
    rmsep = "numeric", seconds = "numeric", settings = "character"))
  rows$settings[is.na(rows$settings)] <- ""
  rows
}
results <- data.frame(set = character(), split = character(),
                      method = character(), rmsep = numeric(),
                      seconds = numeric(), settings = character(),
                      stringsAsFactors = FALSE)
if (resume && file.exists(csv_file)) {
  results <- read_results(csv_file)
  # A failed or missing run is tried again.
  results <- results[is.finite(results$rmsep), ]
  message(sprintf("--resume: %d runs read from %s", nrow(results), csv_file))
}
done <- function(set, split, method)
  any(results$set == set & results$split == split & results$method == method)

# One set's runs of one method and of its tuning-seed runs (--seeds): the
# splits not done yet, each row put into `results`, the file written after
# each of them.
seed_names_of <- function(m) {
  seeds <- as.character(names(seed_runs))
  seeds[startsWith(seeds, paste0(m, "@seed"))]
}
# The rows of `rows` that are set `name`'s runs of method m or of its seed
# runs.
pair_rows <- function(rows, name, m)
  rows[rows$set == name & (rows$method == m |
                             startsWith(rows$method, paste0(m, "@seed"))), ]
run_set_method <- function(name, m) {
  d <- datasets[[name]]
  splits <- set_splits(d)
  runs <- c(methods[m], seed_runs[seed_names_of(m)])
  if (isTRUE(attr(runs[[1]], "outlier_sets_only")) && !d$outliers) return()
  for (r in names(runs)) {
    # The seed runs are stability repeats of the random splits alone.
    for (split in if (r == m) splits else setdiff(splits, "documented")) {
      if (done(name, split, r)) next
      old <- options(korvane.bench.seed = attr(runs[[r]], "seed"))
      row <- run_method(r, runs[[r]], d, split)
      options(old)
      message(sprintf("  %-15s %-14s split %-10s RMSEP %-10s %6.1f s  %s", r,
                      name, split, fmt(row$rmsep), row$seconds, row$settings))
      results <<- rbind(results[!(results$set == name & results$split == split &
                                  results$method == r), ],
                        cbind(set = name, row, stringsAsFactors = FALSE))
    }
    utils::write.csv(results, csv_file, row.names = FALSE)
  }
}

# Every (set, method) pair that has a run left to do, the largest sets
# first so that the longest runs start early when they run side by side.
pending_pairs <- function() {
  size <- vapply(datasets, function(d) length(d$y) * ncol(d$x), numeric(1))
  pairs <- list()
  for (name in names(datasets)[order(-size)]) {
    d <- datasets[[name]]
    splits <- set_splits(d)
    for (m in names(methods)) {
      if (isTRUE(attr(methods[[m]], "outlier_sets_only")) && !d$outliers) next
      seeds <- seed_names_of(m)
      wanted <- c(paste(m, splits), outer(seeds, setdiff(splits, "documented"),
                                          paste))
      have <- with(results[results$set == name, ], paste(method, split))
      if (!all(wanted %in% have)) pairs[[length(pairs) + 1]] <- c(name, m)
    }
  }
  pairs
}

# --jobs: each pair in an Rscript process of its own, on one thread, that
# writes its rows to a file of its own (begun with the rows it already
# has); as each ends its rows join `results` and the file here is written.
run_pairs_in_processes <- function(pairs, jobs) {
  work <- tempfile("accuracy-")
  dir.create(work)
  rscript <- file.path(R.home("bin"), "Rscript")
  start_pair <- function(i) {
    name <- pairs[[i]][1]
    m <- pairs[[i]][2]
    rows <- file.path(work, sprintf("%d.csv", i))
    utils::write.csv(pair_rows(results, name, m), rows, row.names = FALSE)
    args <- c("--vanilla", shQuote(script_file()), paste0("--sets=", name),
              paste0("--methods=", m), paste0("--splits=", n_splits),
              paste0("--seeds=", n_seeds), "--threads=1",
              paste0("--csv=", shQuote(rows)), "--resume", "--rows-only")
    command <- sprintf("%s %s > %s 2>&1; echo $? > %s", shQuote(rscript),
                       paste(args, collapse = " "),
                       shQuote(file.path(work, sprintf("%d.log", i))),
                       shQuote(file.path(work, sprintf("%d.status", i))))
    system2("sh", c("-c", shQuote(command)), wait = FALSE)
    message(sprintf("started %s on %s", m, name))
  }
  finish_pair <- function(i) {
    name <- pairs[[i]][1]
    m <- pairs[[i]][2]
    status <- readLines(file.path(work, sprintf("%d.status", i)), warn = FALSE)
    log <- readLines(file.path(work, sprintf("%d.log", i)), warn = FALSE)
    message(paste(grep("RMSEP", log, value = TRUE), collapse = "\n"))
    if (!identical(status, "0"))
      message(sprintf("%s on %s ended with status %s:\n%s", m, name, status,
                      paste(utils::tail(log, 5), collapse = "\n")))
    rows <- pair_rows(read_results(file.path(work, sprintf("%d.csv", i))),
                      name, m)
    keys <- paste(rows$set, rows$split, rows$method)
    results <<- rbind(results[!(paste(results$set, results$split,
                                      results$method) %in% keys), ], rows)
    utils::write.csv(results, csv_file, row.names = FALSE)
  }
  running <- integer()
  next_pair <- 1L
  while (next_pair <= length(pairs) || length(running)) {
    while (length(running) < jobs && next_pair <= length(pairs)) {
      start_pair(next_pair)
      running <- c(running, next_pair)
      next_pair <- next_pair + 1L
    }
    Sys.sleep(1)
    ended <- running[file.exists(file.path(work, sprintf("%d.status", running)))]
    for (i in ended) finish_pair(i)
    running <- setdiff(running, ended)
  }
  unlink(work, recursive = TRUE)
}

if (opts$jobs > 1) {
  pairs <- pending_pairs()
  message(sprintf("%d (set, method) pairs to run, %d at a time", length(pairs),
                  opts$jobs))
  run_pairs_in_processes(pairs, opts$jobs)
} else {
  for (name in names(datasets)) {
    d <- datasets[[name]]
    message(sprintf("%s: %d rows, %d predictors; splits: %s", name,
                    length(d$y), ncol(d$x),
                    paste(set_splits(d), collapse = " ")))
    for (m in names(methods)) run_set_method(name, m)
  }
}
if (opts$rows_only) quit(save = "no")

## ---------------------------------------------------------------------
## Summary per set and method over this run's sets, methods and splits.
ratio_text <- function(r) {
  if (is.null(r) || !is.finite(r$ratio)) return("-")
  sprintf("%.3f [%.3f, %.3f]", r$ratio, r$lower, r$upper)
}

# The paired ratio of two methods over the random splits both completed:
# the geometric mean of the per-split RMSEP ratios and the 95% t-interval
# of the mean log ratio, exponentiated.
paired_ratio <- function(a, b) {
  common <- intersect(names(a)[is.finite(a)], names(b)[is.finite(b)])
  lr <- log(a[common] / b[common])
  n <- length(lr)
  if (n < 2) return(list(ratio = if (n) exp(lr) else NA_real_,
                         lower = NA_real_, upper = NA_real_, log = NA_real_,
                         n = n))
  half <- stats::qt(0.975, n - 1) * stats::sd(lr) / sqrt(n)
  list(ratio = exp(mean(lr)), lower = exp(mean(lr) - half),
       upper = exp(mean(lr) + half), log = mean(lr), n = n)
}

summaries <- list()
for (name in names(datasets)) {
  d <- datasets[[name]]
  random <- setdiff(set_splits(d), "documented")
  r <- results[results$set == name, ]
  per_method <- lapply(names(methods), function(m) {
    rm <- r[r$method == m & r$split %in% random, ]
    if (!nrow(rm)) return(NULL)
    rmsep <- stats::setNames(rm$rmsep, rm$split)
    doc <- r[r$method == m & r$split == "documented", ]
    list(method = m, rmsep = rmsep, mean = mean(rmsep[is.finite(rmsep)]),
         ok = sum(is.finite(rmsep)), runs = length(random),
         seconds = mean(rm$seconds[is.finite(rm$rmsep)]),
         documented = if (nrow(doc)) doc$rmsep else NA_real_,
         documented_settings = if (nrow(doc)) doc$settings else "",
         note = if (any(!is.finite(rmsep))) rm$settings[!is.finite(rm$rmsep)][1]
                else "")
  })
  names(per_method) <- names(methods)
  per_method <- Filter(Negate(is.null), per_method)
  alt <- Filter(function(p) !(p$method %in% names(korvane_pipelines)) &&
                  p$ok >= 2, per_method)
  best <- if (length(alt))
    alt[[which.min(vapply(alt, `[[`, numeric(1), "mean"))]]$method else NA
  ratios <- list()
  if (!is.na(best))
    for (p in per_method)
      if (p$method %in% names(korvane_pipelines))
        ratios[[p$method]] <- paired_ratio(p$rmsep, per_method[[best]]$rmsep)
  summaries[[name]] <- list(per_method = per_method, best = best,
                            ratios = ratios, random = random)
}

## ---------------------------------------------------------------------
## Report.
set_lines <- vapply(names(datasets), function(name) {
  d <- datasets[[name]]
  n <- length(d$y)
  n_train <- round(2 * n / 3)
  sprintf("- %s: %d rows, %d predictors%s; %d random splits of %d / %d%s",
          name, n, ncol(d$x), if (nzchar(d$note)) paste0(" (", d$note, ")") else "",
          length(summaries[[name]]$random), n_train, n - n_train,
          if (is.null(d$documented)) "" else
            sprintf("; documented split %d / %d (%s)", sum(d$documented),
                    sum(!d$documented), d$documented_text))
}, character(1))

table <- c(paste("| set | method | mean RMSEP | documented split |",
                 "ratio to best alternative [95% CI] | s per split |"),
           "|---|---|---:|---:|---|---:|")
for (name in names(summaries)) {
  s <- summaries[[name]]
  for (p in s$per_method) {
    mean_text <- fmt(p$mean)
    if (p$ok < p$runs) mean_text <- sprintf("%s (%d of %d)", mean_text, p$ok,
                                            p$runs)
    if (!p$ok && nzchar(p$note)) mean_text <- p$note
    if (identical(p$method, s$best)) mean_text <- paste0("**", mean_text, "**")
    table <- c(table, sprintf("| %s | %s | %s | %s | %s | %s |", name, p$method,
                              mean_text, fmt(p$documented),
                              if (p$method %in% names(s$ratios))
                                ratio_text(s$ratios[[p$method]])
                              else if (identical(p$method, s$best))
                                "best alternative" else "",
                              seconds_text(p$seconds)))
  }
}

# Over the sets: the geometric mean of each pipeline's ratios, with how
# many sets it wins outright (interval wholly below 1) and loses.
pipelines_run <- intersect(names(korvane_pipelines), names(methods))
overall <- vapply(pipelines_run, function(m) {
  logs <- unlist(lapply(summaries, function(s) s$ratios[[m]]$log))
  logs <- logs[is.finite(logs)]
  if (!length(logs)) return(NA_character_)   # e.g. no outlier set here
  wins <- sum(vapply(summaries, function(s) {
    r <- s$ratios[[m]]; !is.null(r) && is.finite(r$upper) && r$upper < 1
  }, logical(1)))
  losses <- sum(vapply(summaries, function(s) {
    r <- s$ratios[[m]]; !is.null(r) && is.finite(r$lower) && r$lower > 1
  }, logical(1)))
  sprintf(paste("- %s: geometric mean of the ratio to the best alternative",
                "over %d sets %.3f; interval wholly below 1 on %d sets,",
                "wholly above 1 on %d"), m, length(logs), exp(mean(logs)),
          wins, losses)
}, character(1))
overall <- overall[!is.na(overall)]

# Each further pipeline against the default one, split by split: the
# comparison that decides whether a variant should replace the default.
others <- setdiff(pipelines_run, "korvane")
versus <- character()
if ("korvane" %in% pipelines_run && length(others)) {
  cells <- lapply(names(summaries), function(name) {
    p <- summaries[[name]]$per_method
    vapply(others, function(m) {
      if (is.null(p[[m]]) || is.null(p$korvane)) return(list(NULL))
      list(paired_ratio(p[[m]]$rmsep, p$korvane$rmsep))
    }, list(1))
  })
  names(cells) <- names(summaries)
  versus <- c(sprintf("| set | %s |", paste(others, collapse = " | ")),
              sprintf("|---|%s", strrep("---|", length(others))))
  for (name in names(cells))
    versus <- c(versus, sprintf("| %s | %s |", name, paste(vapply(
      cells[[name]], ratio_text, character(1)), collapse = " | ")))
  geo <- vapply(others, function(m) {
    logs <- unlist(lapply(cells, function(c) c[[m]]$log))
    logs <- logs[is.finite(logs)]
    if (length(logs)) sprintf("%.3f (%d sets)", exp(mean(logs)), length(logs))
    else "-"
  }, character(1))
  versus <- c(versus, sprintf("| geometric mean | %s |",
                              paste(geo, collapse = " | ")))
}

# What this selection would take at the default number of splits, from the
# mean time per split measured here.
estimate <- sum(vapply(names(summaries), function(name) {
  d <- datasets[[name]]
  per_split <- sum(vapply(summaries[[name]]$per_method, function(p)
    if (is.finite(p$seconds)) p$seconds else 0, numeric(1)))
  per_split * (min(default_splits, d$max_splits) + !is.null(d$documented))
}, numeric(1)))

# Seed stability (--seeds): per set and pipeline, the spread of RMSEP over
# tuning seeds on one split (the standard deviation over seeds 1..N,
# averaged over the splits) against the spread over splits (the standard
# deviation of seed 1's RMSEP over the random splits). A ratio below 1:
# changing the seed moves the result less than changing the split.
stability_section <- function() {
  if (n_seeds < 2) return(character())
  lines <- c(sprintf(paste("Seed stability: RMSEP spread over tuning seeds",
                           "1 to %d against the spread over random splits",
                           "(standard deviations; seeds: mean over splits of",
                           "the sd over seeds)."), n_seeds), "",
             "| set | pipeline | sd over seeds | sd over splits | ratio |",
             "|---|---|---:|---:|---:|")
  for (name in names(summaries)) {
    random <- summaries[[name]]$random
    for (m in names(methods)[is_korvane]) {
      runs <- results[results$set == name & results$split %in% random &
                        (results$method == m |
                           startsWith(results$method, paste0(m, "@seed"))), ]
      if (!nrow(runs)) next
      by_split <- split(runs$rmsep, runs$split)
      by_split <- by_split[lengths(by_split) >= 2]
      if (!length(by_split)) next
      seeds <- mean(vapply(by_split, stats::sd, numeric(1)))
      splits <- stats::sd(runs$rmsep[runs$method == m])
      lines <- c(lines, sprintf("| %s | %s | %s | %s | %.2f |", name, m,
                                fmt(seeds, 3), fmt(splits, 3), seeds / splits))
    }
  }
  c(lines, "")
}

total <- proc.time()[["elapsed"]] - started
blas <- tryCatch(La_library(), error = function(e) "")
report <- c(
  "# Accuracy over repeated train/test splits",
  "",
  sprintf("%s, R %s, BLAS %s, OPENBLAS_NUM_THREADS=%s; run time %.0f s%s.",
          format(Sys.time(), "%Y-%m-%d"), getRversion(),
          if (nzchar(blas)) basename(blas) else "unknown",
          Sys.getenv("OPENBLAS_NUM_THREADS", "unset"), total,
          if (resume) " (resumed: earlier runs not timed again)" else ""),
  sprintf(paste("%d random splits per set (two thirds training; the same",
                "splits for every method), capped per set as listed; at",
                "the default %d splits these sets and methods would take",
                "about %.0f minutes."), n_splits, default_splits,
          estimate / 60),
  paste("Mean RMSEP over the random splits (the best alternative's in bold),",
        "the documented split's RMSEP apart, and the mean tuning +",
        "prediction time per random split. The ratio is the geometric mean",
        "of the per-split RMSEP ratios of a korvane pipeline to the best",
        "alternative, with a paired 95% t-interval; below 1 is better."),
  "",
  "Data sets:", set_lines, "",
  table, "",
  "Over all sets:", overall, "",
  if (length(versus)) c(
    paste("Each pipeline against the default `korvane`, on the same splits",
          "(ratio of RMSEP, paired 95% t-interval; below 1: the pipeline is",
          "the more accurate):"), "", versus, ""),
  stability_section(),
  sprintf("Per-split rows (with the settings each tuning chose): %s.", csv_file))
writeLines(report, "bench/out/accuracy.md")
cat(report, sep = "\n")
