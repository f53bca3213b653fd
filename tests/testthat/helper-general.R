# Shared pieces of the general routine's tests: a caller with defaults and
# independent R references. The similarity weights, the weighted PLS, the
# data and the C++ harness loader come from helper-korvane.R.


# n_neighbors must not exceed the number of training rows (the routine's
# clamp is not applied on this path).
harness_settings <- function(n_neighbors, ...) {
  s <- list(max_comp = 5, n_neighbors = n_neighbors, kernel_width = Inf,
            sparsity = 0, robust_method = 1L, fair_constant = 1.345,
            hampel_probs = c(0.95, 0.975, 0.999), max_iter = 1L,
            mean_center = TRUE, resid_df = 0, tol = 1e-12)
  utils::modifyList(s, list(...))
}

# The robust model of one local set, written out with the harness's robust
# statistics (checked on their own) and the R weighted PLS above: reweighting
# from scores and residuals until the fit norm settles, then the residual
# location added to the prediction. Assumes every fit extracts all `ncomp`
# components.
reference_robust_model <- function(h, local, ncomp, s) {
  x <- local$x_centered; y <- local$y_centered; w <- drop(local$weights)
  robust <- drop(local$robust_weights)
  previous <- 1e5
  iteration <- 1
  while (s$max_iter >= iteration) {
    fit_weights <- w * robust
    fit <- reference_pls(x, y, fit_weights, drop(local$query_centered), ncomp,
                         center = FALSE)
    score_ss <- colSums(fit_weights * fit$scores^2)
    size <- sqrt(sum(score_ss * colSums(fit$y_loadings^2)))
    change <- abs(size - previous) / size
    previous <- size
    resid <- y - fit$scores %*% t(fit$y_loadings)
    if (s$robust_method == 1) {
      z <- sweep(fit$scores, 2, sqrt(score_ss), "/")
      d <- sqrt(rowSums(sweep(z, 2, drop(h$harness_spatial_median(z, w)))^2))
      scale <- h$harness_robust_scale(d, w)
      from_scores <- vapply(d / scale, h$harness_fair_weight, 0, c = s$fair_constant)
    } else {
      z <- apply(fit$scores, 2, function(col) {
        col <- col - h$harness_weighted_median(col, w)
        col / (1.4826 * h$harness_robust_scale(abs(col), w))
      })
      d <- sqrt(rowSums(as.matrix(z)^2))
      cut <- h$harness_chi_cutoffs(s$hampel_probs, ncomp)
      from_scores <- vapply(d, h$harness_hampel_weight, 0, cut[1], cut[2], cut[3])
    }
    from_resid <- drop(h$harness_residual_weights(resid, w, s$robust_method,
                                            s$fair_constant, s$hampel_probs,
                                            s$resid_df))
    robust <- pmax(from_resid * from_scores, 1e-6)
    iteration <- iteration + 1
    if (!(change > 0.01)) break
  }
  resid <- y - fit$scores %*% t(fit$y_loadings)
  location <- if (s$mean_center) colSums(fit_weights * resid) / sum(fit_weights)
              else apply(resid, 2, h$harness_weighted_median, w)
  list(prediction = location + drop(local$y_center) + fit$pred[, ncomp],
       fit_weights = fit_weights, fits = iteration - 1)
}
