#!/usr/bin/env bash
# Checks that the package's copies of the library's C++ sources are current,
# builds the source tarball into rpackage/out/ and installs it (into R's site
# library, or into the directory CORVANE_LIB when it is set). Plain
# `R CMD INSTALL rpackage` works as well; this script adds the copy check.
set -euo pipefail
pkg=$(cd "$(dirname "$0")/.." && pwd)
bash "$pkg/tools/assemble.sh" --check
mkdir -p "$pkg/out"
cd "$pkg/out"
rm -f corvane_*.tar.gz
R CMD build --no-manual "$pkg"
tarball=$(ls corvane_*.tar.gz)
if [ -n "${CORVANE_LIB:-}" ]; then
  mkdir -p "$CORVANE_LIB"
  R CMD INSTALL --library="$CORVANE_LIB" "$tarball"
else
  R CMD INSTALL "$tarball"
fi
echo "install: installed $tarball"
