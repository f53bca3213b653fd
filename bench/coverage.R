# Coverage study of the prediction intervals and the outlier flags: does a
# 95% interval hold 95% of the new responses not only on average but in
# every part of the data, and does it widen where the model has not seen
# queries like this one?
#
#   bash bench/coverage.sh [options]    (builds korvane, runs this script)
#   --reps=N        simulated data sets and real-set split rounds (default 3)
#   --sections=a,b  only these sections: hetero (heteroscedastic
#                   simulation: conditional coverage, widths, Spearman,
#                   cost), shift (queries beyond the library, flags that
#                   separate), iid (simulated iid spectra), real (gasoline,
#                   yarn, NIRsoil CEC over repeated splits), tuned (the
#                   default workflow on every real set); default all
#   --tuned-splits=N  splits of each real set in the tuned section (5)
#   --quick         fewer splits of the real sets (for a trial run)
#
# Heteroscedastic simulation: six absorption bands, 200 wavelengths, 1,500
# training and 1,500 held-out rows; the response is linear in the band
# intensities plus a bend (half the square of band 1's intensity), with
# noise of sd 0.02, 8x larger (0.16) where band 1's intensity is above its
# median (0.6). Each data set is tuned by the default korvane_tune() and
# predicted with interval = "prediction", level = 0.95 (version "new": the
# tuning's chosen model; "tuned": the tuning result itself, its stack, as
# predict() of korvane_tune()'s result gives it). Reported: coverage
# in each half (and, as oracle_*, what an interval that knew each row's
# half and its noise's training quantile would cover: the part of a miss
# that the two draws of noise alone make), each tercile of the interval
# width, each tercile of the response and by the calibrated flags'
# decision; the median width ratio noisy/quiet against the ratio of the
# halves' 95% absolute-error quantiles; Spearman(|error|, width); coverage
# of each half in each fifth of the widths; the time of an interval
# prediction over a plain one (medians of 11 alternating calls of each, on
# the threads predict() takes by default).
#
# Shift: the same models given queries beyond the library: band
# intensities above the training range (1 to 1.4, true responses from the
# same formula), held-out spectra with an instrument offset (+0.15) or a
# gain (x 1.3), both with their own responses, and spectra of another set
# (other bands). Reported per kind: coverage, median width over the
# ordinary queries' median, share of infinite intervals, share flagged,
# and, on the held-out queries mixed with the shifted ones, the median
# |error| of flagged over unflagged queries and the iid flag rate. Also a
# gasoline model on first-derivative spectra given NIRsoil spectra.
#
# Real sets: pls's gasoline (random 50/10 splits) and yarn (random 22/6
# splits), prospectr's NIRsoil CEC (random 75/25 splits), each model
# calibrated by korvane_calibrate() at fixed settings; marginal coverage
# at 0.95 pooled over the splits.
#
# Tuned: the default workflow on every real set of the accuracy benchmark
# (bench/datasets.R, real_sets()): korvane_tune() with its defaults on a
# random two thirds (seed 1000 + s, as the accuracy benchmark draws its
# splits), then predict(tuned, interval = "prediction", level = 0.95) of
# the other third, --tuned-splits=N splits (2 with --quick), one
# one-thread process per split and set. Reported per set: coverage pooled
# over the splits and its range over them, the median width over the
# width a normal error of the test RMSEP would need (2 x 1.96 RMSEP), the
# share of infinite intervals, the difficulty neighbours and how often
# the adaptive score was chosen.
#
# "old" columns: the same calibrated model with the adaptive difficulty
# removed, as a calibration saved before it existed predicts (the
# neighbours' mean absolute residual times the leverage); run with
# KORVANE_LIB set to an older build for its own numbers.
source("tools/options.R")
opts <- script_options(list(reps = 3L,
                            sections = "hetero,shift,iid,real,tuned",
                            tuned_splits = 5L, quick = FALSE))
attach_korvane()
source("bench/datasets.R")
source("bench/heteroscedastic.R")
sections <- strsplit(opts$sections, ",", fixed = TRUE)[[1]]
dir.create("bench/out", showWarnings = FALSE)
started <- proc.time()[["elapsed"]]
level <- 0.95

# The model as a calibration saved before the adaptive difficulty predicts.
legacy <- function(fit) {
  fit$calibration$adaptive <- NULL
  fit
}

