#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds a small program against it twice:
# with pkg-config and with find_package(mirl). Each build must decode what the installed
# encoder wrote, through the installed module. The libraries carry their SONAMEs and export
# only the installed headers' functions; each header compiles on its own; the tree, moved
# elsewhere, still finds its module.
# The Python package, when built, installed under ~/.local, imports with nothing set, as
# Debian's python3 looks there for the user's packages.
#   install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR CXX LIBDIR [EXTRA_FLAGS]
# with MIRL_VERSION and MIRL_SOVERSION in the environment, and MIRL_PYTHON, the interpreter
# the Python package is built for, when it is.
set -euo pipefail
build=$1 source=$2 cxx=$3 libdir=$4 flags=${5:-}
exports=$source/../exports
: "${MIRL_VERSION:?}" "${MIRL_SOVERSION:?}"
unset MIRL_MODULE PYTHONPATH PYTHONNOUSERSITE PYTHONUSERBASE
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

# Each library: the file named by the version, the SONAME link, and exactly the exported
# symbols listed in exports/ (names without their parameters). Inline members of the public
# classes are left out: whether a copy is emitted (weak) depends on the optimisation.
for name in mirlhost mirlencoder mirlkernel; do
  lib=$prefix/$libdir/lib$name.so
  [ -f "$lib.$MIRL_VERSION" ] || fail "no lib$name.so.$MIRL_VERSION"
  soname=$(readelf -d "$lib.$MIRL_VERSION" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "lib$name.so.$MIRL_SOVERSION" ] || fail "lib$name SONAME is '$soname'"
  [ "$(readlink "$prefix/$libdir/$soname")" = "lib$name.so.$MIRL_VERSION" ] ||
    fail "$soname does not link to lib$name.so.$MIRL_VERSION"
  symbols=$(nm -DC --defined-only "$lib" | awk '!($2 == "W" && $3 ~ /^mirl::/) { $1 = $2 = ""; print }' |
    sed 's/^ *//; s/@@.*//; s/(.*//' | sort -u)
  expected=$(sort -u "$exports/lib$name.txt")
  [ "$symbols" = "$expected" ] ||
    fail "lib$name exports differ from exports/lib$name.txt:
$(diff <(echo "$expected") <(echo "$symbols") || true)"
done

# Each installed header compiles on its own as C++, and the C ones as C too, with the flags
# pkg-config gives.
cc=${CC:-cc}
for header in $(cd "$prefix/include/mirl" && find . -name '*.h' | sed 's|^\./||' | sort); do
  echo "#include <$header>" |
    "$cxx" -std=c++20 $flags -Wall -Wextra -Wpedantic -Werror -fsyntax-only \
      -I"$prefix/include/mirl" -x c++ - || fail "$header does not compile alone as C++"
  # The C headers are the ones written in C's comments.
  if head -n 1 "$prefix/include/mirl/$header" | grep -q '^/\*'; then
    echo "#include <$header>" |
      "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$prefix/include/mirl" \
        -x c - || fail "$header does not compile alone as C"
    c_headers+=" $header"
  fi
done
[ "${c_headers:-}" = " abi/host_kernel.h abi/mirl_abi.h host/host_kernel.h host/kernel_services.h host/mirl_abi.h host/mirl_host.h" ] ||
  fail "C headers found:${c_headers:-}"

# The manual page renders without warnings.
if command -v groff > "$work/groff.txt"; then
  warnings=$(groff -man -Tutf8 -ww -z "$prefix/share/man/man1/mirl.1" 2>&1)
  [ -z "$warnings" ] || fail "mirl.1: $warnings"
fi

# The installed tool finds the installed module on its own (../lib/mirl is not beside it, so
# this goes through the install location or the environment) and reports its version.
version=$("$prefix/bin/mirl" --version)
grep -q '^mirl [0-9]' <<<"$version" || fail "mirl --version: $version"

module=$prefix/$libdir/mirl/mirlfilter.so
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
# The flags name the installed folders as they are, with no ../ in them (pkgconf ends them
# with a space).
cflags=$(pkg-config --cflags mirl)
[ "${cflags% }" = "-I$prefix/include/mirl" ] || fail "pkg-config --cflags mirl: '$cflags'"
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

# Without a module named, the host library finds the module relative to itself, not in the
# configured install location.
found=$("$work/consumer-pc" "$work/pc-found.mirl" | sed -n 's/^module //p')
[ "$found" -ef "$module" ] || fail "the host library found the module at '$found'"

# The whole tree moved elsewhere: the tool and a program linking the host library still find
# the module, and a named module that is missing is an error.
mv "$prefix" "$work/moved"
moved=$work/moved
"$moved/bin/mirl" info "$work/pc.mirl" > "$work/info.txt" || fail "moved mirl info failed"
grep -q '45 x 21 pixels' "$work/info.txt" || fail "moved mirl info: $(cat "$work/info.txt")"
found=$(LD_LIBRARY_PATH=$moved/$libdir "$work/consumer-pc" "$work/moved.mirl" |
  sed -n 's/^module //p')
[ "$found" -ef "$moved/$libdir/mirl/mirlfilter.so" ] || fail "moved tree: module at '$found'"
if MIRL_MODULE=$prefix/$libdir/mirl/mirlfilter.so "$moved/bin/mirl" info "$work/pc.mirl" \
  > "$work/missing-out.txt" 2> "$work/missing.txt"; then
  fail "a missing MIRL_MODULE was not an error"
fi
grep -q "named by MIRL_MODULE does not exist" "$work/missing.txt" ||
  fail "missing MIRL_MODULE: $(cat "$work/missing.txt")"

# The Python package: installed with --prefix ~/.local, it lands in the user's site folder,
# which python3 searches on its own (no PYTHONPATH); it reports the tool's version and decodes
# through the module installed beside it.
if [ -n "${MIRL_PYTHON:-}" ]; then
  home=$work/home
  mkdir -p "$home"
  HOME=$home cmake --install "$build" --prefix "$home/.local" > "$work/user-install.log" ||
    { cat "$work/user-install.log"; fail "cmake --install --prefix ~/.local"; }
  (cd "$work" && HOME=$home "$MIRL_PYTHON" -c '
import sys, mirl
page = mirl.read(sys.argv[1])
print(mirl.__file__, mirl.__version__, page.pixels.shape)
' "$work/pc.mirl") > "$work/python.txt" 2>&1 || fail "import mirl from ~/.local: $(cat "$work/python.txt")"
  read -r file version shape < "$work/python.txt"
  case $file in "$home/.local/lib/python"*/site-packages/mirl/__init__.py) ;;
    *) fail "python3 imported mirl from $file" ;; esac
  [ "$version" = "$MIRL_VERSION" ] || fail "mirl.__version__ is $version"
  [ "$shape" = "(21, 45)" ] || fail "mirl.read: $(cat "$work/python.txt")"
fi
