#!/usr/bin/env bash
# Cross-builds the Windows module and reads its export and import tables: exactly DllMain at
# ordinal 1, fltInfo at 100 and fltLoad at 101, and imports from the host kernel DLL and the
# system only (no compiler runtime DLL the host would have to ship).
#   module_exports_test.sh SOURCE_ROOT        exits 77 (skipped) without the cross compiler
set -euo pipefail
root=$1
triplet=x86_64-w64-mingw32
if ! command -v $triplet-g++ > /dev/null || ! command -v $triplet-objdump > /dev/null; then
  echo "no $triplet toolchain (scripts/install-deps installs it); skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "module_exports_test: $*" >&2; exit 1; }

cmake -S "$root/windows" -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DMIRL_WERROR=ON > "$work/configure.log" || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$work" > "$work/build.log" || { cat "$work/build.log"; fail "build"; }
dll=$work/mirlfilter.dll
[ -f "$dll" ] || fail "no mirlfilter.dll"
$triplet-objdump -p "$dll" > "$work/headers.txt"

# Exports: "Ordinal Base B", then "[Ordinal/Name Pointer] Table" lines "[ i] name", where the
# ordinal is B + i.
exports=$(awk '
  /Ordinal Base/ { base = $NF }
  /\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
  names && /^[ \t]*\[/ { gsub(/[\[\]]/, " "); printf "%s@%d\n", $2, base + $1; next }
  names && !/^[ \t]*\[/ { names = 0 }
' "$work/headers.txt" | sort | tr '\n' ' ')
[ "$exports" = "DllMain@1 fltInfo@100 fltLoad@101 " ] || fail "exports are: $exports"

# Imports: the kernel services come from mirlkernel.dll, everything else from the system.
dlls=$(awk '/DLL Name:/ { print $3 }' "$work/headers.txt" | sort | tr '\n' ' ')
for name in $dlls; do
  case ${name,,} in
    mirlkernel.dll | kernel32.dll | msvcrt.dll | api-ms-win-crt-*) ;;
    *) fail "imports from $name (all: $dlls)" ;;
  esac
done
kernel=$(awk '/DLL Name: mirlkernel.dll/ { k = 1; next } /DLL Name:/ { k = 0 }
              k && $NF ~ /^hk/ { print $NF }' "$work/headers.txt" | sort | tr '\n' ' ')
[ -n "$kernel" ] || fail "no kernel services imported from mirlkernel.dll"
echo "exports: $exports"
echo "kernel services imported: $kernel"
