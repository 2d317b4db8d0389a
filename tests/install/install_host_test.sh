#!/usr/bin/env bash
# install_host_test.sh BUILD_DIR SOURCE_DIR [HOST_FLAGS]
# Installs into a scratch prefix and checks the package as a host developer
# meets it: the layout (versioned engine and platform library, run-time
# libraries under lib/kestrune/, headers under include/kestrune/), the headers
# as C89 and C++ with and without _WIN32, a C89 and a C++ host built through
# pkg-config (no rpath: the host's own LD_LIBRARY_PATH) and through
# find_package(Kestrune), run; the man page and bash completion against the
# program's own help.
set -euo pipefail
build=$1
src=$2
host_flags=${3:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
fail() { echo "FAIL: $*"; exit 1; }
cmake --install "$build" --prefix "$prefix" > "$scratch/install.log"

# Layout: the engine and the platform library versioned, with the usual links.
for lib in kestrune kplatform; do
  [ -f "$prefix/lib/lib$lib.so.2.2.0" ] && [ ! -L "$prefix/lib/lib$lib.so.2.2.0" ] || fail "lib/lib$lib.so.2.2.0 missing"
  [ "$(readlink "$prefix/lib/lib$lib.so.2")" = "lib$lib.so.2.2.0" ] || fail "lib/lib$lib.so.2 is no link to lib$lib.so.2.2.0"
  [ "$(readlink "$prefix/lib/lib$lib.so")" = "lib$lib.so.2" ] || fail "lib/lib$lib.so is no link to lib$lib.so.2"
  dynamic=$(readelf -d "$prefix/lib/lib$lib.so.2.2.0")
  grep -q "Library soname: \[lib$lib.so.2\]" <<<"$dynamic" || fail "lib$lib has no SONAME lib$lib.so.2"
done
for f in halvor.bin tessil.bin quamber.bin drovenn.bin saltrup.bin vindeck.bin yelbrin.bin morrant.bin \
         Nolvari.dll Dastrel.dll Brakkel.dll Zelpho.dll; do
  [ -f "$prefix/lib/kestrune/$f" ] || fail "missing lib/kestrune/$f"
  [ ! -e "$prefix/lib/$f" ] || fail "lib/$f installed beside the linker's libraries"
done
for h in kestrune.h kestrune_host.h kplatform.h; do
  [ -f "$prefix/include/kestrune/$h" ] || fail "missing include/kestrune/$h"
done

# The headers: C89 and C++, with and without _WIN32 (which once made the C
# declarations say extern "C", and kplatform.h use __declspec).
for win in "" "-D_WIN32"; do
  cc -std=c89 -pedantic-errors -Wall -Wextra -Werror $win -I"$prefix/include" -fsyntax-only "$src/headers.c" ||
    fail "the headers as C89 ${win:-without _WIN32}"
  c++ -x c++ -std=c++98 -pedantic-errors -Wall -Wextra -Werror $win -I"$prefix/include" -fsyntax-only "$src/headers.c" ||
    fail "the headers as C++98 ${win:-without _WIN32}"
  c++ -x c++ -std=c++20 -Wall -Wextra -Werror $win -I"$prefix/include" -fsyntax-only "$src/headers.c" ||
    fail "the headers as C++20 ${win:-without _WIN32}"
done

# pkg-config: no rpath, so the host runs with the prefix on its library path,
# as a Debian library is used.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
pc_flags=$(pkg-config --cflags --libs kestrune)
case "$pc_flags" in *rpath*) fail "kestrune.pc sets an rpath: $pc_flags" ;; esac
mkdir -p "$scratch/work" "$scratch/work2"
cc -std=c89 -pedantic-errors -Wall -Wextra $host_flags "$src/host.c" $pc_flags -o "$scratch/pc-c-host"
c++ -std=c++17 -Wall -Wextra $host_flags "$src/host.cpp" $pc_flags -o "$scratch/pc-cxx-host"
expect_c="version 2.2 init 0 temp 1 destroy 0"
expect_cxx="version 2.2 refused 1 init 0 midi 1 destroy 0"
out=$(LD_LIBRARY_PATH="$prefix/lib" "$scratch/pc-c-host" "$scratch/work/") || fail "pkg-config C host: $out"
[ "$out" = "$expect_c" ] || fail "pkg-config C host printed: $out"
out=$(LD_LIBRARY_PATH="$prefix/lib" "$scratch/pc-cxx-host" "$scratch/work2/") || fail "pkg-config C++ host: $out"
[ "$out" = "$expect_cxx" ] || fail "pkg-config C++ host printed: $out"

