#!/usr/bin/env bash
# Builds and installs korvane from this checkout into the private library .lib/.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p .lib
export R_LIBS="$PWD/.lib${R_LIBS:+:$R_LIBS}"
R CMD INSTALL --no-test-load --library=.lib . > .lib/install.log 2>&1 || {
  cat .lib/install.log >&2
  exit 1
}
