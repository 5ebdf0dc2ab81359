#!/usr/bin/env bash
# Sets up what is missing, builds the library and runs the main job: a fit of
# simulated growth curves through the C entry routine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target corvane corvane_demo
export OPENBLAS_NUM_THREADS=1
echo "=== simulated growth curves through corvane_"
./build/corvane_demo
