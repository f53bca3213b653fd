\name{simulate_spectra}
\alias{simulate_spectra}
\title{Simulate NIR-like spectra with known responses}
\usage{
simulate_spectra(n = 200, p = 100, q = 1, n_bands = 4, noise = 0.002,
  seed = 1)
}
\arguments{
\item{n}{Number of samples (rows).}
\item{p}{Number of wavelengths (columns of the spectra).}
\item{q}{Number of responses.}
\item{n_bands}{Number of absorption bands.}
\item{noise}{Standard deviation of the spectral noise.}
\item{seed}{Seed for the random numbers, or \code{NULL} to use the current
  random state.}
}
\value{
A list with \code{x} (n x p spectra) and \code{y} (n x q responses), both
numeric matrices.
}
\description{
Makes a seeded synthetic data set of smooth spectra built from a few
Gaussian absorption bands plus noise, with responses that are linear in the
band intensities plus noise. Such data are what the local PLS routines are
made for, and the examples, tests and benchmarks use them.
}
\examples{
d <- simulate_spectra(n = 100, p = 50)
dim(d$x)
matplot(t(d$x[1:5, ]), type = "l", lty = 1, ylab = "absorbance")
}
