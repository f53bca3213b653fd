#!/usr/bin/env bash
# Runs one R benchmark script (bench/NAME.R) with the package built from this
# checkout (or the one installed in KORVANE_LIB) and the alternatives of
# bench/.lib, BLAS on one thread. Used by the benchmark entry scripts.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${KORVANE_LIB:-}" ]; then
  bash tools/install-deps.sh
  bash tools/install-package.sh
  export KORVANE_LIB="$PWD/.lib"
fi
bash bench/install-alternatives.sh
export R_LIBS="$KORVANE_LIB:$PWD/bench/.lib${R_LIBS:+:$R_LIBS}"
OPENBLAS_NUM_THREADS=1 Rscript --vanilla "$1"
