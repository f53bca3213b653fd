#!/usr/bin/env bash
# Installs the R packages that building, testing and the demo need.
# Debian: prebuilt r-cran-* packages through apt-get (matched to the
# installed R). Anywhere else, or for a package apt cannot provide: CRAN,
# into the project's private library .lib/.
#
# Usage: bash tools/install-deps.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/r-env.sh
read_options "" "$@"

packages=(Rcpp RcppArmadillo testthat pls callr withr)
# Optional: progress bars, parallel chunks (future.batchtools: the batch
# scheduler back-end, run by the tests through its local one), the core
# count, documentation and the vignette (knitr, rmarkdown and pandoc build
# it; it preprocesses spectra with prospectr). The package and its tests
# run without them (the tests that need one skip).
optional=(cli progressr future future.apply future.batchtools parallelly roxygen2 knitr rmarkdown prospectr)
mkdir -p .lib
korvane_r_libs

missing_packages() {
  Rscript --vanilla -e '
    p <- commandArgs(TRUE)
    ok <- vapply(p, requireNamespace, logical(1), quietly = TRUE)
    cat(p[!ok])' "$@"
}

# OpenBLAS is the recommended BLAS: the routines' matrix products run
# several times faster than on the reference BLAS (bench/README.md, "OpenBLAS
# against the reference BLAS").
# Installing Debian's package is enough: update-alternatives selects it for R.
# Only as root: the system's BLAS changes for every R on the machine.
install_openblas() {
  if ! [ -f /etc/debian_version ] || [ "$(id -u)" != 0 ]; then
    echo "Not on Debian as root: leaving the BLAS as it is (OpenBLAS is recommended, see DEVELOPMENT.md)"
    return 0
  fi
  dpkg -s libopenblas0-pthread >/dev/null 2>&1 && return 0
  echo "Installing OpenBLAS from Debian: libopenblas0-pthread"
  debian_install libopenblas0-pthread ||
    echo "Could not install OpenBLAS; R keeps its current BLAS"
}
install_openblas

# pandoc turns the vignette's R Markdown into HTML; rmarkdown needs it.
install_pandoc() {
  command -v pandoc >/dev/null 2>&1 && return 0
  if ! [ -f /etc/debian_version ] || [ "$(id -u)" != 0 ]; then
    echo "pandoc is missing: the vignette cannot be built here (the tests do not need it)"
    return 0
  fi
  echo "Installing pandoc from Debian"
  debian_install pandoc ||
    echo "Could not install pandoc; the vignette cannot be built here"
}
install_pandoc

missing=$(missing_packages "${packages[@]}" "${optional[@]}")
[ -z "$missing" ] && exit 0

if [ -f /etc/debian_version ] && command -v apt-get >/dev/null 2>&1; then
  sudo=""
  if [ "$(id -u)" != 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      sudo="sudo -n"
    fi
  fi
  if [ "$(id -u)" = 0 ] || [ -n "$sudo" ]; then
    debs=()
    for p in $missing; do debs+=("r-cran-$(echo "$p" | tr '[:upper:]' '[:lower:]')"); done
    echo "Installing from Debian: ${debs[*]}"
    $sudo apt-get update -qq
    if ! DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${debs[@]}"; then
      # One unknown package fails the whole batch: take the others one by one.
      for deb in "${debs[@]}"; do
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$deb" \
          || echo "apt-get could not install $deb; trying CRAN for it"
      done
    fi
    missing=$(missing_packages $missing)
  fi
fi

if [ -n "$missing" ]; then
  echo "Installing from CRAN into .lib: $missing"
  Rscript --vanilla -e '
    p <- commandArgs(TRUE)
    if (identical(getOption("repos")[["CRAN"]], "@CRAN@"))
      chooseCRANmirror(graphics = FALSE, ind = 1)
    install.packages(p, lib = ".lib")' $missing || true
  missing=$(missing_packages $missing)
fi
if [ -n "$missing" ]; then
  required_missing=$(missing_packages "${packages[@]}")
  if [ -n "$required_missing" ]; then
    echo "Could not install: $required_missing" >&2
    exit 1
  fi
  echo "Could not install the optional packages: $missing (going on without them)"
fi
