#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds a small program against it twice:
# with pkg-config and with find_package(mirl). Each build must decode what the installed
# encoder wrote, through the installed module.
#   install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR CXX LIBDIR [EXTRA_FLAGS]
set -euo pipefail
build=$1 source=$2 cxx=$3 libdir=$4 flags=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" > "$work/install.log"

fail() { echo "install_test: $*" >&2; exit 1; }
for f in bin/mirl "$libdir/mirl/mirlfilter.so" "$libdir/libmirlkernel.so" \
         "$libdir/libmirlhost.so" "$libdir/libmirlencoder.so" \
         include/mirl/host/mirl_abi.h include/mirl/host/host_kernel.h \
         include/mirl/host/plugin_host.h include/mirl/host/mirl_host.h \
         include/mirl/encoder/encoder.h share/man/man1/mirl.1 \
         "$libdir/pkgconfig/mirl.pc" "$libdir/cmake/mirl/mirlConfig.cmake" \
         "$libdir/cmake/mirl/mirlConfigVersion.cmake" share/thumbnailers/mirl.thumbnailer \
         share/mime/packages/mirl.xml share/mirl/magic; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
# Only what the package owns: nothing from the build tree's tests or internals.
if [ -n "$(find "$prefix" -name '*test*')" ]; then fail "test files installed"; fi

# The image viewer loader, when gdk-pixbuf was there to build it, finds the host library
# relative to itself.
for loader in "$prefix/$libdir"/gdk-pixbuf-2.0/*/loaders/libpixbufloader-mirl.so; do
  [ -e "$loader" ] || continue
  # Taken whole first: with pipefail, grep -q leaving early could fail the pipe by SIGPIPE.
  links=$(ldd "$loader")
  if grep -q 'not found' <<<"$links"; then fail "$links"; fi
  grep -q "libmirlhost.so.0 => $prefix/" <<<"$links" || fail "loader links $links"
done

# The manual page renders without warnings.
if command -v groff > /dev/null; then
  warnings=$(groff -man -Tutf8 -ww -z "$prefix/share/man/man1/mirl.1" 2>&1)
  [ -z "$warnings" ] || fail "mirl.1: $warnings"
fi

# The installed tool finds the installed module on its own (../lib/mirl is not beside it, so
# this goes through the install location or the environment) and reports its version.
version=$("$prefix/bin/mirl" --version)
grep -q '^mirl [0-9]' <<<"$version" || fail "mirl --version: $version"

module=$prefix/$libdir/mirl/mirlfilter.so
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --variable=moduledir mirl)" -ef "$prefix/$libdir/mirl" ] ||
  fail "pkg-config moduledir is $(pkg-config --variable=moduledir mirl)"
# shellcheck disable=SC2086
"$cxx" -std=c++20 $flags "$source/consumer.cpp" -o "$work/consumer-pc" \
  $(pkg-config --cflags --libs mirl) -Wl,-rpath,"$prefix/$libdir" -ldl
"$work/consumer-pc" "$work/pc.mirl" "$module"

cmake -S "$source" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  > "$work/configure.log" || { cat "$work/configure.log"; fail "find_package(mirl)"; }
cmake --build "$work/cmake-build" > "$work/build.log" || { cat "$work/build.log"; fail "build"; }
[ "$(cat "$work/cmake-build/module-path.txt")" -ef "$module" ] || fail "MIRL_MODULE_PATH"
"$work/cmake-build/consumer" "$work/cmake.mirl" "$module"
