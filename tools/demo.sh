#!/usr/bin/env bash
# Sets everything up from a fresh machine and runs the demo prediction.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/r-env.sh
run_r_script tools/demo.R "$@"
