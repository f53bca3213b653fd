#!/usr/bin/env bash
# Library-scale benchmark: korvane (1 and 2 threads), resemble::mbl and
# rchemo::lwplsr from the model to the predictions of 200 queries against
# libraries of 2,000 to 100,000 simulated spectra (p = 700, k = 200, 15
# components), each in its own process, with its peak memory. Writes
# bench/out/scale.md. Not part of the test run.
#
#   bash bench/scale.sh                # n = 2,000, 20,000, 50,000, 100,000
#   bash bench/scale.sh --quick        # n = 2,000 and 20,000
#   bash bench/scale.sh --before=DIR   # also korvane installed in DIR, as "before"
#
# KORVANE_LIB=DIR runs an already installed korvane from DIR instead of
# building this checkout.
set -euo pipefail
cd "$(dirname "$0")/.."

sizes="2000 20000 50000 100000"
before=""
for arg in "$@"; do
  case "$arg" in
    --quick) sizes="2000 20000" ;;
    --before=*) before=$(cd "${arg#--before=}" && pwd) ;;
    *) echo "unknown argument: $arg" >&2; exit 2 ;;
  esac
done

. tools/r-env.sh
korvane_use_built
bash bench/install-alternatives.sh
korvane_r_libs "$KORVANE_LIB" "$PWD/bench/.lib"

out=bench/out/scale
mkdir -p "$out"
rm -f "$out"/run-*.rds

echo "load before the run: $(uptime)"
for n in $sizes; do
  data="$out/data-$n.rds"
  [ -f "$data" ] || OPENBLAS_NUM_THREADS=1 Rscript --vanilla bench/scale.R data "$n" "$data"
  for run in "korvane 1" "korvane 2" "mbl 1" "lwplsr 1"; do
    set -- $run
    # The BLAS stays on one thread: korvane's threads are its own query
    # threads (it pins the BLAS to one while it predicts); the
    # alternatives run single-threaded.
    OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 Rscript --vanilla bench/scale.R \
      run "$data" "$1" "$2" "$out/run-$n-$1-$2.rds"
    if [ -n "$before" ] && [ "$1" = korvane ]; then
      KORVANE_LIB="$before" OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 \
        Rscript --vanilla bench/scale.R run "$data" korvane "$2" \
        "$out/run-$n-before-$2.rds" "korvane before"
    fi
  done
done
echo "load after the run: $(uptime)"
Rscript --vanilla bench/scale.R report "$out" bench/out/scale.md
