# Sourced (not run) by the scripts of tools/ and bench/, from the package
# root: their options, where R finds korvane and which BLAS directories are
# the reference ones.
#
#   read_options NAMES "$@"  parses the script's options (below);
#                            script_usage prints its header comment.
#   korvane_ready, run_r_script FILE ARGS
#                            run an R script of tools/ with this checkout
#                            built (bench/run-script.sh for bench/).
#   debian_install PKG...    installs Debian packages through apt-get.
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

# read_options "quick full before= blas=" "$@"
# A name in NAMES without "=" is a switch: "--quick" sets opt_quick=true
# (false when absent). A name with "=" takes a value: "--before=DIR" sets
# opt_before=DIR (empty when absent). Dashes in names become underscores in
# the variables. "--help" prints the script's header comment and exits; an
# unknown argument prints it to stderr and exits with status 2. The R
# scripts' counterpart is tools/options.R.
read_options() {
  local known=$1 name var arg matched
  shift
  for name in $known; do
    var=opt_${name%=}
    var=${var//-/_}
    case $name in
      *=) printf -v "$var" '%s' "" ;;
      *) printf -v "$var" '%s' false ;;
    esac
  done
  for arg in "$@"; do
    case $arg in --help|-h) script_usage; exit 0 ;; esac
    matched=false
    for name in $known; do
      var=opt_${name%=}
      var=${var//-/_}
      case $name in
        *=) if [[ $arg == "--$name"?* ]]; then
              printf -v "$var" '%s' "${arg#--"$name"}"; matched=true
            fi ;;
        *) if [[ $arg == "--$name" ]]; then
             printf -v "$var" '%s' true; matched=true
           fi ;;
      esac
    done
    if ! $matched; then
      { echo "unknown argument: $arg"; echo; script_usage; } >&2
      exit 2
    fi
  done
}

# script_usage [FILE]
# The header comment of FILE (by default the calling script), its usage.
# Scripts live one folder below the package root, where they run.
script_usage() {
  local script=${1:-"$(basename "$(dirname "$0")")/$(basename "$0")"}
  sed -n '1,/^[^#]/{/^#!/d;/^#/{s/^# \{0,1\}//;p}}' "$script"
}

# True when the arguments ask for --help: the scripts that hand their
# arguments to an R script ask it for its usage before any set-up.
help_requested() {
  local arg
  for arg in "$@"; do
    case $arg in --help|-h) return 0 ;; esac
  done
  return 1
}

# debian_install PACKAGE...
# Installs Debian packages through apt-get, as root or through password-less
# sudo, updating the package lists once if the first try fails. Returns 1
# when this is not Debian, there are no rights, or apt-get failed.
debian_install() {
  local sudo=""
  [ -f /etc/debian_version ] && command -v apt-get >/dev/null 2>&1 || return 1
  if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null || return 1
    sudo="sudo -n"
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
      --no-install-recommends "$@" 2>/dev/null ||
    { $sudo apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
        --no-install-recommends "$@"; }
}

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

# korvane_ready HELP_FILE [ARGS...]
# The set-up of a script that hands ARGS to an R script, which parses them
# (tools/options.R): when ARGS ask for --help, prints HELP_FILE's header
# (empty: the calling script's) and exits; otherwise installs the
# dependencies and this checkout (korvane_use_built) and puts KORVANE_LIB
# in front of R's library path.
korvane_ready() {
  local help_file=$1
  shift
  if help_requested "$@"; then
    script_usage "$help_file"
    exit 0
  fi
  korvane_use_built
  korvane_r_libs "$KORVANE_LIB"
}

# run_r_script FILE [ARGS...]
# The entry of an R tool: korvane_ready, then FILE with ARGS.
run_r_script() {
  korvane_ready "$@"
  Rscript --vanilla "$@"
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
