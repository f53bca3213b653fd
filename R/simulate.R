#' Simulate NIR-like spectra with known responses
#'
#' Makes a seeded synthetic data set of smooth spectra built from a few
#' Gaussian absorption bands plus noise, with responses that are linear in
#' the band intensities plus noise. Such data are what the local PLS
#' routines are made for, and the examples, tests and benchmarks use them.
#'
#' @param n Number of samples (rows).
#' @param p Number of wavelengths (columns of the spectra).
#' @param q Number of responses.
#' @param n_bands Number of absorption bands.
#' @param noise Standard deviation of the spectral noise.
#' @param seed Seed for the random numbers, or \code{NULL} to use the
#'   current random state.
#' @return A list with \code{x} (n x p spectra) and \code{y} (n x q
#'   responses), both numeric matrices.
#' @export
simulate_spectra <- function(n = 200, p = 100, q = 1, n_bands = 4,
                             noise = 0.002, seed = 1) {
  stopifnot(n >= 0, p >= 1, q >= 1, n_bands >= 1)
  with_seed(seed, spectra_with_bands(n, p, q, n_bands, noise))
}

spectra_with_bands <- function(n, p, q, n_bands, noise) {
  grid <- seq(0, 1, length.out = p)
  centres <- sort(stats::runif(n_bands, 0.1, 0.9))
  widths <- stats::runif(n_bands, 0.03, 0.12)
  bands <- vapply(seq_len(n_bands),
                  function(b) exp(-0.5 * ((grid - centres[b]) / widths[b])^2),
                  numeric(p))
  bands <- matrix(bands, nrow = p)
  # Band intensities vary from sample to sample, with a non-linear twist so
  # that local models beat one global model.
  intensity <- matrix(stats::runif(n * n_bands, 0.2, 1), n, n_bands)
  baseline <- stats::rnorm(n, sd = 0.05)
  x <- intensity %*% t(bands) + baseline +
    matrix(stats::rnorm(n * p, sd = noise), n, p)
  beta <- matrix(stats::rnorm(n_bands * q), n_bands, q)
  y <- intensity %*% beta + 0.5 * intensity[, 1, drop = FALSE]^2 %*%
    matrix(1, 1, q) + matrix(stats::rnorm(n * q, sd = 0.01), n, q)
  list(x = x, y = y)
}
