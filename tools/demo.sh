#!/usr/bin/env bash
# Sets everything up from a fresh machine and runs the demo prediction.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/install-package.sh
. tools/r-env.sh
korvane_r_libs
Rscript --vanilla tools/demo.R
