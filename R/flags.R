# The calibrated outlier flags of local results: each reliability
# statistic over the limit that the model's calibration placed for it (see
# korvane_calibrate()).

# Calibrated ratios and flags for the reliability statistics of a local
# prediction: the statistic over its calibrated limit, or, where the
# query's native limit is undefined (or the calibration found most held-out
# rows without one), over the calibrated threshold on the statistic itself
# (`*_fallback` TRUE). NA where the statistic itself is undefined (a model
# without a component), and everywhere for a count or probability other
# than the calibrated ones.
calibrated_flags <- function(object, reliability, ncomp, conf_level) {
  cal <- object$calibration
  m <- nrow(reliability)
  usable <- flags_calibrated_for(object, ncomp, conf_level)
  decide <- function(value, limit, flag) {
    if (!usable) return(list(ratio = rep(NA_real_, m),
                             fallback = rep(NA, m)))
    ratio <- flag_ratio(value, limit, flag)
    list(ratio = as.vector(ratio), fallback = attr(ratio, "fallback"))
  }
  t2 <- decide(reliability$T2, reliability$T2_limit, cal$flags$T2)
  spe <- decide(reliability$SPE, reliability$SPE_limit, cal$flags$SPE)
  data.frame(T2_ratio = t2$ratio, SPE_ratio = spe$ratio,
             T2_beyond = t2$ratio > 1, SPE_beyond = spe$ratio > 1,
             T2_fallback = t2$fallback, SPE_fallback = spe$fallback)
}

flags_calibrated_for <- function(object, ncomp, conf_level) {
  cal <- object$calibration
  !is.null(cal) && ncomp == cal$ncomp &&
    isTRUE(all.equal(conf_level, cal$conf_level))
}

# A statistic over its calibrated limit: over the factor times the native
# limit (ratio calibration), or, where that is undefined (or the
# calibration is on values), over the calibrated threshold on the
# statistic itself (attribute "fallback" TRUE there). NA where neither
# decides.
flag_ratio <- function(value, limit, flag) {
  ratio <- if (flag$method == "ratio") value / (flag$factor * limit)
           else rep(NA_real_, length(value))
  # Calibrations stored before the fallback threshold existed have none.
  threshold <- if (is.null(flag$threshold)) NA_real_ else flag$threshold
  fallback <- !is.finite(ratio) & is.finite(value)
  ratio[fallback] <- value[fallback] / threshold
  ratio[!is.finite(ratio)] <- NA_real_
  structure(ratio, fallback = fallback & !is.na(ratio))
}
