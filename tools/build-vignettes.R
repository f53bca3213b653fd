# Knits the vignettes with the korvane just installed into .lib/ and puts
# what R CMD build would ship (the HTML, the R code and the source) into
# inst/doc/, so that installing from this checkout again makes them
# available to vignette(). Run by tools/install-package.sh; needs knitr,
# rmarkdown and pandoc.
sources <- list.files("vignettes", pattern = "\\.Rmd$", full.names = TRUE)
dir.create("inst/doc", recursive = TRUE, showWarnings = FALSE)
outputs <- tools::buildVignettes(dir = ".", tangle = TRUE, quiet = TRUE)
built <- file.path("vignettes", basename(outputs$outputs))
code <- sub("\\.Rmd$", ".R", sources)
file.copy(c(built, code[file.exists(code)], sources), "inst/doc",
          overwrite = TRUE)
unlink(c(built, code, "vignettes/figure"), recursive = TRUE)
cat(sprintf("Vignette built: inst/doc/%s\n", basename(built)), sep = "")
