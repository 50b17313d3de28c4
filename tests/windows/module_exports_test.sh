#!/usr/bin/env bash
# Reads the export and import tables of the cross-built Windows module: exactly DllMain at
# ordinal 1, fltInfo at 100 and fltLoad at 101, undecorated, nothing at 2 to 99 or beyond;
# imports from the host kernel DLL and the system only (no compiler runtime DLL the host
# would have to ship).
#   module_exports_test.sh TRIPLET BUILD    BUILD: made by build_windows.sh; exits 77
#                                           (skipped) when it is not there
set -euo pipefail
triplet=$1 build=$2
dll=$build/mirlfilter.dll
if [ ! -f "$dll" ]; then
  echo "no $dll: not cross-built (windows_build_* says why); skipped"
  exit 77
fi
fail() { echo "module_exports_test: $triplet: $*" >&2; exit 1; }
headers=$(mktemp)
trap 'rm -f "$headers"' EXIT
"$triplet-objdump" -p "$dll" > "$headers"

# "Export Address Table -- Ordinal Base B" lists "[ i] +base[ o] RVA Export RVA" for every
# ordinal o in use; "[Ordinal/Name Pointer] Table" lines "[ i] name", whose ordinal is B + i.
sed -n '/^Export Address Table/,/^$/p; /^\[Ordinal\/Name Pointer\] Table/,/^$/p' "$headers"
ordinals=$(awk '/^Export Address Table --/ { t = 1; next } t && /^$/ { t = 0 }
                t && /Export RVA/ { sub(/.*\+base\[ */, ""); sub(/\].*/, ""); print }' "$headers" |
  tr '\n' ' ')
[ "$ordinals" = "1 100 101 " ] || fail "ordinals in use: $ordinals"
exports=$(awk '
  /Ordinal Base/ { base = $NF }
  /\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
  names && /^[ \t]*\[/ { gsub(/[\[\]]/, " "); printf "%s@%d\n", $2, base + $1; next }
  names && !/^[ \t]*\[/ { names = 0 }
' "$headers" | sort | tr '\n' ' ')
[ "$exports" = "DllMain@1 fltInfo@100 fltLoad@101 " ] || fail "exports are: $exports"

# Imports: the kernel services come from mirlkernel.dll, everything else from the system.
dlls=$(awk '/DLL Name:/ { print $3 }' "$headers" | sort | tr '\n' ' ')
for name in $dlls; do
  case ${name,,} in
    mirlkernel.dll | kernel32.dll | msvcrt.dll | api-ms-win-crt-*) ;;
    *) fail "imports from $name (all: $dlls)" ;;
  esac
done
kernel=$(awk '/DLL Name: mirlkernel.dll/ { k = 1; next } /DLL Name:/ { k = 0 }
              k && $NF ~ /^hk/ { print $NF }' "$headers" | sort | tr '\n' ' ')
[ -n "$kernel" ] || fail "no kernel services imported from mirlkernel.dll"
echo "$triplet exports: $exports"
echo "$triplet imports: $dlls"
echo "kernel services imported: $kernel"
