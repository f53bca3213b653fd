#!/usr/bin/env bash
# Builds the source tarball (which runs the vignette) and checks it as CRAN
# would, without the network checks. Not part of the test run: it compiles
# the package twice and runs the suite and the examples again (about 10
# minutes on 2 cores). Output in .check/: korvane_*.tar.gz and
# korvane.Rcheck/ with check.log; prints the check's summary lines.
#
# Usage: bash tools/check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/r-env.sh
read_options "" "$@"
bash tools/install-deps.sh
# The check's own tools: LaTeX for the PDF manual, tidy for the HTML
# manual, qpdf for the size of PDFs; on Debian as root they are installed
# when missing (the check reports what it could not run).
if [ -f /etc/debian_version ] && [ "$(id -u)" = 0 ]; then
  needed=()
  command -v pdflatex >/dev/null 2>&1 ||
    needed+=(texlive-latex-base texlive-latex-recommended texlive-fonts-recommended)
  command -v tidy >/dev/null 2>&1 || needed+=(tidy)
  command -v qpdf >/dev/null 2>&1 || needed+=(qpdf)
  if [ ${#needed[@]} -gt 0 ]; then
    debian_install "${needed[@]}" ||
      echo "Could not install ${needed[*]}: the check will say what it skipped"
  fi
fi
# The PDF manual's monospaced font is Inconsolata where it is installed
# (Debian's texlive-fonts-extra, over a gigabyte); without it, the
# standard fonts.
if ! kpsewhich inconsolata.sty >/dev/null 2>&1; then
  export R_RD4PDF="times,hyper"
fi
root="$PWD"
korvane_r_libs "$root/.lib"
mkdir -p .check
cd .check
rm -rf korvane.Rcheck korvane_*.tar.gz
R CMD build "$root"
# The check of future file timestamps asks a time server for the time;
# offline it compares them with this machine's clock instead.
_R_CHECK_CRAN_INCOMING_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false \
_R_CHECK_SYSTEM_CLOCK_=false \
  R CMD check --as-cran korvane_*.tar.gz > check.out 2>&1 || true
grep -E "^(\* checking .*\.\.\. (NOTE|WARNING|ERROR)|Status:)" check.out ||
  tail -n 20 check.out
grep -q "^Status: OK\|^Status: [0-9]* NOTE" check.out
