#!/usr/bin/env bash
# Installs the package into a private library and runs its testthat tests
# against the installed package; exits nonzero when any test fails. The
# library is named by R_LIBS, which the background R sessions that some tests
# start as future workers inherit, so they load the same build.
set -euo pipefail
pkg=$(cd "$(dirname "$0")/.." && pwd)
export OPENBLAS_NUM_THREADS=1
lib=$pkg/out/testlib
mkdir -p "$pkg/out"
CORVANE_LIB=$lib bash "$pkg/tools/install.sh" > "$pkg/out/test-install.log" 2>&1 || {
  cat "$pkg/out/test-install.log" >&2; exit 1; }
cd "$pkg/tests"
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
Rscript -e '
  library(testthat)
  library(corvane)
  res <- test_dir("testthat", reporter = ProgressReporter$new(show_praise = FALSE),
                  stop_on_failure = TRUE)
'
