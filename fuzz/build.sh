#!/usr/bin/env bash
# Builds the libFuzzer target: every library source and the target in one
# clang++ command under ASan + UBSan with coverage instrumentation.
# Usage: fuzz/build.sh [OUTDIR]   (default: a new temp dir, so that two runs
# never share a binary; never inside the repo). Prints the path of the binary
# on its last line.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$(mktemp -d "${TMPDIR:-/tmp}/corvane-fuzz.XXXXXX")}
mkdir -p "$out"
cxx=${CXX_FUZZ:-clang++}

mapfile -t srcs < <(find "$root/src" -name '*.cpp' | sort)
if [ "${#srcs[@]}" -eq 0 ]; then
  echo "build.sh: no library sources under $root/src" >&2
  exit 1
fi

# Asserts stay on (no NDEBUG): the views check their indices in this build.
# -fno-sanitize-recover makes every UBSan report fatal, so it counts as a
# finding. float-divide-by-zero is left out on purpose: IEEE division by
# zero belongs to the arithmetic the routine documents.
"$cxx" -std=c++17 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$root/include" -I"$root/src" \
  "${srcs[@]}" "$root/fuzz/corvane_fuzz.cpp" \
  -o "$out/corvane_fuzz" -llapack -lblas
echo "$out/corvane_fuzz"