intervals_of <- function(fit, x, y) {
  iv <- suppressWarnings(predict(fit, x, interval = "prediction",
                                 level = level))
  data.frame(y = y, fit = iv[, "fit"], width = iv[, "upr"] - iv[, "lwr"],
             cover = y >= iv[, "lwr"] & y <= iv[, "upr"],
             error = abs(y - iv[, "fit"]))
}

flagged <- function(fit, x) {
  rel <- suppressWarnings(predict(fit, x, type = "local"))$reliability
  flag <- rel$T2_beyond | rel$SPE_beyond
  flag[is.na(flag)] <- FALSE
  flag
}

pct <- function(v) round(100 * mean(v), 1)
tercile <- function(v) cut(rank(v, ties.method = "first"), 3,
                           labels = c("low", "mid", "high"))
elapsed <- function(f) {
  start <- Sys.time()
  f()
  as.numeric(Sys.time() - start, units = "secs")
}
# The time of an interval prediction over a plain one: medians of `reps`
# calls of each, alternating, so that both see the same load.
cost_ratio <- function(fit, x, reps = 11) {
  times <- vapply(seq_len(reps), function(i)
    c(plain = elapsed(function() predict(fit, x)),
      interval = elapsed(function()
        predict(fit, x, interval = "prediction"))), numeric(2))
  median(times["interval", ]) / median(times["plain", ])
}

## Heteroscedastic simulation ------------------------------------------------
hetero_runs <- list()
if (any(c("hetero", "shift") %in% sections)) {
  for (r in seq_len(opts$reps)) {
    design <- hetero_design(100 + r)
    train <- hetero_sample(design, 1500, 1000 + r)
    test <- hetero_sample(design, 1500, 2000 + r)
    tuned <- korvane_tune(train$x, train$y, progress = FALSE)
    hetero_runs[[r]] <- list(design = design, train = train, test = test,
                             fit = tuned$model, tuned = tuned)
    message(sprintf("hetero %d tuned: k = %d, A = %d (%.0f s)", r,
                    tuned$best$n_neighbors, tuned$best$ncomp,
                    proc.time()[["elapsed"]] - started))
  }
}

if ("hetero" %in% sections) {
  rows <- list()
  fifth_rows <- list()
  for (r in seq_along(hetero_runs)) {
    run <- hetero_runs[[r]]
    fit <- run$fit
    test <- run$test
    flag <- flagged(fit, test$x)
    for (version in c("new", "old", "tuned")) {
      model <- switch(version, old = legacy(fit), new = fit, tuned = run$tuned)
      iv <- intervals_of(model, test$x, test$y)
      half <- ifelse(test$noisy, "noisy", "quiet")
      width_t <- tercile(iv$width)
      y_t <- tercile(test$y)
      e95 <- tapply(iv$error, half, quantile, 0.95)
      w50 <- tapply(iv$width, half, median)
      row <- data.frame(
        rep = r, version = version, cover = pct(iv$cover),
        quiet = pct(iv$cover[half == "quiet"]),
        noisy = pct(iv$cover[half == "noisy"]),
        oracle_quiet = round(100 * oracle_coverage(run$train, test, FALSE,
                                                   level), 1),
        oracle_noisy = round(100 * oracle_coverage(run$train, test, TRUE,
                                                   level), 1),
        w_low = pct(iv$cover[width_t == "low"]),
        w_mid = pct(iv$cover[width_t == "mid"]),
        w_high = pct(iv$cover[width_t == "high"]),
        y_low = pct(iv$cover[y_t == "low"]),
        y_mid = pct(iv$cover[y_t == "mid"]),
        y_high = pct(iv$cover[y_t == "high"]),
        unflagged = pct(iv$cover[!flag]),
        flagged = if (any(flag)) pct(iv$cover[flag]) else NA,
        width_ratio = round(w50[["noisy"]] / w50[["quiet"]], 2),
        e95_ratio = round(e95[["noisy"]] / e95[["quiet"]], 2),
        ratio_share = round((w50[["noisy"]] / w50[["quiet"]]) /
                              (e95[["noisy"]] / e95[["quiet"]]), 2),
        spearman = round(cor(iv$error, iv$width, method = "spearman"), 3),
        median_width = signif(median(iv$width), 3))
      row$cost <- if (version == "new") round(cost_ratio(fit, test$x), 2)
                  else NA
      if (version == "new") {
        # Where the misses are: coverage and rows of each half in each
        # fifth of the widths (the adaptive score's regions of difficulty
        # are fifths from 500 calibration rows).
        fifth <- cut(rank(iv$width, ties.method = "first"), 5, labels = FALSE)
        for (h in c("quiet", "noisy")) {
          part <- half == h
          fifth_rows[[length(fifth_rows) + 1]] <- data.frame(
            rep = r, half = h,
            t(vapply(1:5, function(f) {
              inside <- part & fifth == f
              if (any(inside)) pct(iv$cover[inside]) else NA_real_
            }, numeric(1))),
            t(tabulate(fifth[part], 5)))
        }
      }
      rows[[length(rows) + 1]] <- row
    }
  }
  hetero <- do.call(rbind, rows)
  fifths <- do.call(rbind, fifth_rows)
  cat("\n== Heteroscedastic simulation: coverage (%) at 0.95 by half, width",
      "tercile, response tercile and flag decision; median width ratio",
      "noisy/quiet against the 95% |error| ratio; Spearman(|error|, width);",
      "interval/plain predict time\n")
  print(hetero, row.names = FALSE)
  names(fifths)[3:12] <- c(paste0("cover_w", 1:5), paste0("rows_w", 1:5))
  cat("\n== Heteroscedastic simulation: coverage (%) of each half in each",
      "fifth of the widths (narrowest first), and its rows there\n")
  print(fifths, row.names = FALSE)
  saveRDS(hetero, "bench/out/coverage-hetero.rds")
}

