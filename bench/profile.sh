#!/usr/bin/env bash
# Where predict()'s time goes (bench/profile.R): korvane() and its global
# PCA, predict() split into the native routine, the distances and R's own
# overhead, and the distance floor of a dgemm of the same shape, for the raw
# and the default PCA space, each in its own process on one thread, on the
# default and the reference BLAS. Writes bench/out/profile.md. Not part of
# the test run.
#
#   bash bench/profile.sh                 # n = 2,000, 20,000 and 100,000
#   bash bench/profile.sh --quick         # n = 2,000 and 20,000
#   bash bench/profile.sh --blas=default  # one BLAS only (or =reference)
#
# The libraries are bench/scale.sh's (made here when missing). KORVANE_LIB=DIR
# profiles a korvane installed in DIR instead of building this checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/r-env.sh
read_options "quick blas=" "$@"
sizes="2000 20000 100000"
if $opt_quick; then sizes="2000 20000"; fi
blases=${opt_blas:-"default reference"}
korvane_use_built
korvane_r_libs "$KORVANE_LIB"
data_dir=bench/out/scale
out=bench/out/profile
mkdir -p "$data_dir" "$out"
rm -f "$out"/prof-*.rds
for n in $sizes; do
  data="$data_dir/data-$n.rds"
  [ -f "$data" ] || OPENBLAS_NUM_THREADS=1 Rscript --vanilla bench/scale.R data "$n" "$data"
  for blas in $blases; do
    for distance in raw pca; do
      (
        if [ "$blas" = reference ]; then use_reference_blas; fi
        OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 Rscript --vanilla \
          bench/profile.R run "$data" "$distance" "$out/prof-$n-$blas-$distance.rds"
      )
    done
  done
done
Rscript --vanilla bench/profile.R report "$out" bench/out/profile.md
