# Sourced (not run) by the scripts of tools/ and bench/, from the package
# root: where R finds korvane and which BLAS directories are the reference
# ones.
#
#   korvane_r_libs [DIR...]  puts DIR... (default: the checkout's private
#                            library .lib/) in front of R_LIBS.
#   korvane_use_built        installs the dependencies and this checkout
#                            into .lib/ unless KORVANE_LIB names a korvane
#                            already installed, then exports KORVANE_LIB.
#   reference_blas_dirs      Debian's reference BLAS and LAPACK, which a
#                            loader path puts in front of OpenBLAS.
#   reference_blas_installed true when they are installed (Debian: libblas3
#                            liblapack3).
#   use_reference_blas       makes every R started from this shell (or
#                            subshell) load them in place of the BLAS and
#                            LAPACK that update-alternatives selected.

korvane_r_libs() {
  local dirs
  if [ "$#" -eq 0 ]; then set -- "$PWD/.lib"; fi
  dirs=$(IFS=:; echo "$*")
  export R_LIBS="$dirs${R_LIBS:+:$R_LIBS}"
}

korvane_use_built() {
  if [ -z "${KORVANE_LIB:-}" ]; then
    bash tools/install-deps.sh
    bash tools/install-package.sh
    export KORVANE_LIB="$PWD/.lib"
  fi
}

reference_blas_dirs=/usr/lib/x86_64-linux-gnu/blas:/usr/lib/x86_64-linux-gnu/lapack

reference_blas_installed() {
  [ -e /usr/lib/x86_64-linux-gnu/blas/libblas.so.3 ]
}

# R's start-up script puts its own library path, with the system's
# libblas.so.3 (the BLAS that update-alternatives selected), in front of
# LD_LIBRARY_PATH, so a directory put there loses to the system's; the
# path it starts from is R_LD_LIBRARY_PATH, so the reference BLAS goes in
# front of that.
use_reference_blas() {
  export R_LD_LIBRARY_PATH="$reference_blas_dirs:$(R RHOME)/lib:/usr/lib/x86_64-linux-gnu"
}
