#!/usr/bin/env bash
# The benchmark's alternatives are CRAN packages that korvane does not
# depend on: they go into the benchmark's own library bench/.lib, never into
# the package's dependencies. If they cannot be installed the benchmark
# says so and runs without them.
#
# modeldata only carries a data set for the accuracy benchmark (the meats
# spectra): on Debian it comes from apt-get (r-cran-modeldata), anywhere
# else, or if apt cannot provide it, from CRAN into bench/.lib like the
# alternatives.
set -uo pipefail
cd "$(dirname "$0")/.."
mkdir -p bench/.lib

have_package() {
  Rscript --vanilla -e '.libPaths(c("bench/.lib", .libPaths()))
    q(status = !requireNamespace(commandArgs(TRUE)[1], quietly = TRUE))' "$1" \
    >/dev/null 2>&1
}

. tools/r-env.sh
if ! have_package modeldata && [ -f /etc/debian_version ]; then
  echo "Installing from Debian for the accuracy benchmark: r-cran-modeldata"
  debian_install r-cran-modeldata ||
    echo "apt-get could not install r-cran-modeldata; trying CRAN for it"
fi

Rscript --vanilla -e '
  .libPaths(c("bench/.lib", .libPaths()))
  want <- c("rchemo", "resemble", "prospectr", "modeldata")
  missing <- want[!vapply(want, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing)) {
    if (identical(getOption("repos")[["CRAN"]], "@CRAN@"))
      chooseCRANmirror(graphics = FALSE, ind = 1)
    message("Installing the alternatives into bench/.lib: ",
            paste(missing, collapse = " "))
    try(install.packages(missing, lib = "bench/.lib", quiet = TRUE))
    still <- missing[!vapply(missing, requireNamespace, logical(1),
                             quietly = TRUE)]
    if (length(still))
      message("Could not install ", paste(still, collapse = " "),
              "; the benchmark runs without them")
  }' || echo "Could not install the alternatives; the benchmark runs without them"
exit 0
