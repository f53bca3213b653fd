#' Simulate NIR-like spectra with known responses
#'
#' Makes a seeded synthetic data set of smooth spectra built from a few
#' Gaussian absorption bands on a baseline offset, plus noise,
#' and responses that depend on the band intensities with a quadratic term,
#' so that the relation between spectra and responses bends across the data
#' set and local models fit it better than one global linear model. The
#' examples, tests, benchmarks and the vignette use such data.
#'
#' Every sample has its own intensity \eqn{c_{ib}} of each band \eqn{b},
#' drawn uniformly from \[0.2, 1\]; its spectrum is
#' \eqn{x_i = \sum_b c_{ib} g_b + e_i + \epsilon_i}, with \eqn{g_b} the band
#' shapes (Gaussians whose centres lie in the middle 80% of the range and
#' whose widths are 3% to 12% of it), \eqn{e_i} a constant offset (sd 0.05)
#' and \eqn{\epsilon_i} white noise (sd `noise`). Response \eqn{j} is
#' \deqn{y_{ij} = \sum_b c_{ib} \beta_{bj} + 0.5 c_{i1}^2 + \delta_{ij},}
#' linear in the intensities plus a quadratic term in the intensity of the
#' first band (the one at the shortest wavelength), with standard normal
#' coefficients \eqn{\beta} and noise
#' \eqn{\delta} of sd 0.01.
#'
#' @param n Number of samples (rows), a whole number (0 gives empty
#'   matrices).
#' @param p Number of wavelengths (columns of the spectra), at least 1.
#' @param q Number of responses, at least 1.
#' @param n_bands Number of absorption bands, at least 1.
#' @param noise Standard deviation of the spectral noise (0 or more).
#' @param seed Seed for the random numbers (a number in the integer range),
#'   or `NULL` to use the current random state. The caller's random state
#'   is left as it was.
#' @return A list with `x` (n x p spectra) and `y` (n x q responses), both
#'   numeric matrices without dimnames.
#' @seealso The vignette, `vignette("getting-started", package = "korvane")`,
#'   which also uses the NIR data sets of the \pkg{pls} package.
#' @examples
#' d <- simulate_spectra(n = 100, p = 50, seed = 1)
#' dim(d$x)
#' matplot(t(d$x[1:10, ]), type = "l", lty = 1, xlab = "Wavelength index",
#'         ylab = "Absorbance")
#' summary(d$y[, 1])
#' @export
simulate_spectra <- function(n = 200, p = 100, q = 1, n_bands = 4,
                             noise = 0.002, seed = 1) {
  n <- check_count(n, "n", minimum = 0)
  p <- check_count(p, "p")
  q <- check_count(q, "q")
  n_bands <- check_count(n_bands, "n_bands")
  check_scalar(noise, "noise")
  if (!(noise >= 0) || !is.finite(noise))
    stop_input("`noise` must be a standard deviation of 0 or more, not ",
               format(noise))
  check_seed(seed)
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
