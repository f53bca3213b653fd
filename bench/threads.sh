#!/usr/bin/env bash
# Threads benchmark (bench/threads.R): throughput on 1 and 2 threads, the
# one-spectrum latency under load with and without pinned BLAS, and two
# multisession workers against one sequential thread; writes
# bench/out/threads.md. About 5 minutes on 2 cores; not part of the tests.
#
#   bash bench/threads.sh [--quick]
#
# KORVANE_LIB=DIR runs a korvane already installed in DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/r-env.sh
korvane_ready "" "$@"
# R's default environment: the BLAS keeps its own thread count, which the
# package pins by itself.
unset OPENBLAS_NUM_THREADS OMP_NUM_THREADS
echo "load before the run: $(uptime)"
Rscript --vanilla bench/threads.R "$@"
