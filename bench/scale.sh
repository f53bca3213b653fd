#!/usr/bin/env bash
# Library-scale benchmark: korvane (1 and 2 threads), resemble::mbl and
# rchemo::lwplsr from the model to the predictions of 200 queries against
# libraries of 2,000 to 100,000 simulated spectra (p = 700, k = 200, 15
# components), each in its own process, with its peak memory, and
# korvane's time over the distance floor (the distances' FLOPs at the rate
# of a one-core dgemm of their shape, measured in the same run). Writes
# bench/out/scale.md (bench/out/scale-reference.md on the reference BLAS).
# Not part of the test run.
#
#   bash bench/scale.sh                  # n = 2,000, 20,000, 50,000, 100,000
#   bash bench/scale.sh --quick          # n = 2,000 and 20,000; tuning at 2,000
#   bash bench/scale.sh --skip-tune      # without the tuning rows
#   bash bench/scale.sh --tune-only      # the tuning rows alone
#   bash bench/scale.sh --mbl-max=N      # mbl's validated run up to N rows
#   bash bench/scale.sh --before=DIR     # also korvane installed in DIR, as "before"
#                                        # (model rows and tuning rows)
#   bash bench/scale.sh --blas=reference # every method on the reference BLAS
#
# The tuning rows time korvane_tune()'s defaults plus predict() against
# mbl's nearest-neighbour-validated run, at n = 2,000, 10,000, 20,000 and
# 50,000, and korvane's alone at 100,000 (mbl's run there would take the
# better part of an hour).
#
# KORVANE_LIB=DIR runs an already installed korvane from DIR instead of
# building this checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/r-env.sh
read_options "quick skip-tune tune-only mbl-max= before= blas=" "$@"
sizes="2000 20000 50000 100000"
tune_sizes="2000 10000 20000 50000 100000"
mbl_tune_max=${opt_mbl_max:-50000}
if $opt_quick; then sizes="2000 20000"; tune_sizes="2000"; fi
if $opt_skip_tune; then tune_sizes=""; fi
if $opt_tune_only; then sizes=""; fi
before=""
if [ -n "$opt_before" ]; then before=$(cd "$opt_before" && pwd); fi
blas=${opt_blas:-default}
case $blas in
  default|reference) ;;
  *) echo "--blas is default or reference, not $blas" >&2; exit 2 ;;
esac
korvane_use_built
bash bench/install-alternatives.sh
korvane_r_libs "$KORVANE_LIB" "$PWD/bench/.lib"

# The libraries are made once, on the default BLAS, and shared by both
# BLAS runs, so that the two tables time the same data; each run keeps its
# rows in a folder of its own.
data_dir=bench/out/scale
out=bench/out/scale
report=bench/out/scale.md
if [ "$blas" = reference ]; then
  if ! reference_blas_installed; then
    echo "reference BLAS not installed (Debian: libblas3 liblapack3)" >&2
    exit 1
  fi
  out=bench/out/scale-reference
  report=bench/out/scale-reference.md
fi
mkdir -p "$data_dir" "$out"
rm -f "$out"/run-*.rds "$out"/floor-*.rds

# One method's process, on the chosen BLAS. The BLAS stays on one thread:
# korvane's threads are its own query threads (it pins the BLAS to one
# while it predicts); the alternatives run single-threaded.
run_step() {
  (
    if [ "$blas" = reference ]; then use_reference_blas; fi
    OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 "$@"
  )
}

echo "load before the run: $(uptime)"
for n in $(printf '%s\n' $sizes $tune_sizes | sort -nu); do
  data="$data_dir/data-$n.rds"
  [ -f "$data" ] || OPENBLAS_NUM_THREADS=1 Rscript --vanilla bench/scale.R data "$n" "$data"
  runs=()
  case " $sizes " in *" $n "*)
    run_step Rscript --vanilla bench/scale.R floor "$data" "$out/floor-$n.rds"
    runs+=("korvane 1" "korvane 2" "mbl 1" "lwplsr 1") ;;
  esac
  case " $tune_sizes " in *" $n "*)
    runs+=("korvane_tune 1")
    if [ "$n" -le "$mbl_tune_max" ]; then runs+=("mbl_nnv 1"); fi ;;
  esac
  for run in "${runs[@]}"; do
    set -- $run
    # A method that fails (mbl's validated run stops inside resemble at
    # 50,000 rows) leaves no row; the others still run.
    run_step Rscript --vanilla bench/scale.R run "$data" "$1" "$2" \
      "$out/run-$n-$1-$2.rds" || echo "$1 failed at n = $n" >&2
    if [ -n "$before" ]; then
      case $1 in korvane|korvane_tune)
        run_step env KORVANE_LIB="$before" Rscript --vanilla bench/scale.R \
          run "$data" "$1" "$2" "$out/run-$n-$1-before-$2.rds" "$1 before" ||
          echo "$1 before failed at n = $n" >&2 ;;
      esac
    fi
  done
done
echo "load after the run: $(uptime)"
Rscript --vanilla bench/scale.R report "$out" "$report"
