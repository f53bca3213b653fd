# The heteroscedastic simulation of the interval benchmarks (bench/coverage.R,
# bench/interval-cost.R): six absorption bands over 200 wavelengths, the
# response linear in the band intensities plus a bend, its noise 8x larger
# where band 1's intensity is above its median.

# The heteroscedastic data: bands and coefficients fixed by `seed`, samples
# drawn with `sample_seed`; band intensities uniform on `range`.
hetero_design <- function(seed, p = 200, n_bands = 6) {
  set.seed(seed)
  grid <- seq(0, 1, length.out = p)
  centres <- sort(runif(n_bands, 0.1, 0.9))
  widths <- runif(n_bands, 0.03, 0.12)
  bands <- vapply(seq_len(n_bands), function(b)
    exp(-0.5 * ((grid - centres[b]) / widths[b])^2), numeric(p))
  list(bands = bands, beta = rnorm(n_bands), n_bands = n_bands, p = p)
}

hetero_sample <- function(design, n, sample_seed, range = c(0.2, 1),
                          quiet = 0.02, factor = 8) {
  set.seed(sample_seed)
  intensity <- matrix(runif(n * design$n_bands, range[1], range[2]), n)
  x <- intensity %*% t(design$bands) + rnorm(n, sd = 0.05) +
    matrix(rnorm(n * design$p, sd = 0.002), n, design$p)
  noisy <- intensity[, 1] > 0.6
  noise <- rnorm(n, sd = ifelse(noisy, factor * quiet, quiet))
  y <- drop(intensity %*% design$beta) + 0.5 * intensity[, 1]^2 + noise
  list(x = x, y = y, noisy = noisy, noise = noise)
}

# The coverage of the held-out rows of one half (`half` TRUE for the noisy
# one) by an interval that knows the half and is exact but for the noise:
# the conformal quantile of the training rows' absolute noise in that half,
# as a calibration that knew each row's half would place it. What it
# misses of `level` is what the two draws of noise alone make a
# calibration miss.
oracle_coverage <- function(train, test, half, level) {
  noise <- abs(train$noise[train$noisy == half])
  rank <- ceiling(level * (length(noise) + 1))
  limit <- sort(noise)[min(rank, length(noise))]
  mean(abs(test$noise[test$noisy == half]) <= limit)
}
