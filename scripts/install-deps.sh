#!/usr/bin/env bash
# Installs every Debian package Kestrune needs to build, test and benchmark.
# Idempotent and non-interactive: safe to run on a fresh machine or again.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev lld
  clang-22 libclang-rt-22-dev  # the real-time sanitizer (scripts/rtsan.sh)
  llvm  # llvm-symbolizer: rtsan.sh's suppressions match reports by function name
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  # audio run-time libraries
  libsndfile1-dev libmpg123-dev libsoxr-dev libebur128-dev libkissfft-dev libfluidsynth-dev
  libflac-dev libmp3lame-dev zlib1g-dev libsoundtouch-dev liblilv-dev lv2-dev libsuil-dev
  libjack-jackd2-dev jackd2 libpulse-dev pulseaudio libasound2-dev libpng-dev
  # soundfonts and peers for tests and benchmarks
  timgm6mb-soundfont fluid-soundfont-gm fluidsynth flac lame sox
  aubio-tools python3-mir-eval python3-numpy
  # LV2 plug-ins (instruments, effects, an X11 editor), the editor test's X server, the plug-in peer
  mda-lv2 swh-lv2 lsp-plugins-lv2 xvfb lv2file
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to enable real-time priority; answer no so the install never waits.
echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
