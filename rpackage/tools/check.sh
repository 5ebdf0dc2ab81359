#!/usr/bin/env bash
# Assembles the sources, builds the source tarball and runs
# R CMD check --no-manual on it (tests and examples included). Fails when the
# check reports an ERROR or a WARNING.
set -euo pipefail
pkg=$(cd "$(dirname "$0")/.." && pwd)
export OPENBLAS_NUM_THREADS=1
export _R_CHECK_FORCE_SUGGESTS_=false
bash "$pkg/tools/assemble.sh"
work=$pkg/out/check
rm -rf "$work"
mkdir -p "$work"
cd "$work"
R CMD build --no-manual "$pkg"
tarball=$(ls corvane_*.tar.gz)
status=0
R CMD check --no-manual "$tarball" || status=$?
log=corvane.Rcheck/00check.log
if [ "$status" -ne 0 ] || grep -qE '^Status: .*(ERROR|WARNING)' "$log"; then
  echo "check: R CMD check reported errors or warnings (see $work/$log)" >&2
  exit 1
fi
grep '^Status' "$log"
