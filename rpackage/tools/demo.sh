#!/usr/bin/env bash
# Installs the package and runs the demo: the yeast cell-cycle data and a
# simulated set. The package goes into rpackage/out/lib (no root needed);
# images go to $1 (default rpackage/out/demo).
set -euo pipefail
pkg=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$pkg/out/demo}
export OPENBLAS_NUM_THREADS=1
lib=$pkg/out/lib
mkdir -p "$pkg/out"
echo "demo: installing the package into $lib"
CORVANE_LIB=$lib bash "$pkg/tools/install.sh" > "$pkg/out/demo-install.log" 2>&1 || {
  cat "$pkg/out/demo-install.log" >&2; exit 1; }
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript "$pkg/tools/demo.R" --out "$out"
