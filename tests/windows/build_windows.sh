#!/usr/bin/env bash
# Cross-builds the Windows module and the load host for one architecture into BUILD, with
# warnings as errors. Without the cross compiler it removes BUILD, so that the tests that use
# the build skip, and exits 77 (skipped).
#   build_windows.sh SOURCE_ROOT TRIPLET BUILD    TRIPLET: x86_64-w64-mingw32 or i686-w64-mingw32
set -euo pipefail
root=$1 triplet=$2 build=$3
for tool in gcc g++ dlltool objdump; do
  if [ -z "$(type -P "$triplet-$tool")" ]; then
    rm -rf "$build"
    echo "no $triplet-$tool (scripts/install-deps installs the mingw-w64 toolchains); skipped"
    exit 77
  fi
done
mkdir -p "$build"
cmake -S "$root/windows" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DMINGW_TRIPLET="$triplet" -DMIRL_WERROR=ON > "$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; echo "build_windows: $triplet: configure failed" >&2; exit 1; }
# The linker's warnings count too (the stdcall fix-ups of a 32-bit build among them).
cmake --build "$build" > "$build/build.log" 2>&1 ||
  { cat "$build/build.log"; echo "build_windows: $triplet: build failed" >&2; exit 1; }
if grep -i 'warning' "$build/build.log"; then
  echo "build_windows: $triplet: the build warns" >&2
  exit 1
fi
ls "$build"/*.dll "$build"/*.exe
