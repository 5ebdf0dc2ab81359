#!/usr/bin/env bash
# Bit-identity check of corvane_ against a reference commit.
#   bash tools/bitsame/run.sh [REF]      (REF default fc77d6a)
# Builds the library sources (src/, include/) of REF (by git archive into a
# temporary directory) and of the working tree, each linked with the
# working tree's driver tools/bitsame/bitsame.cpp, under two sets of flags:
# those of the CMake Release build (-O3 -DNDEBUG) and those of R's package
# build (-g -O2 -fPIC). Both builds run corvane_ over every input of
# fuzz/corpus and fuzz/regressions (decoded as the fuzz target decodes them)
# and over the fixed table of bitsame.cpp (the sleepstudy fixture under every
# ncov code, cflag, g = 1..3, ne = 1..2, and simulated problems up to
# n = 1500, m = 24 that take the blocked and structured passes); every
# output of every call (parameters, posteriors, labels, criteria, the whole
# log-likelihood history and info) is written as hex and the two dumps are
# compared byte for byte. One thread of BLAS. Exit 0 when every byte agrees,
# 1 (with the first differing calls) otherwise. Nothing is written into the
# repository; CORVANE_BITSAME_KEEP=1 keeps the work directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
ref=${1:-fc77d6a}
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-bitsame.XXXXXX")
[ "${CORVANE_BITSAME_KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work/old" "$work/new"
git -C "$root" archive "$ref" src include | tar -x -C "$work/old"
cp -r "$root/src" "$root/include" "$work/new/"

export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
inputs=("$root"/fuzz/corpus/* "$root"/fuzz/regressions/*)
status=0
for flags in "-O3 -DNDEBUG" "-g -O2 -fPIC"; do
  tag=$(echo "$flags" | tr -dc 'A-Za-z0-9')
  for side in old new; do
    dir=$work/$side
    objs=$dir/obj-$tag
    mkdir -p "$objs"
    find "$dir/src" -name '*.cpp' | sort |
      xargs -P 4 -I{} sh -c 'o="$2/$(echo "$1" | tr / _).o"; g++ -std=c++17 -Wno-psabi $3 -I"$4/include" -I"$4/src" -c "$1" -o "$o"' \
        _ {} "$objs" "$flags" "$dir"
    g++ -std=c++17 -Wno-psabi $flags -I"$dir/include" -I"$dir/src" \
      "$root/tools/bitsame/bitsame.cpp" "$objs"/*.o -o "$dir/bitsame-$tag" \
      -llapack -lblas
    "$dir/bitsame-$tag" "${inputs[@]}" > "$dir/fuzz-$tag.txt" 2> /dev/null
    "$dir/bitsame-$tag" --fixed "$root/tests/fixtures/sleepstudy.csv" \
      > "$dir/fixed-$tag.txt"
  done
  for part in fuzz fixed; do
    a=$work/old/$part-$tag.txt b=$work/new/$part-$tag.txt
    calls=$(wc -l < "$a")
    if cmp -s "$a" "$b"; then
      echo "flags '$flags', $part: $calls calls, every output byte identical"
    else
      status=1
      echo "flags '$flags', $part: DIFFERENCE in $(diff "$a" "$b" | grep -c "^<" || true) of $calls calls; first lines:"
      diff <(cut -c1-160 "$a" | nl) <(cut -c1-160 "$b" | nl) | head -6 || true
    fi
  done
done
[ "$status" = 0 ] && echo "result: identical to $ref" || echo "result: DIFFERENT from $ref"
exit "$status"
