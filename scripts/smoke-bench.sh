#!/usr/bin/env bash
# Smoke runs of the benchmarks (CI): each line runs one benchmark in its smoke mode.
set -euo pipefail
B=${1:-build}
"$B"/bench/render_bench --smoke
"$B"/bench/melody_bench --smoke
"$B"/bench/devices_bench --smoke
"$B"/bench/midi_bench --smoke
"$B"/bench/mixer_bench --smoke
"$B"/bench/recognition_bench --smoke
"$B"/bench/playback_bench --smoke
"$B"/bench/recording_bench --smoke
"$B"/bench/effects_bench --smoke
"$B"/bench/notes_bench --smoke
"$B"/bench/plugins_bench --smoke
