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
