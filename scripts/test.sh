#!/usr/bin/env bash
# Installs what the project needs, then builds and tests twice: a Release
# build, and a Debug build under the address and undefined-behaviour
# sanitizers (halting on the first error).  Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

echo "== Release build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== Debug build with address and undefined-behaviour sanitizers"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON
cmake --build build-asan -j "$jobs"
# intercept_tls_get_addr=0: the leak checker otherwise walks a stale dynamic
# TLS entry of the dlopen'ed libraries at exit and crashes ("Tracer caught
# signal 11", "DTLS ... at 0x178"); leaks are still detected.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

if [ -x scripts/smoke-bench.sh ]; then
  echo "== Benchmark smoke runs"
  bash scripts/smoke-bench.sh build
fi
echo "== all tests passed"
