#!/usr/bin/env bash
# Fuzzer of the registered routines' and helpers' .Call boundary
# (--target=native, the default) or of the user-facing R functions
# (--target=api); see
# tools/fuzz/run.R for its options (--cases=, --seed=, --batch=,
# --timeout=, --memory=, --only=, --out=). Needs prlimit (util-linux).
#
#   bash tools/fuzz.sh --cases=5000 --seed=1
#   bash tools/fuzz.sh --target=api --cases=3000 --seed=1
#
# Builds the dependencies and this checkout first (KORVANE_LIB=DIR runs
# the korvane installed in DIR instead).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/r-env.sh
run_r_script tools/fuzz/run.R "$@"
