#!/usr/bin/env bash
# Runs the examples of every help page against the package built from
# this checkout, as R CMD check does; exit status 1 when one fails or an
# exported function has no help page with examples.
#
#   bash tools/run-examples.sh
#
# Builds the dependencies and this checkout first (KORVANE_LIB=DIR runs
# the korvane installed in DIR instead).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/r-env.sh
run_r_script tools/run-examples.R "$@"
