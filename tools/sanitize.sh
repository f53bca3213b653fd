#!/usr/bin/env bash
# Builds korvane with AddressSanitizer and UndefinedBehaviorSanitizer into
# .lib-asan/ and runs the whole test suite in an R that preloads the ASan
# runtime, as "Writing R Extensions" describes for packages whose R is not
# itself instrumented. Leak detection is off: R keeps memory until exit by
# design. Prints the number of sanitizer reports; exits 1 if a test fails
# or there is any report other than Armadillo's null references to empty
# objects (see below).
#
# The suite runs with the option korvane.threads = 3, so that every
# predict() runs its native query loop on worker threads (as do the tests
# of the threaded entry points), on any number of cores.
#
# Usage: bash tools/sanitize.sh            (log in .lib-asan/sanitize.log)
set -uo pipefail
cd "$(dirname "$0")/.."
. tools/r-env.sh
read_options "" "$@"
bash tools/install-deps.sh
lib="$PWD/.lib-asan"
log="$lib/sanitize.log"
mkdir -p "$lib"

export R_MAKEVARS_USER="$PWD/tools/sanitize/Makevars"
R CMD INSTALL --preclean --clean --no-test-load --library="$lib" . > "$lib/install.log" 2>&1 || {
  cat "$lib/install.log" >&2
  exit 1
}
# The sources must be rebuilt with the normal flags next time.
rm -f src/*.o src/*/*.o src/*.so

asan_runtime="$(gcc -print-file-name=libasan.so)"
korvane_r_libs "$lib" "$PWD/.lib"
# The test harnesses compile package sources with sourceCpp; the same
# Makevars instruments them too.
LD_PRELOAD="$asan_runtime" \
ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:print_summary=1" \
UBSAN_OPTIONS="print_stacktrace=1" \
  Rscript --vanilla -e 'options(korvane.threads = 3L)' -e 'source("tools/run-tests.R")' > "$log" 2>&1
status=$?

asan=$(grep -c "ERROR: AddressSanitizer" "$log")
ubsan=$(grep -c "runtime error:" "$log")
# Armadillo forms a reference to element 0 of a matrix without elements
# (its memory pointer is null) whenever a column of an empty matrix is
# taken; nothing is read or written through it. Those are counted apart.
empty_refs=$(grep "runtime error:" "$log" | grep -c "armadillo_bits/.*reference binding to null pointer")
other=$((ubsan - empty_refs))
grep -E "^[0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$" "$log" | tail -n 1
echo "sanitizer reports: AddressSanitizer $asan, UndefinedBehaviorSanitizer $other," \
     "plus $empty_refs null references to empty Armadillo objects (log: $log)"
grep -oE "(ERROR: AddressSanitizer.*|[^ /]+:[0-9]+:[0-9]+: runtime error: .*)" "$log" |
  sort | uniq -c | sort -rn | head -20
[ "$status" -eq 0 ] && [ "$asan" -eq 0 ] && [ "$other" -eq 0 ]
