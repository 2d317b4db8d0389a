#!/usr/bin/env bash
# Installs what the project needs, then builds and tests: a Release build, a
# Debug build under the address and undefined-behaviour sanitizers (halting on
# the first error; the benchmarks are not built there), the tests labelled
# "threads" run twenty times in a row under that build, the benchmark smoke
# runs, every fuzz target for 30 s, a ThreadSanitizer build of the thread
# tests and the real-time sanitizer run of the CLI.  Every step runs; exits
# non-zero when any failed, naming them.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || exit 1
jobs=$(nproc)
failed=()
step() {  # name command...
  local name=$1
  shift
  echo "== $name"
  local start=$SECONDS
  if "$@"; then
    echo "== $name: passed in $((SECONDS - start))s"
  else
    echo "== $name: FAILED after $((SECONDS - start))s"
    failed+=("$name")
    return 1
  fi
}

release() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release &&
    cmake --build build -j "$jobs" &&
    ctest --test-dir build --output-on-failure -j "$jobs"
}
# -g1: line tables for the reports' stacks, without the variables' debug
# information that made the objects and links of this build slow.
asan_build() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DKESTRUNE_SANITIZE=ON -DKESTRUNE_BENCH=OFF &&
    cmake --build build-asan -j "$jobs"
}
# intercept_tls_get_addr=0: the leak checker otherwise walks a stale dynamic
# TLS entry of the dlopen'ed libraries at exit and crashes ("Tracer caught
# signal 11", "DTLS ... at 0x178"); leaks are still detected.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

step "Release build and tests" release
if step "Debug build with address and undefined-behaviour sanitizers" asan_build; then
  # The thread tests run in the next step, twenty times each.
  step "Sanitizer tests" ctest --test-dir build-asan -LE threads --output-on-failure -j "$jobs"
  # A thread test that fails one run in twenty fails here (CI's time is
  # bounded; scripts/stress.sh repeats the whole suite for longer).  Two at a
  # time a core: these tests wait on their threads and the virtual devices'
  # clocks, and kept the processors two-thirds idle one to a core.
  step "Thread tests repeated under the sanitizers" \
    ctest --test-dir build-asan -L threads --repeat until-fail:20 --output-on-failure -j $((2 * jobs))
fi
if [ -x scripts/smoke-bench.sh ] && [ -d build/bench ]; then
  step "Benchmark smoke runs" bash scripts/smoke-bench.sh build
fi
step "Fuzz targets, 30 s each" bash scripts/fuzz.sh 30
step "ThreadSanitizer build of the thread tests" bash scripts/tsan.sh
# Any report from the real-time sanitizer fails the step.
step "Real-time sanitizer run of the CLI" bash scripts/rtsan.sh

if [ ${#failed[@]} -ne 0 ]; then
  echo "== FAILED steps:"
  printf '   %s\n' "${failed[@]}"
  exit 1
fi
echo "== all tests passed"
