#!/usr/bin/env bash
# Coverage benchmark of prediction intervals and outlier flags (a few
# minutes on 2 cores). Not part of the test run.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${KORVANE_LIB:-}" ]; then
  bash tools/install-deps.sh
  bash tools/install-package.sh
  export KORVANE_LIB="$PWD/.lib"
fi
bash bench/install-alternatives.sh
export R_LIBS="$KORVANE_LIB:$PWD/bench/.lib${R_LIBS:+:$R_LIBS}"
OPENBLAS_NUM_THREADS=1 Rscript --vanilla bench/coverage.R
