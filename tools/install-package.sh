#!/usr/bin/env bash
# Builds and installs korvane from this checkout into the private library .lib/.
#
# Usage: bash tools/install-package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/r-env.sh
read_options "" "$@"
mkdir -p .lib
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

# The vignettes, built with the package just installed and installed with
# it, so that vignette("getting-started", package = "korvane") finds them.
# They are built again only when the package's sources or the vignettes
# changed since the last build; without knitr, rmarkdown or pandoc the
# package stays installed without them.
vignettes_stale() {
  local built=inst/doc/getting-started.html
  [ ! -f "$built" ] ||
    [ -n "$(find R src vignettes DESCRIPTION -newer "$built" -type f \
              ! -name '*.o' ! -name '*.so' -print -quit)" ]
}
vignette_tools() {
  command -v pandoc >/dev/null 2>&1 &&
    Rscript --vanilla -e 'quit(status = !all(vapply(c("knitr", "rmarkdown"),
      requireNamespace, logical(1), quietly = TRUE)))'
}
if vignettes_stale; then
  if vignette_tools; then
    Rscript --vanilla tools/build-vignettes.R > .lib/vignettes.log 2>&1 || {
      cat .lib/vignettes.log >&2
      exit 1
    }
    R CMD INSTALL --no-test-load --library=.lib . > .lib/install.log 2>&1 || {
      cat .lib/install.log >&2
      exit 1
    }
  else
    echo "knitr, rmarkdown or pandoc is missing: korvane is installed without its vignette"
  fi
fi
