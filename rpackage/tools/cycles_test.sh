#!/usr/bin/env bash
# Checks that cycles.R finds a cycle (two files whose functions call each
# other, and one through a third file) and accepts a chain, then runs it on
# the package's own R/ folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/chain" "$tmp/pair" "$tmp/ring"
printf 'fa <- function() fb()\n' > "$tmp/chain/a.R"
printf 'fb <- function() fc()\n' > "$tmp/chain/b.R"
printf 'fc <- function() 1\n' > "$tmp/chain/c.R"
printf 'fa <- function() fb()\n' > "$tmp/pair/a.R"
printf 'fb <- function(x) lapply(x, fa)\n' > "$tmp/pair/b.R"
printf 'fa <- function() fb()\n' > "$tmp/ring/a.R"
printf 'fb <- function() fc()\n' > "$tmp/ring/b.R"
printf 'fc <- function() fa()\n' > "$tmp/ring/c.R"
Rscript "$here/cycles.R" "$tmp/chain" > /dev/null
for d in pair ring; do
  if Rscript "$here/cycles.R" "$tmp/$d" > /dev/null 2>&1; then
    echo "cycles_test: the cycle in '$d' was not found" >&2
    exit 1
  fi
done
Rscript "$here/cycles.R"
