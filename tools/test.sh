#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test suite: the unit tests
# under the reference BLAS/LAPACK and under OpenBLAS, the unit tests under
# AddressSanitizer and UBSan, the comparison with lme4 through an R host, a
# bounded fuzzing campaign under each BLAS and R CMD check of the R package
# (which runs its testthat tests), after a check that the package's R files
# call each other in no cycle, and the package's batch back end on a Slurm
# cluster of three nodes started on this machine for the purpose. The library is built with
# -DCORVANE_STRICT=ON (warnings are errors). A suite whose build failed is
# skipped, never run on an older binary. Exits nonzero when any suite fails
# or is skipped.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup.sh || exit 1

jobs=$(nproc)
arch=$(gcc -print-multiarch)
refblas="/usr/lib/$arch/blas:/usr/lib/$arch/lapack"
openblas="/usr/lib/$arch/openblas-pthread"
export OPENBLAS_NUM_THREADS=1

# Per-run folder for the fuzz binary and the Slurm cluster's files, removed
# on exit unless a suite failed.
run=$(mktemp -d "${TMPDIR:-/tmp}/corvane-test.XXXXXX")
trap '[ "${failed:-0}" -eq 0 ] && rm -rf "$run" || echo "fuzz binary and cluster files kept in $run"' EXIT

passed=0
failed=0
failures=()
skipped=()
# suite NAME CMD...: runs CMD and records the outcome; returns its status so
# that a build can gate the suites that need it.
suite() {
  local name=$1
  shift
  echo
  echo "=== $name"
  if "$@"; then
    passed=$((passed + 1))
    return 0
  fi
  failed=$((failed + 1))
  failures+=("$name")
  echo "=== $name FAILED"
  return 1
}
# skip NAME WHY: a suite not run because what it needs failed to build.
skip() {
  echo
  echo "=== $1 SKIPPED: $2"
  skipped+=("$1")
}

# Which implementation a library path really loads.
blasof() {
  LD_LIBRARY_PATH=$1 ldd build/tests/corvane_tests | grep -E 'lib(blas|lapack|openblas)'
}

build_release() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCORVANE_STRICT=ON >/dev/null &&
    cmake --build build -j "$jobs"
}
unit_under() {
  blasof "$1" && LD_LIBRARY_PATH=$1 ctest --test-dir build -j "$jobs" --output-on-failure
}
build_asan() {
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON \
    -DCORVANE_STRICT=ON >/dev/null &&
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
# The libFuzzer target, built once for both campaigns.
fuzzbin=$run/fuzz/corvane_fuzz
build_fuzz() {
  bash fuzz/build.sh "$run/fuzz" >/dev/null && [ -x "$fuzzbin" ]
}
# A bounded, seeded libFuzzer campaign from the committed seeds, after
# replaying the committed regression inputs; CORVANE_FUZZ_RUNS sets its
# length, CORVANE_FUZZ_SEED its seed (fuzz/run.sh).
fuzz_under() {
  LD_LIBRARY_PATH=$1 CORVANE_FUZZ_BIN=$fuzzbin bash fuzz/run.sh "${CORVANE_FUZZ_RUNS:-100000}"
}

if suite "build (Release, strict warnings)" build_release; then
  suite "unit tests, reference BLAS/LAPACK" unit_under "$refblas"
  suite "unit tests, OpenBLAS" unit_under "$openblas"
  suite "R host against lme4" lme4_host
else
  for s in "unit tests, reference BLAS/LAPACK" "unit tests, OpenBLAS" "R host against lme4"; do
    skip "$s" "the Release build failed"
  done
fi
if suite "build (Debug, ASan+UBSan, strict warnings)" build_asan; then
  suite "unit tests under ASan+UBSan" unit_asan
else
  skip "unit tests under ASan+UBSan" "the sanitizer build failed"
fi
if suite "build (libFuzzer target)" build_fuzz; then
  suite "fuzzing corvane_, OpenBLAS" fuzz_under "$openblas"
  suite "fuzzing corvane_, reference BLAS/LAPACK" fuzz_under "$refblas"
else
  for s in "fuzzing corvane_, OpenBLAS" "fuzzing corvane_, reference BLAS/LAPACK"; do
    skip "$s" "the fuzz target failed to build"
  done
fi
suite "R package: no cycles of calls between its files" bash rpackage/tools/cycles_test.sh
suite "R package: R CMD check" bash rpackage/tools/check.sh

# The R package's batch back end on a Slurm cluster of three nodes on this
# machine (tools/slurm.sh): the package installed into a library of its
# own, its Slurm tests run against the cluster (a cluster that does not
# answer fails them), and the cluster stopped however they ended. Skipped
# only where the daemons cannot run at all (tools/slurm.sh start exits 2 and
# says why); any other failure to start is a failure.
slurm_tests() (
  # The munge daemon runs as its own user and must reach its socket in the
  # run folder, which a private temporary folder would not let it.
  export CORVANE_SLURM_DIR=$root/out/slurm-test
  trap 'bash "$root/tools/slurm.sh" stop' EXIT
  local rc=0
  bash "$root/tools/slurm.sh" start 2> "$run/slurm-start.err" || rc=$?
  cat "$run/slurm-start.err" >&2
  [ "$rc" -eq 0 ] || return "$rc"
  export SLURM_CONF=$CORVANE_SLURM_DIR/slurm.conf CORVANE_SLURM_REQUIRED=1
  CORVANE_LIB=$run/slurm-lib bash rpackage/tools/install.sh > "$run/slurm-install.log" 2>&1 ||
    { cat "$run/slurm-install.log"; return 1; }
  cd rpackage/tests &&
    R_LIBS="$run/slurm-lib${R_LIBS:+:$R_LIBS}" Rscript -e '
      library(testthat)
      library(corvane)
      test_file("testthat/test-slurm.R", reporter = "summary", stop_on_failure = TRUE)
    '
)
echo
echo "=== R package on a local Slurm cluster"
slurm_tests
case $? in
  0) passed=$((passed + 1)) ;;
  2) skip "R package on a local Slurm cluster" \
       "$(sed -n 's/^slurm.sh: cannot run a cluster here: //p' "$run/slurm-start.err" | head -n 1)" ;;
  *) failed=$((failed + 1))
     failures+=("R package on a local Slurm cluster")
     echo "=== R package on a local Slurm cluster FAILED" ;;
esac

echo
if [ "$failed" -gt 0 ]; then
  printf 'failed suite: %s\n' "${failures[@]}"
fi
if [ "${#skipped[@]}" -gt 0 ]; then
  printf 'skipped suite: %s\n' "${skipped[@]}"
fi
echo "suites: $passed passed, $failed failed, ${#skipped[@]} skipped"
[ "$failed" -eq 0 ] && [ "${#skipped[@]}" -eq 0 ]
