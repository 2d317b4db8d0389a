#!/usr/bin/env bash
# The main job on a fresh machine: install, build (which also makes the demo
# song and its vocal take), and render the demo with the take through
# Debian's General MIDI soundfont to an MP3.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"
out="$(pwd)/build/demo/demo_mix.mp3"
./build/bin/kestrune render build/demo/demo_song.mid -o "$out" \
  --font /usr/share/sounds/sf2/FluidR3_GM.sf2 --track build/demo/demo_take.wav@9
echo "The demo song with its vocal take is at: $out"
