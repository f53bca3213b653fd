#!/usr/bin/env bash
# Everything the test suite needs, from a fresh machine: dependencies, the
# package built from this checkout, then the whole testthat suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/install-package.sh
export R_LIBS="$PWD/.lib${R_LIBS:+:$R_LIBS}"
Rscript --vanilla tools/run-tests.R
