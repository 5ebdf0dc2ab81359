#!/usr/bin/env bash
# The package compiles the library's own C++ sources. They are committed
# inside the package as copies of the repository's src/{driver,kernels,steps}
# (*.cpp, *.hpp, *.h) and include/corvane.h, so that R CMD INSTALL, R CMD build and
# remotes::install_local() work on a fresh clone with no prior step.
#
#   assemble.sh          re-sync: copy the repository's sources over the
#                        package's copies (removing copies whose source is gone)
#   assemble.sh --check  change nothing; fail when a copy differs from its
#                        source or src/Makevars' OBJECTS does not list exactly
#                        the .cpp files present
#
# Both modes end with the OBJECTS check.
set -euo pipefail
pkg=$(cd "$(dirname "$0")/.." && pwd)
root=$(cd "$pkg/.." && pwd)
mode=sync
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

dirs=(driver kernels steps)
# Lists, relative to a src/ directory, the files the package takes from it.
sources() {
  (cd "$1" && for d in "${dirs[@]}"; do
     [ -d "$d" ] && find "$d" -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \)
   done | LC_ALL=C sort)
}

for d in "${dirs[@]}"; do
  [ -d "$root/src/$d" ] || { echo "assemble: $root/src/$d is missing" >&2; exit 1; }
done
[ -f "$root/include/corvane.h" ] || { echo "assemble: $root/include/corvane.h is missing" >&2; exit 1; }

if [ "$mode" = sync ]; then
  for d in "${dirs[@]}"; do
    rm -rf "${pkg:?}/src/$d"
    mkdir -p "$pkg/src/$d"
    cp "$root/src/$d"/*.cpp "$root/src/$d"/*.hpp "$pkg/src/$d/"
    # C headers (the engine's C-callable surface) where a directory has them.
    for h in "$root/src/$d"/*.h; do [ -e "$h" ] && cp "$h" "$pkg/src/$d/"; done
  done
  rm -f "$pkg"/src/*.o "$pkg"/src/*.so "$pkg"/src/*/*.o
  mkdir -p "$pkg/inst/include"
  cp "$root/include/corvane.h" "$pkg/inst/include/corvane.h"
else
  bad=0
  if [ "$(sources "$root/src")" != "$(sources "$pkg/src")" ]; then
    echo "assemble: the package's source files are not those of the repository:" >&2
    diff <(sources "$root/src") <(sources "$pkg/src") >&2 || true
    bad=1
  fi
  while read -r f; do
    [ -f "$pkg/src/$f" ] || continue
    if ! cmp -s "$root/src/$f" "$pkg/src/$f"; then
      echo "assemble: rpackage/src/$f differs from src/$f" >&2
      bad=1
    fi
  done < <(sources "$root/src")
  if ! cmp -s "$root/include/corvane.h" "$pkg/inst/include/corvane.h"; then
    echo "assemble: rpackage/inst/include/corvane.h differs from include/corvane.h" >&2
    bad=1
  fi
  if [ "$bad" -ne 0 ]; then
    echo "assemble: run 'bash rpackage/tools/assemble.sh' to re-sync the copies" >&2
    exit 1
  fi
fi

# OBJECTS: the package's own C files at the top of src/, then every library
# source; re-syncing rewrites the list, the check compares it.
present=$( (cd "$pkg/src" && ls *.c driver/*.cpp kernels/*.cpp steps/*.cpp) |
  sed 's/\.c$//; s/\.cpp$//' | LC_ALL=C sort)
if [ "$mode" = sync ]; then
  objs=$(echo "$present" | sed 's/$/.o/' | tr '\n' ' ' | fold -s -w 72 |
    sed 's/ *$//; s/$/ \\/; $ s/ \\$//; 1 s/^/OBJECTS = /; 1 !s/^/  /')
  awk -v objs="$objs" '
    /^OBJECTS/ { print objs; skip = 1; next }
    skip && /^[[:space:]]*$/ { skip = 0 }
    !skip { print }' "$pkg/src/Makevars" > "$pkg/src/Makevars.new"
  mv "$pkg/src/Makevars.new" "$pkg/src/Makevars"
fi
listed=$(sed -n '/^OBJECTS/,/^$/p' "$pkg/src/Makevars" | tr ' \\' '\n\n' |
  grep '\.o$' | sed 's/\.o$//' | LC_ALL=C sort)
if [ "$listed" != "$present" ]; then
  echo "assemble: src/Makevars OBJECTS does not match the sources (< listed, > present):" >&2
  diff <(echo "$listed") <(echo "$present") >&2 || true
  exit 1
fi
n=$(echo "$present" | grep -c /)
if [ "$mode" = sync ]; then
  echo "assemble: copied $n sources, their headers and corvane.h into $pkg"
else
  echo "assemble: the package's $n sources, their headers and corvane.h equal the repository's"
fi
