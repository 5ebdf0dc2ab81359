#!/usr/bin/env bash
# Copies the library's C++ sources (src/{driver,kernels,steps}) and its public
# header (include/corvane.h) from the repository into the R package, where
# the copies are git-ignored, and checks that src/Makevars lists exactly the
# .cpp files present. Run before R CMD build / INSTALL.
set -euo pipefail
pkg=$(cd "$(dirname "$0")/.." && pwd)
root=$(cd "$pkg/.." && pwd)

for d in driver kernels steps; do
  [ -d "$root/src/$d" ] || { echo "assemble: $root/src/$d is missing" >&2; exit 1; }
  rm -rf "$pkg/src/$d"
  mkdir -p "$pkg/src/$d"
  cp "$root/src/$d"/*.cpp "$root/src/$d"/*.hpp "$pkg/src/$d/"
done
rm -f "$pkg"/src/*.o "$pkg"/src/*.so
mkdir -p "$pkg/inst/include"
cp "$root/include/corvane.h" "$pkg/inst/include/corvane.h"

listed=$(sed -n '/^OBJECTS/,/^$/p' "$pkg/src/Makevars" | tr ' \\' '\n\n' |
  grep '\.o$' | grep -v '^init\.o$' | sed 's/\.o$//' | sort)
present=$(cd "$pkg/src" && ls driver/*.cpp kernels/*.cpp steps/*.cpp |
  sed 's/\.cpp$//' | sort)
if [ "$listed" != "$present" ]; then
  echo "assemble: src/Makevars OBJECTS does not match the sources:" >&2
  diff <(echo "$listed") <(echo "$present") >&2 || true
  exit 1
fi
echo "assemble: copied $(echo "$present" | wc -l) sources and corvane.h into $pkg"
