#!/usr/bin/env bash
# Runs the reduced case set tools/valgrind/cases.R under valgrind's memcheck
# with the package as installed in .lib/ (R's default flags keep -g) and
# counts the reports, separating the package's own from those of R and the
# BLAS. With --blas=reference the reference BLAS/LAPACK replace OpenBLAS,
# whose hand-written kernels memcheck reports on (REFERENCE_BLAS=1 does the
# same).
#
# Usage: bash tools/valgrind.sh                    (log in .lib/valgrind.log)
#        bash tools/valgrind.sh --blas=reference
set -uo pipefail
cd "$(dirname "$0")/.."
. tools/r-env.sh
read_options "blas=" "$@"
case ${opt_blas:-default} in
  default|reference) ;;
  *) echo "--blas is default or reference, not $opt_blas" >&2; exit 2 ;;
esac
command -v valgrind >/dev/null 2>&1 || debian_install valgrind ||
  { echo "valgrind is not installed (Debian: apt-get install valgrind)" >&2; exit 1; }
bash tools/install-deps.sh
bash tools/install-package.sh
korvane_r_libs
log="$PWD/.lib/valgrind.log"
if [ "$opt_blas" = reference ] || [ "${REFERENCE_BLAS:-0}" = 1 ]; then
  use_reference_blas
fi
R -d "valgrind --tool=memcheck --leak-check=full --num-callers=40 --log-file=$log" \
  --vanilla -f tools/valgrind/cases.R > "$PWD/.lib/valgrind.out" 2>&1
tail -n 1 "$PWD/.lib/valgrind.out"
Rscript --vanilla tools/valgrind/summarize.R "$log"
