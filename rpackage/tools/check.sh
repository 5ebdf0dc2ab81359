#!/usr/bin/env bash
# Checks that the package's copies of the library's sources are current,
# builds the source tarball as a user would (R CMD build) and runs
# R CMD check --as-cran on it, offline (the CRAN-incoming look-ups that need
# the network are switched off). Fails when the check reports an ERROR or a
# WARNING, or a NOTE other than the new-submission/offline ones that any
# unpublished package gets.
set -euo pipefail
pkg=$(cd "$(dirname "$0")/.." && pwd)
export OPENBLAS_NUM_THREADS=1
export _R_CHECK_FORCE_SUGGESTS_=false
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_CRAN_INCOMING_USE_ASPELL_=false
# The time-stamp check asks a time server.
export _R_CHECK_SYSTEM_CLOCK_=false
# The PDF manual is built and checked; R sets its code in inconsolata, which
# Debian ships only in the 500 MB texlive-fonts-extra. Without it the manual
# is made with the standard fonts (same Rd, same LaTeX checks) instead of
# failing on the missing font.
if ! kpsewhich inconsolata.sty > /dev/null 2>&1; then
  export R_RD4PDF=${R_RD4PDF:-times,hyper}
fi
bash "$pkg/tools/assemble.sh" --check
work=$pkg/out/check
rm -rf "$work"
mkdir -p "$work"
cd "$work"
R CMD build "$pkg" > build.log 2>&1 || { cat build.log >&2; exit 1; }
tarball=$(ls corvane_*.tar.gz)
echo "check: built $tarball"
status=0
R CMD check --as-cran "$tarball" || status=$?
log=corvane.Rcheck/00check.log
if [ "$status" -ne 0 ] || grep -qE '^Status: .*(ERROR|WARNING)' "$log"; then
  echo "check: R CMD check reported errors or warnings (see $work/$log)" >&2
  exit 1
fi
# Every NOTE must be the incoming-feasibility one of an unpublished package
# (maintainer, new submission), which offline checking cannot avoid, or the
# installed size: R builds with -g, and the debugging information takes the
# shared object past the 5 MB the check notes (5.5 MB; 0.6 MB with it
# stripped, as binary distributions ship it). Stripping it at install time
# would also strip the symbols the compiled-code check reads.
notes=$(awk '/\.\.\. NOTE$/ { print }' "$log")
other=$(echo "$notes" | grep -v -e 'checking CRAN incoming feasibility' \
  -e 'checking installed package size' || true)
if [ -n "$other" ]; then
  echo "check: R CMD check reported NOTEs (see $work/$log):" >&2
  echo "$other" >&2
  exit 1
fi
grep '^Status' "$log"
