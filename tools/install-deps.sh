#!/usr/bin/env bash
# Installs the R packages that building, testing and the demo need.
# Debian: prebuilt r-cran-* packages through apt-get (matched to the
# installed R). Anywhere else, or for a package apt cannot provide: CRAN,
# into the project's private library .lib/.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(Rcpp RcppArmadillo testthat pls callr withr)
mkdir -p .lib
export R_LIBS="$PWD/.lib${R_LIBS:+:$R_LIBS}"

missing_packages() {
  Rscript --vanilla -e '
    p <- commandArgs(TRUE)
    ok <- vapply(p, requireNamespace, logical(1), quietly = TRUE)
    cat(p[!ok])' "$@"
}

missing=$(missing_packages "${packages[@]}")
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
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${debs[@]}" \
      || echo "apt-get could not install every package; falling back to CRAN for the rest"
    missing=$(missing_packages $missing)
  fi
fi

if [ -n "$missing" ]; then
  echo "Installing from CRAN into .lib: $missing"
  Rscript --vanilla -e '
    p <- commandArgs(TRUE)
    if (identical(getOption("repos")[["CRAN"]], "@CRAN@"))
      chooseCRANmirror(graphics = FALSE, ind = 1)
    install.packages(p, lib = ".lib")' $missing
  missing=$(missing_packages $missing)
  if [ -n "$missing" ]; then
    echo "Could not install: $missing" >&2
    exit 1
  fi
fi
