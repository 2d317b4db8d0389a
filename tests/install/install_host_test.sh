#!/usr/bin/env bash
# install_host_test.sh BUILD_DIR SOURCE_DIR [HOST_CFLAGS]
set -euo pipefail
build=$1
src=$2
host_flags=${3:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" > "$scratch/install.log"
for f in libkestrune.so libkplatform.so halvor.bin tessil.bin quamber.bin drovenn.bin saltrup.bin vindeck.bin \
         yelbrin.bin morrant.bin Nolvari.dll Dastrel.dll Brakkel.dll Zelpho.dll; do
  [ -e "$scratch/prefix/lib/$f" ] || { echo "missing lib/$f"; exit 1; }
done
mkdir -p "$scratch/work"

# pkg-config host
export PKG_CONFIG_PATH="$scratch/prefix/lib/pkgconfig"
cc $host_flags "$src/host.c" $(pkg-config --cflags --libs kestrune) -o "$scratch/pc-host"
"$scratch/pc-host" "$scratch/work/" | grep -qx "init 0 temp 1 destroy 0"

# CMake package host
mkdir -p "$scratch/cm"
cat > "$scratch/cm/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.25)
project(host C)
find_package(Kestrune REQUIRED)
add_executable(host "$src/host.c")
target_link_libraries(host Kestrune::kestrune Kestrune::kplatform)
CM
cmake -S "$scratch/cm" -B "$scratch/cm/b" -DCMAKE_PREFIX_PATH="$scratch/prefix" -DCMAKE_C_FLAGS="$host_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$host_flags" > "$scratch/cm.log"
cmake --build "$scratch/cm/b" > "$scratch/cm-build.log"
rm -rf "$scratch/work/temp"
"$scratch/cm/b/host" "$scratch/work/" | grep -qx "init 0 temp 1 destroy 0"
echo "installed hosts work"
