# Public data sets shared by the benchmarks (run from the package root).

# prospectr's NIRsoil with its cation exchange capacity: the rows with a
# CEC value, spectra detrended and turned into a Savitzky-Golay first
# derivative (window 7) as prospectr's documentation does, and its own
# train/test split.
nirsoil_cec <- function() {
  data(NIRsoil, package = "prospectr", envir = environment())
  keep <- !is.na(NIRsoil$CEC)
  spectra <- unclass(NIRsoil$spc)[keep, ]
  wavelengths <- as.numeric(colnames(spectra))
  list(x = prospectr::savitzkyGolay(prospectr::detrend(spectra, wavelengths),
                                    m = 1, p = 2, w = 7),
       y = NIRsoil$CEC[keep], train = NIRsoil$train[keep] == 1)
}
