#!/usr/bin/env bash
# Runs one R benchmark script (bench/NAME.R) with the package built from this
# checkout (or the one installed in KORVANE_LIB) and the alternatives of
# bench/.lib, BLAS on one thread. Used by the benchmark entry scripts:
#   bash bench/run-script.sh bench/NAME.R [arguments for the script]
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/r-env.sh
korvane_ready "$@"
bash bench/install-alternatives.sh
korvane_r_libs "$PWD/bench/.lib"
OPENBLAS_NUM_THREADS=1 Rscript --vanilla "$@"
