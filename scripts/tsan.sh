#!/usr/bin/env bash
# ThreadSanitizer: builds the tests labelled "threads" (and the CLI with its
# run-time libraries, which some of them run) with -fsanitize=thread and runs
# them.  scripts/tsan.supp silences only libraries built without the
# sanitizer (FluidSynth's OpenMP workers, GLib); the engine's code is never
# suppressed.
#   bash scripts/tsan.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build-tsan}
jobs=$(nproc)
# -O1 with line tables: quicker to build than Release, and the reports name lines.
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="-O1 -g1" -DCMAKE_CXX_FLAGS="-O1 -g1" \
  -DKESTRUNE_SANITIZE_THREAD=ON -DKESTRUNE_BENCH=OFF >/dev/null
cmake --build "$B" -j "$jobs" --target kestrune_threads_tests
# Exit code 66 marks a report in programs that would otherwise pass.
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:history_size=5:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
# Two at a time a core: the thread tests wait on their threads and on the
# virtual devices' clocks (one to a core left the processors half idle).
ctest --test-dir "$B" -L threads --output-on-failure -j $((2 * jobs))
