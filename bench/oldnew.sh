#!/usr/bin/env bash
# corvane_'s iteration time, a reference commit against the working tree.
#   OPENBLAS_NUM_THREADS=1 bash bench/oldnew.sh [REF [ROUNDS]]   (fc77d6a, 5)
# Builds the library sources of REF (git archive into a temporary
# directory) and of the working tree with the Release flags (-O3 -DNDEBUG),
# each linked with bench/entrybench.cpp, and runs the two alternately,
# ROUNDS times, at (n, m, g, p, qb, qc, ne) = (20000, 24, 6, 4, 2, 1, 1) and
# at the yeast walk-through's size (792, 18, 9, 5, 2, 5, 1). Prints each
# run and the best time of each build; the log-likelihoods of the two
# builds must agree to the bit.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ref=${1:-fc77d6a}
rounds=${2:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-oldnew.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/old" "$work/new"
git -C "$root" archive "$ref" src include | tar -x -C "$work/old"
cp -r "$root/src" "$root/include" "$work/new/"
for side in old new; do
  dir=$work/$side
  mkdir -p "$dir/obj"
  find "$dir/src" -name '*.cpp' | sort |
    xargs -P 4 -I{} sh -c 'g++ -std=c++17 -Wno-psabi -O3 -DNDEBUG -I"$3/include" -I"$3/src" -c "$1" -o "$2/$(echo "$1" | tr / _).o"' \
      _ {} "$dir/obj" "$dir"
  g++ -std=c++17 -O3 -DNDEBUG -I"$dir/include" "$root/bench/entrybench.cpp" \
    "$dir"/obj/*.o -o "$dir/entrybench" -llapack -lblas
done
for size in "20000 24 6 4 2 1 1" "792 18 9 5 2 5 1 200"; do
  echo "size $size"
  for r in $(seq "$rounds"); do
    for side in old new; do
      echo "$side $("$work/$side/entrybench" $size)" | tee -a "$work/log-$(echo $size | tr ' ' _)"
    done
  done | sed 's/^/  /'
  for side in old new; do
    best=$(grep "^$side " "$work/log-$(echo $size | tr ' ' _)" | awk '{print $2}' | sort -g | head -1)
    echo "  best $side: $best ms"
  done
done
