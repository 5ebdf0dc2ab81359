#!/usr/bin/env bash
# Times the README's yeast walk-through fit (all 800 alpha genes, gaps in the
# likelihood, g = 2:9, one core) under two installed builds of the package,
# alternating A, B, A, B, ... in fresh R processes, and prints each run's
# seconds with the chosen g and log-likelihood, then the medians and their
# ratio B / A.
# Usage: bash rpackage/tools/bench_default.sh LIB_A LIB_B [REPS] [ARGS_A] [ARGS_B]
#   LIB_A, LIB_B: absolute paths of libraries that hold corvane (may be the
#   same, to compare two calls);
#   ARGS_A, ARGS_B: more arguments of corvane() for each side, e.g.
#   'u = poly_basis(times, 1)'.
set -euo pipefail
a=$1 b=$2 reps=${3:-3} extra_a=${4:-} extra_b=${5:-}
export OPENBLAS_NUM_THREADS=1
one() {
  local extra=$2
  R_LIBS=$1 Rscript -e "
    suppressPackageStartupMessages(library(corvane))
    data(yeast, package = 'kohonen')
    times <- seq(0, 119, by = 7)
    ys <- t(scale(t(yeast\$alpha)))
    x <- fourier_basis(times, period = 63, harmonics = 2)
    t0 <- Sys.time()
    fit <- suppressWarnings(suppressMessages(
      corvane(ys, g = 2:9, times = times, x = x, seed = 2024, verbose = FALSE ${extra:+, $extra})))
    s <- as.numeric(difftime(Sys.time(), t0, units = 'secs'))
    cat(sprintf('%.2f %d %.2f\n', s, fit\$g, fit\$loglik))"
}
ta=() tb=()
for r in $(seq "$reps"); do
  la=$(one "$a" "$extra_a"); echo "A: $la"; ta+=("${la%% *}")
  lb=$(one "$b" "$extra_b"); echo "B: $lb"; tb+=("${lb%% *}")
done
med() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
ma=$(med "${ta[@]}") mb=$(med "${tb[@]}")
echo "median A $ma s, B $mb s, B / A $(awk -v a="$ma" -v b="$mb" 'BEGIN {printf "%.2f", b / a}')"
