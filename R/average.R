# Weighted averaging of each query's local predictions over a range of
# component counts. The count a of a query's local model gets the weight
#   1 / (residual size with a components x coefficient norm with a
#        components),
# normalised to sum 1 over the counts a_min ... a_max, per response. The
# coefficient norm is the Euclidean norm of the regression coefficients on
# the predictor scale. The residual size is, with average_weights
# "training", the weighted root mean square of the local training rows'
# response residuals (weights: the local fit's weights); with "query", the
# root mean square of the query's own centred predictors left unexplained
# by the count's components, so that the weights follow how well the local
# model describes this query's spectrum. A count that fits closely with
# small coefficients gets much weight; one that overfits (large
# coefficients) or underfits (large residuals) little. The per-count quantities come from
# the native statistics routine, the weights and the average from here.

# `ncomp_average` as korvane() takes it: NULL (no averaging) or two whole
# numbers 1 <= a_min <= a_max <= ncomp (the requested ncomp), returned as
# an integer pair with a_max clamped to the model's clamped ncomp (and
# a_min to a_max).
check_ncomp_average <- function(value, ncomp, clamped_ncomp) {
  if (is.null(value)) return(NULL)
  if (!is.numeric(value) || length(value) != 2 || anyNA(value) ||
      any(!is.finite(value)) || any(value != round(value)))
    stop_input("`ncomp_average` must be NULL or two whole numbers ",
               "c(a_min, a_max), not ", paste(deparse(value), collapse = ""))
  if (value[1] < 1 || value[1] > value[2] || value[2] > ncomp)
    stop_input("`ncomp_average` must satisfy 1 <= a_min <= a_max <= ncomp ",
               "(", ncomp, "), not c(", value[1], ", ", value[2], ")")
  clamp_average(as.integer(value), clamped_ncomp)
}

# A model's averaging weights; models saved before the choice existed used
# the training-residual weights.
model_average_weights <- function(settings)
  if (is.null(settings$average_weights)) "training" else settings$average_weights

# The range as a model with at most `ncomp` components can average it.
clamp_average <- function(range, ncomp) {
  if (is.null(range)) return(NULL)
  upper <- min(range[2], ncomp)
  c(min(range[1], upper), upper)
}

average_label <- function(range)
  paste0("avg ", range[1], "-", range[2], " comps")

# The counts a model's cross-validated predictions are asked for: every
# count up to `ncomp`, or (NULL) the model's averaged prediction alone.
response_counts <- function(model, ncomp)
  if (is.null(model$settings$ncomp_average)) seq_len(ncomp)

# The count of a model's local diagnostics in cross-validation: `ncomp`, or
# (NULL) the averaging model's a_max.
local_count <- function(model, ncomp)
  if (is.null(model$settings$ncomp_average)) ncomp

# Averaging weights from the per-count statistics (arrays queries x
# responses x counts). Where some counts have a zero product (a perfect
# local fit, or no coefficients at all, as when a query's model has no
# component and every count is the same prediction), their weight is
# infinite: those counts share the weight equally and the others get none.
count_weights <- function(resid_size, coef_norm) {
  dims <- dim(resid_size)
  product <- matrix(resid_size * coef_norm, ncol = dims[3])
  weights <- 1 / product
  zero <- product == 0
  limit <- rowSums(zero) > 0
  limit[is.na(limit)] <- FALSE
  weights[limit, ] <- zero[limit, ] / rowSums(zero[limit, , drop = FALSE])
  weights <- weights / rowSums(weights)
  array(weights, dims)
}

# The averaged predictions of a chunk (queries x responses x 1) and the
# weights (queries x responses x counts), from the per-count statistics
# routine's results `stats` for the model's settings `s`.
average_counts <- function(stats, s) {
  resid_size <- stats$resid_size
  if (model_average_weights(s) == "query") {
    # One residual per query and count, the same for every response.
    dims <- dim(resid_size)
    resid_size <- array(
      stats$query_resid[, rep(seq_len(dims[3]), each = dims[2]), drop = FALSE],
      dims)
  }
  weights <- count_weights(resid_size, stats$coef_norm)
  dims <- dim(weights)
  pred <- rowSums(matrix(stats$pred * weights, ncol = dims[3]))
  list(pred = array(pred, c(dims[1:2], 1L)), weights = weights)
}

# The averaged predictions of the queries from the chunks' results:
# `pred` queries x responses x 1 (named "avg a-b comps") and
# `count_weights` queries x responses x counts (named "a comps").
averaged_arrays <- function(results, chunks, object, queries, ...) {
  range <- object$settings$ncomp_average
  m <- nrow(queries$x)
  q <- ncol(object$y)
  counts <- seq.int(range[1], range[2])
  pred <- array(NA_real_, c(m, q, 1L),
                dimnames = list(queries$names, colnames(object$y),
                                average_label(range)))
  weights <- array(NA_real_, c(m, q, length(counts)),
                   dimnames = list(queries$names, colnames(object$y),
                                   paste(counts, "comps")))
  for (i in seq_along(chunks)) {
    pred[chunks[[i]], , ] <- results[[i]]$pred
    weights[chunks[[i]], , ] <- results[[i]]$weights
  }
  list(pred = pred, count_weights = weights)
}
