#!/usr/bin/env bash
# Runs the reduced case set tools/valgrind/cases.R under valgrind's memcheck
# with the package as installed in .lib/ (R's default flags keep -g) and
# counts the reports, separating the package's own from those of R and the
# BLAS. With REFERENCE_BLAS=1 the reference BLAS/LAPACK replace OpenBLAS,
# whose hand-written kernels memcheck reports on.
#
# Usage: bash tools/valgrind.sh            (log in .lib/valgrind.log)
#        REFERENCE_BLAS=1 bash tools/valgrind.sh
set -uo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/install-package.sh
. tools/r-env.sh
korvane_r_libs
log="$PWD/.lib/valgrind.log"
if [ "${REFERENCE_BLAS:-0}" = 1 ]; then
  use_reference_blas
fi
R -d "valgrind --tool=memcheck --leak-check=full --num-callers=40 --log-file=$log" \
  --vanilla -f tools/valgrind/cases.R > "$PWD/.lib/valgrind.out" 2>&1
tail -n 1 "$PWD/.lib/valgrind.out"
Rscript --vanilla tools/valgrind/summarize.R "$log"
