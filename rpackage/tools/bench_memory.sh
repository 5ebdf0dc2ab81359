#!/usr/bin/env bash
# Peak resident memory of corvane(y, g = 5, times) at 200000 x 24 (see
# bench_memory.R): y is drawn once into rpackage/out/bench/memory_y.rds, then
# a fresh Rscript reads it and makes the call under /usr/bin/time -v, whose
# maximum resident set size is the whole process's peak.
# Usage: R_LIBS=<lib holding corvane> bash rpackage/tools/bench_memory.sh [stages]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$here/../out/bench
mkdir -p "$out"
export OPENBLAS_NUM_THREADS=1
yfile=$out/memory_y.rds
[ -f "$yfile" ] || Rscript "$here/bench_memory.R" make "$yfile"
/usr/bin/time -v Rscript "$here/bench_memory.R" peak "$yfile" 2> "$out/memory_time.txt"
peak=$(awk -F: '/Maximum resident set size/ {print $2 + 0}' "$out/memory_time.txt")
ysize=$(Rscript -e "cat(as.numeric(object.size(readRDS('$yfile'))) / 2^20)")
awk -v p="$peak" -v y="$ysize" 'BEGIN {printf "/usr/bin/time -v: maximum resident set size %.1f MB = %.2f x y (%.1f MB)\n", p / 1024, p / 1024 / y, y}'
if [ "${1:-}" = stages ]; then Rscript "$here/bench_memory.R" stages "$yfile"; fi
