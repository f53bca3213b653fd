#!/usr/bin/env bash
# Bit-for-bit identity of the registered routines between two versions:
# records 100 random cases of each routine (tools/identity/record.R: the
# adapters and the routines on 1 and 2 threads; plain, robust, sparse and
# modified-PLS fits) with this checkout and with an earlier version, and
# compares them case by case with identical() (tools/identity/compare.R).
# Exit status 1 when any case differs.
#
#   bash tools/identity.sh                # against the last commit (HEAD)
#   bash tools/identity.sh --base=REV     # against commit REV
#   bash tools/identity.sh --before=DIR   # against a korvane installed in DIR
#
# A commit is exported (git archive) and built into .identity/lib-COMMIT/,
# kept for the next run; the recordings go to .identity/. KORVANE_LIB=DIR
# compares the korvane installed in DIR in place of this checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/r-env.sh
read_options "base= before=" "$@"
korvane_use_built
work="$PWD/.identity"
mkdir -p "$work"
if [ -n "$opt_before" ]; then
  before_lib=$(cd "$opt_before" && pwd)
else
  commit=$(git rev-parse --verify "${opt_base:-HEAD}^{commit}")
  before_lib="$work/lib-$commit"
  if [ ! -d "$before_lib/korvane" ]; then
    echo "Building $commit into $before_lib"
    source_dir=$(mktemp -d)
    git archive --format=tar "$commit" | tar -x -C "$source_dir"
    mkdir -p "$before_lib"
    korvane_r_libs
    R CMD INSTALL --no-test-load --library="$before_lib" "$source_dir" \
      > "$work/install-$commit.log" 2>&1 || {
        cat "$work/install-$commit.log" >&2
        rm -rf "$source_dir" "$before_lib"
        exit 1
      }
    rm -rf "$source_dir"
  fi
fi
korvane_r_libs "$KORVANE_LIB" "$PWD/.lib"
Rscript --vanilla tools/identity/record.R "$before_lib" "$work/before.rds"
Rscript --vanilla tools/identity/record.R "$KORVANE_LIB" "$work/after.rds"
Rscript --vanilla tools/identity/compare.R "$work/before.rds" "$work/after.rds"
