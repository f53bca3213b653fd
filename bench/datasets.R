# Public data sets shared by the benchmarks (run from the package root).

# prospectr's NIRsoil with its cation exchange capacity: the rows with a
# CEC value, spectra detrended and turned into a Savitzky-Golay first
# derivative (window 7) as prospectr's documentation does, and its own
# train/test split.
nirsoil_cec <- function() nirsoil_response("CEC")

# The same for any of NIRsoil's responses ("CEC", "Nt", "Ciso").
nirsoil_response <- function(response) {
  data(NIRsoil, package = "prospectr", envir = environment())
  keep <- !is.na(NIRsoil[[response]])
  spectra <- unclass(NIRsoil$spc)[keep, ]
  wavelengths <- as.numeric(colnames(spectra))
  list(x = prospectr::savitzkyGolay(prospectr::detrend(spectra, wavelengths),
                                    m = 1, p = 2, w = 7),
       y = NIRsoil[[response]][keep], train = NIRsoil$train[keep] == 1)
}
