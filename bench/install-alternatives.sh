#!/usr/bin/env bash
# The benchmark's alternatives are CRAN packages that korvane does not
# depend on: they go into the benchmark's own library bench/.lib, never into
# the package's dependencies. If they cannot be installed the benchmark
# says so and runs without them.
set -uo pipefail
cd "$(dirname "$0")/.."
mkdir -p bench/.lib
Rscript --vanilla -e '
  .libPaths(c("bench/.lib", .libPaths()))
  want <- c("rchemo", "resemble", "prospectr")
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
