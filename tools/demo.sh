#!/usr/bin/env bash
# Sets everything up from a fresh machine and runs the demo prediction.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/install-package.sh
export R_LIBS="$PWD/.lib${R_LIBS:+:$R_LIBS}"
Rscript --vanilla tools/demo.R
