#!/usr/bin/env bash
# Bit-identity check of the observed-cell iteration against a reference
# commit.
#   bash tools/gapsame/run.sh REF
# Builds the library sources (src/, include/) of REF (by git archive into a
# temporary directory) and of the working tree, each linked with the
# working tree's driver tools/gapsame/gapsame.cpp, under the flags of the
# CMake Release build (-O3 -DNDEBUG) and those of R's package build
# (-g -O2 -fPIC); both run the driver's table of masked problems (every
# route of the observed block, 8 iterations and the closing phase each) and
# the two dumps are compared byte for byte. One thread of BLAS. Exit 0 when
# every byte agrees, 1 otherwise. The driver calls gapsetup, gapreserve,
# gapscratch, gapstep and gapclose, so REF must have them with today's
# signatures. CORVANE_GAPSAME_KEEP=1 keeps the work directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
ref=${1:?usage: run.sh REF}
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-gapsame.XXXXXX")
[ "${CORVANE_GAPSAME_KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work/old" "$work/new"
git -C "$root" archive "$ref" src include | tar -x -C "$work/old"
cp -r "$root/src" "$root/include" "$work/new/"

export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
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
      "$root/tools/gapsame/gapsame.cpp" "$objs"/*.o -o "$dir/gapsame-$tag" \
      -llapack -lblas
    "$dir/gapsame-$tag" > "$dir/out-$tag.txt"
  done
  a=$work/old/out-$tag.txt b=$work/new/out-$tag.txt
  runs=$(wc -l < "$a")
  fails=$(grep -c -v "^[^ ]* [^ ]* [^ ]* [^ ]* [^ ]* [^ ]* [^ ]* [^ ]* [^ ]* [^ ]* [^ ]* [^ ]* [^ ]* [^ ]* 00000000 " "$a" || true)
  if cmp -s "$a" "$b"; then
    echo "flags '$flags': $runs runs ($fails stop on a status), every output byte identical"
  else
    status=1
    echo "flags '$flags': DIFFERENCE in $(diff "$a" "$b" | grep -c "^<" || true) of $runs runs; first lines:"
    diff <(cut -c1-160 "$a" | nl) <(cut -c1-160 "$b" | nl) | head -6 || true
  fi
done
[ "$status" = 0 ] && echo "result: identical to $ref" || echo "result: DIFFERENT from $ref"
exit "$status"
