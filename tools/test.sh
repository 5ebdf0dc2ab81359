#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test suite: the unit tests
# under the reference BLAS/LAPACK and under OpenBLAS, the unit tests under
# AddressSanitizer and UBSan, the comparison with lme4 through an R host, a
# bounded fuzzing campaign under each BLAS and the R package's tests and check.
# Exits nonzero when any suite fails.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup.sh || exit 1

jobs=$(nproc)
arch=$(gcc -print-multiarch)
refblas="/usr/lib/$arch/blas:/usr/lib/$arch/lapack"
openblas="/usr/lib/$arch/openblas-pthread"
export OPENBLAS_NUM_THREADS=1

passed=0
failed=0
failures=()
suite() {
  local name=$1
  shift
  echo
  echo "=== $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "=== $name FAILED"
  fi
}

# Which implementation a library path really loads.
blasof() {
  LD_LIBRARY_PATH=$1 ldd build/tests/corvane_tests | grep -E 'lib(blas|lapack|openblas)'
}

build_release() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null &&
    cmake --build build -j "$jobs"
}
unit_under() {
  blasof "$1" && LD_LIBRARY_PATH=$1 ctest --test-dir build -j "$jobs" --output-on-failure
}
build_asan() {
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON >/dev/null &&
    cmake --build build-asan -j "$jobs"
}
unit_asan() {
  LD_LIBRARY_PATH=$refblas ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure
}
lme4_host() {
  for lib in "$refblas" "$openblas"; do
    LD_LIBRARY_PATH=$lib Rscript tests/host/lme4_compare.R build/libcorvane.so || return 1
  done
}
# A bounded libFuzzer campaign from the committed seeds, after replaying the
# committed regression inputs; CORVANE_FUZZ_RUNS sets its length.
fuzz_under() {
  LD_LIBRARY_PATH=$1 CORVANE_FUZZ_MAX_TIME=300 bash fuzz/run.sh "${CORVANE_FUZZ_RUNS:-100000}"
}

suite "build (Release)" build_release
suite "unit tests, reference BLAS/LAPACK" unit_under "$refblas"
suite "unit tests, OpenBLAS" unit_under "$openblas"
suite "build (Debug, ASan+UBSan)" build_asan
suite "unit tests under ASan+UBSan" unit_asan
suite "R host against lme4" lme4_host
suite "fuzzing corvane_, OpenBLAS" fuzz_under "$openblas"
suite "fuzzing corvane_, reference BLAS/LAPACK" fuzz_under "$refblas"
suite "R package: testthat" bash rpackage/tools/test.sh
suite "R package: R CMD check --no-manual" bash rpackage/tools/check.sh

echo
if [ "$failed" -gt 0 ]; then
  echo "failed suites: ${failures[*]}"
fi
echo "suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
