#!/usr/bin/env bash
# Real-time safety: builds the CLI and its run-time libraries under clang's
# real-time sanitizer and runs `kestrune record` from the virtual capture on
# two virtual outputs in turn (the null output and the WASAPI endpoint): a
# generated song plays while a live take of 60 seconds of audio records into
# track 0 with melody recognition, the input hearing the output through the
# virtual loopback.  The device callbacks, the record procedure and the
# output's mixing are marked KESTRUNE_REALTIME_SCOPE; every allocation, lock,
# sleep or file call made in them is a report.  Zero reports, or it fails.
# Effects are bypassed by the engine today, so none run in the mix.
#   bash scripts/rtsan.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build-rtsan}
jobs=$(nproc)
CC=clang-22 CXX=clang++-22 cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS=-O1 \
  -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" -DKESTRUNE_SANITIZE_REALTIME=ON \
  -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=OFF >/dev/null
cmake --build "$B" -j "$jobs" --target kestrune_program

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# 34 bars of 4/4 at 120 quarter notes a minute (2 s a bar): a melody on a
# piano and a bass line, so that the mix, the synthesiser and the analyser work.
python3 - "$work/song.mid" <<'PY'
import struct, sys
def vlq(v):
    out = [v & 0x7F]; v >>= 7
    while v: out.append(0x80 | (v & 0x7F)); v >>= 7
    return bytes(reversed(out))
ev = b'\x00\xff\x51\x03\x07\xa1\x20' + b'\x00\xff\x58\x04\x04\x02\x18\x08' + b'\x00\xc0\x00\x00\xc1\x20'
scale = [60, 62, 64, 65, 67, 69, 71, 72]
for bar in range(34):
    for beat in range(4):
        n = scale[(bar + beat) % 8]
        ev += bytes([0, 0x90, n, 90, 0, 0x91, 36 + bar % 12, 80])
        ev += vlq(180) + bytes([0x80, n, 0, 0, 0x81, 36 + bar % 12, 0])
        ev += vlq(12) + bytes([0xB0, 7, 100])
ev += b'\x00\xff\x2f\x00'
open(sys.argv[1], 'wb').write(b'MThd' + struct.pack('>IHHH', 6, 0, 1, 192) + b'MTrk' + struct.pack('>I', len(ev)) + ev)
PY

symbolizer=$(command -v llvm-symbolizer-22 || command -v llvm-symbolizer || true)
# Unsymbolized, a report names only addresses: the suppressions (by function
# name) cannot match, and FluidSynth's render shows as unsafe-library-call in
# the sanitizer's own interceptors (kestrune+0x36aaf, free).
if [ -z "$symbolizer" ]; then
  echo "rtsan: no llvm-symbolizer (package llvm): the reports could not be matched against scripts/rtsan.supp" >&2
  exit 1
fi
# scripts/rtsan.supp: only third-party code that cannot be changed (each entry says why).
export RTSAN_OPTIONS="halt_on_error=false:external_symbolizer_path=$symbolizer:suppressions=$PWD/scripts/rtsan.supp"
# Only the virtual endpoints: a sound server left by an earlier step (the
# device tests start JACK and PulseAudio servers) would add its own endpoints
# and move the codes below off the virtual ones.
export PULSE_SERVER="unix:/nonexistent/kestrune-none-$$" JACK_DEFAULT_SERVER="kestrune-none-$$"
export KESTRUNE_VIRTUAL_LOOPBACK=1 KESTRUNE_VIRTUAL_SPEED=${KESTRUNE_VIRTUAL_SPEED:-4}
failed=0
# family:input:output: the virtual capture with the null output (normal
# devices, whose mixing thread renders the mix) and the WASAPI virtual
# endpoints (the output's thread pulls the mix).
record_once() {  # family input output attempt
  local family=$1 input=$2 output=$3 attempt=$4
  log="$B/rtsan-$family$attempt.log"
  status=0
  "$B/bin/kestrune" record "$work/song.mid" --input "$input" --output-device "$output" --from-bar 1 --punch-in 2 \
    --punch-out 32 --track 0 -o "$work/take.wav" --melody "$work/melody.csv" --workdir "$work/ws" >"$log" 2>&1 ||
    status=$?
  reports=$(grep -c "ERROR: RealtimeSanitizer" "$log" || true)
  # The take must hold the 30 punched bars: 60 seconds of audio went through.
  seconds=$(python3 -c "import wave,sys; w=wave.open(sys.argv[1]); print(int(w.getnframes()/w.getframerate()))" \
    "$work/take.wav" 2>/dev/null || echo 0)
  rm -f "$work/take.wav"
  echo "rtsan: $family output: exit status $status, take of ${seconds}s, $reports real-time sanitizer reports"
}
for run in normal:0:1 endpoint:65537:65536; do
  IFS=: read -r family input output <<<"$run"
  record_once "$family" "$input" "$output" ""
  # A take that failed without a report says nothing about real-time
  # safety, but a starved machine may fail one for reasons of its own: it
  # is run once more, and logged; any report fails.
  if [ "$reports" -eq 0 ] && { [ "$status" -ne 0 ] || [ "$seconds" -lt 60 ]; }; then
    echo "rtsan: $family output: the take failed without a report (log $log); once more"
    tail -5 "$log"
    record_once "$family" "$input" "$output" "-again"
  fi
  if [ "$reports" -ne 0 ]; then
    grep -A25 "ERROR: RealtimeSanitizer" "$log" | head -150 || true
    tail -5 "$log"
    failed=1
  elif [ "$status" -ne 0 ] || [ "$seconds" -lt 60 ]; then
    # No real-time fault, but a take lost twice is a defect of the take path
    # (the endpoint take that came back empty on starved cores was the CLI
    # giving up on the take's processing after 15 s).
    echo "rtsan: the $family take failed twice without a report (log $log)"
    tail -5 "$log"
    failed=1
  fi
done
exit "$failed"
