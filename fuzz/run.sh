#!/usr/bin/env bash
# Bounded fuzz campaign of corvane_ for CI and for developers.
#   fuzz/run.sh [RUNS]     RUNS inputs (default 200000), after replaying every
#                          committed regression input.
# The campaign is bounded by its number of inputs and seeded, so a run is
# repeated by giving the same RUNS and seed; the summary prints both.
# Environment: CORVANE_FUZZ_SEED      libFuzzer's -seed (default 20261222;
#                                     must be a positive number),
#              CORVANE_FUZZ_BIN       a binary built by fuzz/build.sh; without
#                                     it the target is built into the work
#                                     directory of this run,
#              CORVANE_FUZZ_MAX_TIME  safety backstop in seconds (default
#                                     3600); a campaign that reaches it before
#                                     RUNS inputs fails,
#              CORVANE_FUZZ_KEEP=1    keep the work directory afterwards.
# The binary links libblas.so.3 and liblapack.so.3 dynamically; to fuzz
# against another provider (Debian: the reference one), point
# LD_LIBRARY_PATH at it, e.g.
#   LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/lapack:/usr/lib/x86_64-linux-gnu/blas
# The summary names the libraries actually loaded.
# Nothing is written into the repo: the seed corpus is copied into a temp
# directory, where new corpus entries, crash inputs and the log go.
# Exit status 0: no finding; 1: a finding (sanitizer report, failed check,
# timeout of one input, out-of-memory), a campaign cut short by the backstop,
# or a broken build.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
runs=${1:-200000}
max_time=${CORVANE_FUZZ_MAX_TIME:-3600}
seed=${CORVANE_FUZZ_SEED:-20261222}
case $runs in '' | *[!0-9]*) echo "run.sh: RUNS must be a number" >&2; exit 2 ;; esac
case $seed in '' | 0 | *[!0-9]*) echo "run.sh: CORVANE_FUZZ_SEED must be a positive number" >&2; exit 2 ;; esac

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-fuzz-run.XXXXXX")
keep=${CORVANE_FUZZ_KEEP:-0}
cleanup() { [ "$keep" = 1 ] || rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/corpus" "$work/artifacts"
cp "$here"/corpus/* "$work/corpus/"

if [ -n "${CORVANE_FUZZ_BIN:-}" ]; then
  bin=$CORVANE_FUZZ_BIN
  [ -x "$bin" ] || { echo "run.sh: $bin is not an executable" >&2; exit 1; }
else
  bin=$(bash "$here/build.sh" "$work/bin" | tail -n 1)
fi

# Small BLAS calls: one thread keeps each input quick and the run
# reproducible.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

fuzzflags=(-timeout=10 -max_len=1024 -rss_limit_mb=2048
           -artifact_prefix="$work/artifacts/" -print_final_stats=1)

status=0
nreg=0
regs=()
for f in "$here"/regressions/*; do
  [ -f "$f" ] && regs+=("$f")
done
nreg=${#regs[@]}
if [ "$nreg" -gt 0 ]; then
  if ! "$bin" "${fuzzflags[@]}" "${regs[@]}" > "$work/regressions.log" 2>&1; then
    echo "=== regression input fails ==="
    grep -E 'corvane fuzz finding|ERROR|SUMMARY|runtime error|^Running' \
      "$work/regressions.log" | head -40
    status=1
  fi
fi

start=$(date +%s)
set +e
(cd "$work" && "$bin" "${fuzzflags[@]}" -seed="$seed" -runs="$runs" \
   -max_total_time="$max_time" "$work/corpus") > "$work/fuzz.log" 2>&1
rc=$?
set -e
secs=$(( $(date +%s) - start ))

stat_runs=$(grep -E '^stat::number_of_executed_units' "$work/fuzz.log" | awk '{print $2}' | tail -n 1 || true)
cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+b' "$work/fuzz.log" | tail -n 1 || true)
nart=$(find "$work/artifacts" -type f | wc -l)

echo "=== corvane fuzz campaign ==="
echo "BLAS/LAPACK loaded: $(ldd "$bin" | awk '/libblas|liblapack/ {print $3}' | xargs readlink -f | xargs echo)"
echo "regression inputs replayed: $nreg"
echo "seed corpus: $(ls "$here/corpus" | wc -l) inputs"
echo "libFuzzer seed: $seed (repeat with CORVANE_FUZZ_SEED=$seed bash fuzz/run.sh $runs)"
echo "inputs run: ${stat_runs:-unknown} of $runs requested, in ${secs}s (backstop ${max_time}s)"
[ -n "$cov" ] && echo "final: $cov"
if [ "$rc" -eq 0 ] && ! [ "${stat_runs:-0}" -ge "$runs" ]; then
  echo "=== the campaign stopped at the ${max_time}s backstop before the requested count ==="
  status=1
fi
if [ "$rc" -ne 0 ] || [ "$nart" -ne 0 ]; then
  status=1
  keep=1
  echo "=== FINDING (libFuzzer exit $rc) ==="
  grep -E -A60 'corvane fuzz finding|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer|UndefinedBehaviorSanitizer)|runtime error|ALARM|out-of-memory' \
    "$work/fuzz.log" | head -120
  echo "artifacts:"
  find "$work/artifacts" -type f
  echo "log and artifacts kept in $work"
fi
if [ "$status" -eq 0 ]; then
  echo "result: no finding"
else
  echo "result: FAILED"
fi
exit "$status"
