#!/usr/bin/env bash
# Interrupt latency and memory over repeated interrupted calls of the
# routines (tools/interrupt/latency.R; --calls=, --routines=, --threads=).
#
#   bash tools/interrupt.sh --calls=50
#   bash tools/interrupt.sh --threads=2
#
# Builds the dependencies and this checkout first (KORVANE_LIB=DIR runs
# the korvane installed in DIR instead).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/r-env.sh
run_r_script tools/interrupt/latency.R "$@"
