#!/usr/bin/env bash
# Runs the whole test suite N times in a row (default 100) in an existing
# build (default build-asan, the sanitizer build; run scripts/test.sh or
# configure it first) and stops at the first failing run.  Prints how many
# runs passed and how long they took.
#   bash scripts/stress.sh [N] [BUILD_DIR]
# JOBS=K runs K tests at a time (default: one per core), for a machine that
# others share.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-100}
B=${2:-build-asan}
jobs=${JOBS:-$(nproc)}
[ -d "$B" ] || { echo "stress: no build in $B" >&2; exit 2; }
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
start=$(date +%s)
passed=0
for ((i = 1; i <= runs; i++)); do
  if ! ctest --test-dir "$B" -j "$jobs" --output-on-failure >"$B/stress-run.log" 2>&1; then
    grep -A3 "tests FAILED" "$B/stress-run.log" || true
    echo "stress: run $i of $runs FAILED after $passed green runs in $(( $(date +%s) - start ))s (log: $B/stress-run.log)"
    exit 1
  fi
  passed=$i
  echo "stress: run $i green ($(( $(date +%s) - start ))s so far)"
done
echo "stress: $passed of $runs runs green in $(( $(date +%s) - start ))s"
