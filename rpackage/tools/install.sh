#!/usr/bin/env bash
# Assembles the C++ sources into the package, builds the source tarball into
# rpackage/out/ and installs it (into R's site library, or into $R_LIBS_USER
# when CORVANE_LIB is set to a directory).
set -euo pipefail
pkg=$(cd "$(dirname "$0")/.." && pwd)
bash "$pkg/tools/assemble.sh"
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
