#!/usr/bin/env bash
# Peak memory of each registered routine on a large problem
# (tools/memory/peak.R; --n=, --p=, --m=, --r=, --neighbors=, --comp=,
# --threads=). Linux only: it reads /proc.
#
#   bash tools/memory.sh
#   bash tools/memory.sh --threads=2
#
# Builds the dependencies and this checkout first (KORVANE_LIB=DIR runs
# the korvane installed in DIR instead).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/r-env.sh
run_r_script tools/memory/peak.R "$@"
