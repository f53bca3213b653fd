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

# The real sets of the accuracy benchmark, each a list of its name, all
# rows (x, y), the documented training rows where the set has them (with
# how the documentation gives them) and a note; the sets whose package is
# not installed are left out, with a message.
real_sets <- function() {
  have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
  sets <- list()
  add <- function(name, x, y, documented = NULL, documented_text = "",
                  note = "")
    sets[[name]] <<- list(name = name, x = x, y = y, documented = documented,
                          documented_text = documented_text, note = note)
  if (have("pls")) {
    data(gasoline, package = "pls", envir = environment())
    add("gasoline", gasoline$NIR, gasoline$octane,
        documented = seq_len(nrow(gasoline)) <= 50,
        documented_text = "rows 1:50 / 51:60", note = "octane")
    data(yarn, package = "pls", envir = environment())
    add("yarn", yarn$NIR, yarn$density, documented = yarn$train,
        documented_text = "its train column", note = "density")
  } else message("pls is not installed: gasoline and yarn skipped")
  if (have("prospectr")) {
    for (response in c("CEC", "Nt", "Ciso")) {
      soil <- nirsoil_response(response)
      add(paste0("NIRsoil_", response), soil$x, soil$y,
          documented = soil$train, documented_text = "its train column",
          note = "detrend + SG(1, 2, 7)")
    }
  } else message("prospectr is not installed: NIRsoil skipped")
  if (have("rchemo")) {
    data(cassav, package = "rchemo", envir = environment())
    add("cassav", rbind(cassav$Xtrain, cassav$Xtest),
        c(cassav$ytrain, cassav$ytest),
        documented = rep(c(TRUE, FALSE), c(nrow(cassav$Xtrain),
                                           nrow(cassav$Xtest))),
        documented_text = "its own training and test sets")
  } else message("rchemo is not installed: cassav skipped")
  if (have("modeldata")) {
    data(meats, package = "modeldata", envir = environment())
    spectra <- as.matrix(meats[, sprintf("x_%03d", 1:100)])
    for (response in c("water", "fat", "protein"))
      add(paste0("meats_", response), spectra, meats[[response]],
          note = "Tecator absorbances, 100 channels")
  } else message("modeldata is not installed: meats skipped")
  sets
}
