#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each on its saved corpus
# for SECONDS seconds (default 30, as CI runs them; 600 before a release):
#   bash scripts/fuzz.sh [SECONDS]
# Targets run side by side, one per core.  New inputs that the fuzzer keeps go
# to a scratch directory, so the tree's corpora stay as committed.  A crash,
# leak, timeout or out-of-memory fails the run, and its input is written into
# the target's corpus directory (crash-<hash>, ...): commit it with the fix,
# and the corpus replay tests keep it covered in the normal builds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
B=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=$(nproc)

# target:corpus directory
TARGETS=(
  halvor_stream_fuzz:fuzz/halvor/corpus
  halvor_stream_file_fuzz:fuzz/halvor/corpus
  dastrel_load_melody_fuzz:fuzz/dastrel/corpus
  nolvari_load_project_fuzz:fuzz/nolvari/corpus
  tessil_smf_fuzz:fuzz/tessil/corpus
  cli_song_setup_fuzz:fuzz/cli/corpus
  cli_count_in_fuzz:fuzz/cli/count_in_corpus
  project_load_fuzz:fuzz/project/corpus
  dastrel_decode_raw_fuzz:fuzz/dastrel/take_corpus
)
names=()
for t in "${TARGETS[@]}"; do names+=("${t%%:*}"); done

# -O1 with line tables: quick to build, and what libFuzzer runs well with.
CC=clang CXX=clang++ cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="-O1 -gline-tables-only" \
  -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" -DKESTRUNE_FUZZ=ON \
  -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=OFF >/dev/null
cmake --build "$B" -j "$jobs" --target "${names[@]}"

run_one() {  # target corpus seconds build-dir
  local target=$1 corpus=$2 seconds=$3 B=$4
  local scratch="$B/fuzz-new/$target" log="$B/fuzz-$target.log"
  rm -rf "$scratch" && mkdir -p "$scratch"
  if "$B/bin/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$corpus/" "$scratch" "$corpus" >"$log" 2>&1; then
    echo "fuzz: $target: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs in ${seconds}s, no fault"
  else
    echo "fuzz: $target FAILED; the input is in $corpus (see $log):"
    grep -m1 -A30 "ERROR\|==ERROR\|runtime error\|Test unit written" "$log" || tail -40 "$log"
    return 1
  fi
}
export -f run_one
printf '%s\n' "${TARGETS[@]}" | tr ':' ' ' |
  xargs -P "$jobs" -L 1 bash -c 'run_one "$0" "$1" '"$seconds"' '"$B"
echo "fuzz: all ${#TARGETS[@]} targets ran ${seconds}s each without a fault"
