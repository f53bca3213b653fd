#!/usr/bin/env bash
# Accuracy benchmark: held-out RMSEP, R-squared and time of korvane's
# default tuned pipeline against global PLS, resemble's mbl and rchemo's
# lwplsr on gasoline, yarn, NIRsoil and simulated spectra. Writes
# bench/out/accuracy.md. Not part of the test run.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${KORVANE_LIB:-}" ]; then
  bash tools/install-deps.sh
  bash tools/install-package.sh
  export KORVANE_LIB="$PWD/.lib"
fi
bash bench/install-alternatives.sh
export R_LIBS="$KORVANE_LIB:$PWD/bench/.lib${R_LIBS:+:$R_LIBS}"
OPENBLAS_NUM_THREADS=1 Rscript --vanilla bench/accuracy.R
