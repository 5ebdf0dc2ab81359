#!/bin/sh
# Lists the symbols defined and exported by the shared library given as $1
# and fails unless corvane_ is the only one.
set -eu
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u)
echo "exported: $syms"
[ "$syms" = "corvane_" ]
