#!/usr/bin/env bash
# What a future carries to a batch job: the serialized size of a korvane
# model and of predict()'s futures on a library of 100,000 simulated
# spectra (p = 700), timed through serialize() and through batchtools'
# registry files, and predict() in batch jobs on this machine against a
# sequential run at n = 20,000. Writes bench/out/shipping.md. Not part of
# the test run; it needs a few GiB of memory: run it once.
#
#   bash bench/shipping.sh                       # n = 100,000, jobs at 20,000
#   bash bench/shipping.sh --n=20000 --n-run=5000  # smaller, for a try
#
# KORVANE_LIB=DIR runs an already installed korvane from DIR instead of
# building this checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/r-env.sh
# The dependencies include future.batchtools (optional for the package,
# needed here).
korvane_ready "" "$@"
echo "load before the run: $(uptime)"
OPENBLAS_NUM_THREADS=1 Rscript --vanilla bench/shipping.R "$@"
echo "load after the run: $(uptime)"