## Queries beyond the library -------------------------------------------------
if ("shift" %in% sections) {
  rows <- list()
  separation <- list()
  for (r in seq_along(hetero_runs)) {
    run <- hetero_runs[[r]]
    fit <- run$fit
    test <- run$test
    use <- seq_len(300)
    other <- hetero_sample(hetero_design(900 + r), 300, 3000 + r)
    beyond <- hetero_sample(run$design, 300, 4000 + r, range = c(1, 1.4))
    kinds <- list(
      ordinary = list(x = test$x[use, ], y = test$y[use]),
      beyond_range = beyond[c("x", "y")],
      offset = list(x = test$x[use, ] + 0.15, y = test$y[use]),
      gain = list(x = test$x[use, ] * 1.3, y = test$y[use]),
      other_set = list(x = other$x, y = other$y))
    for (version in c("new", "old")) {
      model <- if (version == "old") legacy(fit) else fit
      ordinary_width <- NULL
      for (kind in names(kinds)) {
        q <- kinds[[kind]]
        iv <- intervals_of(model, q$x, q$y)
        if (kind == "ordinary") ordinary_width <- median(iv$width)
        flag <- flagged(fit, q$x)
        rows[[length(rows) + 1]] <- data.frame(
          rep = r, version = version, kind = kind,
          cover = pct(iv$cover),
          width_vs_ordinary = round(median(iv$width) / ordinary_width, 2),
          infinite = pct(!is.finite(iv$width)),
          flagged = pct(flag),
          median_error = signif(median(iv$error), 3))
      }
    }
    # Flags that separate: held-out queries mixed with each shift.
    # Errors at the model's own count (the intervals' fit), not the
    # first count of the prediction array.
    iid_flag <- flagged(fit, test$x)
    iid_error <- intervals_of(fit, test$x, test$y)$error
    for (kind in c("offset", "gain", "other_set", "beyond_range")) {
      q <- kinds[[kind]]
      flag <- c(iid_flag[use], flagged(fit, q$x))
      error <- c(iid_error[use], intervals_of(fit, q$x, q$y)$error)
      separation[[length(separation) + 1]] <- data.frame(
        rep = r, shift = kind, iid_flag_rate = pct(iid_flag),
        flagged = sum(flag), unflagged = sum(!flag),
        error_ratio = round(median(error[flag]) / median(error[!flag]), 2))
    }
  }
  shift <- do.call(rbind, rows)
  cat("\n== Queries beyond the library: coverage (%), median width over the",
      "ordinary queries', infinite (%), flagged (%)\n")
  print(shift, row.names = FALSE)
  separation <- do.call(rbind, separation)
  cat("\n== Flags that separate: 300 held-out queries mixed with 300 shifted;",
      "median |error| flagged / unflagged; iid flag rate (%) on all held-out\n")
  print(separation, row.names = FALSE)
  saveRDS(list(shift = shift, separation = separation),
          "bench/out/coverage-shift.rds")

  if (requireNamespace("pls", quietly = TRUE) &&
      requireNamespace("prospectr", quietly = TRUE)) {
    # The gasoline model on first-derivative spectra given NIRsoil spectra
    # (their first 401 wavelengths, treated the same way).
    data(gasoline, package = "pls", envir = environment())
    data(NIRsoil, package = "prospectr", envir = environment())
    derivative <- function(x) prospectr::savitzkyGolay(x, m = 1, p = 2, w = 7)
    gx <- derivative(unclass(gasoline$NIR))
    fit <- korvane_tune(gx[1:50, ], gasoline$octane[1:50], progress = FALSE)$model
    soil <- derivative(unclass(NIRsoil$spc)[1:5, 1:401])
    colnames(soil) <- colnames(gx)
    for (version in c("new", "old")) {
      model <- if (version == "old") legacy(fit) else fit
      warned <- NULL
      iv <- withCallingHandlers(
        predict(model, rbind(gx[51:60, ], soil), interval = "prediction"),
        warning = function(w) {
          warned <<- conditionMessage(w)
          invokeRestart("muffleWarning")
        })
      width <- iv[, "upr"] - iv[, "lwr"]
      cat(sprintf(paste0("\n== gasoline (first derivative) given NIRsoil ",
                         "spectra, %s: held-out median width %.3g; NIRsoil ",
                         "widths %s%s\n"), version, median(width[1:10]),
                  paste(signif(width[11:15], 3), collapse = ", "),
                  if (is.null(warned)) "" else paste0("; warning: ", warned)))
    }
  }
}

