#!/usr/bin/env bash
# Builds and installs korvane from this checkout into the private library .lib/.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p .lib
. tools/r-env.sh
korvane_r_libs
# Objects newer than this script's last build were made by another build
# (a sanitizer build, a development loader) with other flags; R's own clean
# step does not reach the sub-folders, so remove them here.
stamp=.lib/korvane-objects.stamp
if [ -f "$stamp" ] && [ -n "$(find src -name '*.o' -newer "$stamp" -print -quit)" ]; then
  rm -f src/*/*.o src/*.so
fi
R CMD INSTALL --no-test-load --library=.lib . > .lib/install.log 2>&1 || {
  cat .lib/install.log >&2
  exit 1
}
touch "$stamp"
