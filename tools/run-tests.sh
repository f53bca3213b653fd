#!/usr/bin/env bash
# Everything the test suite needs, from a fresh machine: dependencies, the
# package built from this checkout, then the whole testthat suite.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/r-env.sh
read_options "" "$@"
bash tools/install-deps.sh
bash tools/install-package.sh
korvane_r_libs
Rscript --vanilla tools/run-tests.R