## Simulated iid spectra --------------------------------------------------------
if ("iid" %in% sections) {
  rows <- list()
  for (r in seq_len(opts$reps)) {
    sim <- simulate_spectra(n = 2000, p = 100, seed = 20 + r)
    train <- 1:1000
    for (setting in list(c(30, 3), c(100, 8))) {
      fit <- korvane_calibrate(korvane(sim$x[train, ], sim$y[train, ],
                                       ncomp = setting[2],
                                       n_neighbors = setting[1]))
      new <- intervals_of(fit, sim$x[-train, ], sim$y[-train, ])
      old <- intervals_of(legacy(fit), sim$x[-train, ], sim$y[-train, ])
      rows[[length(rows) + 1]] <- data.frame(
        rep = r, setting = sprintf("k = %d, A = %d", setting[1], setting[2]),
        cover = pct(new$cover), cover_old = pct(old$cover),
        width_ratio_new_old = round(median(new$width) / median(old$width), 3),
        spearman = round(cor(new$error, new$width, method = "spearman"), 3),
        spearman_old = round(cor(old$error, old$width, method = "spearman"), 3))
    }
  }
  iid <- do.call(rbind, rows)
  cat("\n== Simulated iid spectra (1,000 training, 1,000 held-out rows):",
      "coverage (%) at 0.95, median width new/old\n")
  print(iid, row.names = FALSE)
  saveRDS(iid, "bench/out/coverage-iid.rds")
}

## Real sets over repeated splits ---------------------------------------------------
real_split <- function(name, x, y, n_test, splits, ncomp, k, folds = 10) {
  parts <- lapply(seq_len(splits), function(s) {
    set.seed(s)
    test <- sample(nrow(x), n_test)
    fit <- korvane_calibrate(korvane(x[-test, ], y[-test], ncomp = ncomp,
                                     n_neighbors = k), folds = folds)
    list(new = intervals_of(fit, x[test, , drop = FALSE], y[test]),
         old = intervals_of(legacy(fit), x[test, , drop = FALSE], y[test]))
  })
  pool <- function(version) do.call(rbind, lapply(parts, `[[`, version))
  new <- pool("new")
  old <- pool("old")
  data.frame(data = name, splits = splits, queries = nrow(new),
             cover = pct(new$cover), cover_old = pct(old$cover),
             width_ratio_new_old = round(median(new$width) /
                                           median(old$width), 3),
             spearman = round(cor(new$error, new$width,
                                  method = "spearman"), 3))
}

