#!/usr/bin/env bash
# Speed benchmark: the three routines on two standard workloads, against the
# machine's matrix-multiply rate and the alternatives a user would otherwise
# pick, with OpenBLAS (one thread, all cores) and the reference BLAS, then
# time and memory scaling in n and m. Not part of the test run.
#
#   bash bench/run.sh            # about 15 minutes on 2 cores
#   bash bench/run.sh --full     # adds n = 100,000 to the scaling section
#
# KORVANE_LIB=DIR runs an already installed korvane from DIR instead of
# building this checkout (to compare two versions on the same machine).
set -euo pipefail
cd "$(dirname "$0")/.."

. tools/r-env.sh
read_options "full" "$@"
korvane_use_built
bash bench/install-alternatives.sh

out=bench/out
mkdir -p "$out"
rm -f "$out"/*.rds "$out"/*.txt
korvane_r_libs "$KORVANE_LIB"

cores=$(nproc)

run_config() {  # label, threads, "reference" for the reference BLAS (or empty)
  local label=$1 threads=$2 blas=$3
  echo "== $label"
  (
    if [ "$blas" = reference ]; then use_reference_blas; fi
    env OPENBLAS_NUM_THREADS="$threads" OMP_NUM_THREADS="$threads" \
      Rscript --vanilla bench/bench.R workloads "$out/workloads-$label.rds" "$label"
  )
}

echo "load before the run: $(uptime)"
run_config "openblas-1" 1 ""
run_config "openblas-$cores" "$cores" ""
if reference_blas_installed; then
  run_config "reference-1" 1 reference
else
  echo "reference BLAS not installed (Debian: libblas3 liblapack3); skipped"
fi

sizes_n="2000 20000"
$opt_full && sizes_n="$sizes_n 100000"
echo "== scaling (OpenBLAS, one thread)"
timer=""
[ -x /usr/bin/time ] && timer="/usr/bin/time -v"
for routine in basic general; do
  for n in $sizes_n; do
    for m in 200 2000; do
      echo "   $routine n=$n m=$m"
      OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 $timer \
        Rscript --vanilla bench/bench.R scaling "$out/scaling-$routine-$n-$m.rds" \
        "$routine" "$n" "$m" 2> "$out/time-$routine-$n-$m.txt" >/dev/null || {
          echo "   failed:"; tail -5 "$out/time-$routine-$n-$m.txt"; }
    done
  done
done
echo "load after the run: $(uptime)"

Rscript --vanilla bench/report.R "$out" | tee "$out/report.md"
