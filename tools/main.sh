#!/usr/bin/env bash
# Sets up what is missing, builds the library and the R package, installs the
# package and runs the main job: a fit of simulated growth curves through the
# C entry routine, then, from R, the yeast cell-cycle time courses (Spellman
# alpha-factor experiment, shipped by Debian's r-cran-kohonen) and a seeded
# simulated set: choice of g by BIC, summaries, agreement with the known
# phases and plots written to out/demo/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup.sh
export OPENBLAS_NUM_THREADS=1
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target corvane corvane_demo
echo "=== simulated growth curves through corvane_"
./build/corvane_demo

echo "=== installing the R package"
mkdir -p out
if ! bash rpackage/tools/install.sh > out/install.log 2>&1; then
  cat out/install.log >&2
  exit 1
fi
tail -n 1 out/install.log
echo "=== the R package on real and simulated profiles"
Rscript rpackage/tools/demo.R --out "$root/out/demo"