if ("real" %in% sections) {
  splits <- if (opts$quick) 3L else 10L * opts$reps
  rows <- list()
  if (requireNamespace("pls", quietly = TRUE)) {
    data(gasoline, package = "pls", envir = environment())
    rows[[length(rows) + 1]] <- real_split(
      "gasoline", unclass(gasoline$NIR), gasoline$octane, 10, splits, 5, 40)
    data(yarn, package = "pls", envir = environment())
    rows[[length(rows) + 1]] <- real_split(
      "yarn", unclass(yarn$NIR), yarn$density, 6, splits, 4, 20, folds = 7)
  } else message("pls is not installed: gasoline and yarn skipped")
  if (requireNamespace("prospectr", quietly = TRUE)) {
    soil <- nirsoil_cec()
    rows[[length(rows) + 1]] <- real_split(
      "NIRsoil CEC", soil$x, soil$y, round(length(soil$y) / 4),
      max(2L, splits %/% 3L), 10, 100)
  } else message("prospectr is not installed: NIRsoil skipped")
  real <- do.call(rbind, rows)
  cat("\n== Real sets: marginal coverage (%) at 0.95 pooled over random",
      "splits; median width new/old\n")
  print(real, row.names = FALSE)
  saveRDS(real, "bench/out/coverage-real.rds")
}

## The default workflow on the real sets ---------------------------------------
if ("tuned" %in% sections) {
  splits <- if (opts$quick) 2L else opts$tuned_splits
  sets <- real_sets()
  jobs <- expand.grid(split = seq_len(splits), set = names(sets),
                      stringsAsFactors = FALSE)
  tuned_split <- function(i) {
    set <- sets[[jobs$set[i]]]
    s <- jobs$split[i]
    x <- unclass(as.matrix(set$x))
    y <- as.numeric(set$y)
    set.seed(1000L + s)
    train <- sort(sample(nrow(x), round(2 * nrow(x) / 3)))
    tuned <- suppressWarnings(korvane_tune(x[train, ], y[train], seed = s,
                                           progress = FALSE, threads = 1L))
    iv <- suppressWarnings(predict(tuned, x[-train, , drop = FALSE],
                                   interval = "prediction", level = level,
                                   threads = 1L))
    cal <- tuned$model$calibration
    data.frame(set = set$name, split = s, y = y[-train], fit = iv[, "fit"],
               lwr = iv[, "lwr"], upr = iv[, "upr"],
               neighbours = cal$difficulty_neighbors,
               adaptive = identical(cal$difficulty, "adaptive"))
  }
  cores <- if (.Platform$OS.type == "unix")
    max(1L, parallel::detectCores() - 1L) else 1L
  parts <- parallel::mclapply(seq_len(nrow(jobs)), tuned_split,
                              mc.cores = cores, mc.preschedule = FALSE)
  failed <- vapply(parts, inherits, logical(1), "try-error")
  if (any(failed)) stop("tuned splits failed: ",
                        paste(unique(unlist(parts[failed])), collapse = "; "))
  rows <- do.call(rbind, parts)
  rows$cover <- rows$y >= rows$lwr & rows$y <= rows$upr
  rows$width <- rows$upr - rows$lwr
  tuned_table <- do.call(rbind, lapply(split(rows, rows$set)[names(sets)],
                                       function(r) {
    per_split <- tapply(r$cover, r$split, mean)
    rmsep <- sqrt(mean((r$fit - r$y)^2))
    data.frame(data = r$set[1], splits = length(per_split),
               queries = nrow(r), cover = pct(r$cover),
               cover_splits = paste(round(100 * range(per_split)),
                                    collapse = "-"),
               width_over_normal = round(stats::median(r$width) /
                                           (2 * 1.96 * rmsep), 2),
               infinite = pct(!is.finite(r$width)),
               neighbours = paste(unique(range(r$neighbours)), collapse = "-"),
               adaptive = pct(tapply(r$adaptive, r$split, `[`, 1)))
  }))
  cat("\n== Default workflow on the real sets: korvane_tune() on two thirds,",
      "predict(tuned, interval = \"prediction\") of the rest; coverage (%)",
      "at 0.95 pooled and its range over splits; median width over",
      "2 x 1.96 RMSEP; infinite (%); difficulty neighbours; adaptive score",
      "chosen (% of splits)\n")
  print(tuned_table, row.names = FALSE)
  cat(sprintf("all sets: %.1f%% of %d queries\n", pct(rows$cover), nrow(rows)))
  saveRDS(rows, "bench/out/coverage-tuned.rds")
}

cat(sprintf("\n%.0f s\n", proc.time()[["elapsed"]] - started))