# CMake package: the imported targets carry the include directory; CMake's
# own build rpath lets the hosts run as they are.
mkdir -p "$scratch/cm"
cat > "$scratch/cm/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.25)
project(host C CXX)
find_package(Kestrune 2 REQUIRED)
add_executable(c_host "$src/host.c")
set_target_properties(c_host PROPERTIES C_STANDARD 90 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
add_executable(cxx_host "$src/host.cpp")
set_target_properties(cxx_host PROPERTIES CXX_STANDARD 17)
target_link_libraries(c_host Kestrune::kestrune Kestrune::kplatform)
target_link_libraries(cxx_host Kestrune::kestrune Kestrune::kplatform)
CM
cmake -S "$scratch/cm" -B "$scratch/cm/b" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$host_flags" \
  -DCMAKE_CXX_FLAGS="$host_flags" -DCMAKE_EXE_LINKER_FLAGS="$host_flags" > "$scratch/cm.log" || { cat "$scratch/cm.log"; fail "find_package(Kestrune)"; }
cmake --build "$scratch/cm/b" > "$scratch/cm-build.log" || { cat "$scratch/cm-build.log"; fail "building the CMake hosts"; }
rm -rf "$scratch/work/temp" "$scratch/work2/temp"
out=$("$scratch/cm/b/c_host" "$scratch/work/") || fail "CMake C host: $out"
[ "$out" = "$expect_c" ] || fail "CMake C host printed: $out"
out=$("$scratch/cm/b/cxx_host" "$scratch/work2/") || fail "CMake C++ host: $out"
[ "$out" = "$expect_cxx" ] || fail "CMake C++ host printed: $out"

# The installed program binds every run-time library from lib/kestrune/
# (none is left for the system's search path to find elsewhere).
loaded=$(KESTRUNE_WORKDIR= "$prefix/bin/kestrune" info --workdir "$scratch/work/" | grep -c "loaded from $prefix/lib/kestrune/" || true)
[ "$loaded" -eq 12 ] || fail "kestrune info loaded $loaded of the 12 run-time libraries from lib/kestrune/"

# The man page and the completion name every command the program's help
# lists, and the completion offers each command's own options.
man=$prefix/share/man/man1/kestrune.1
completion=$prefix/share/bash-completion/completions/kestrune
[ -f "$man" ] || fail "missing share/man/man1/kestrune.1"
[ -f "$completion" ] || fail "missing share/bash-completion/completions/kestrune"
program=$prefix/bin/kestrune
commands=$(LD_LIBRARY_PATH="$prefix/lib" "$program" --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && /^  [a-z]/ {print $1}')
[ -n "$commands" ] || fail "kestrune --help lists no commands"
complete_words() {  # words of the command line...; prints the completions of the last one
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kestrune; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$completion" "$@"
}
for c in $commands; do
  grep -qxF ".SS $(printf '%s' "$c" | sed 's/-/\\-/g')" "$man" || fail "the man page has no section for $c"
  # (read whole before grep -q ends early: under pipefail the writer's SIGPIPE would fail the check)
  offered=$(complete_words kestrune "${c:0:2}")
  grep -qx -- "$c" <<<"$offered" || fail "completion of ${c:0:2} does not offer $c"
  # the last long option of the command's help, offered after the command
  last=$(LD_LIBRARY_PATH="$prefix/lib" "$program" "$c" --help | awk '/^Options:/ {o = 1; next} o && /^$/ {o = 0} o' |
    grep -o '^  [^ ]*' | grep -o -- '--[a-z][a-z-]*' | tail -1)
  offered=$(complete_words kestrune "$c" "${last:0:4}")
  grep -qx -- "$last" <<<"$offered" || fail "completion of $c ${last:0:4} does not offer $last"
  grep -qF -- "$(printf '%s' "$last" | sed 's/-/\\-/g')" "$man" || fail "the man page lacks $last of $c"
done
echo "installed package works"
