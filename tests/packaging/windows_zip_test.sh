#!/usr/bin/env bash
# Checks the Windows zip that `make windows-zip` made: its files are exactly those listed in
# windows/mirl-windows.files, each DLL is of its folder's architecture with the exports 1, 100
# and 101 and nothing else, and the packed headers compile on their own for both widths
# (their layout assertions included).
#   windows_zip_test.sh FOLDER    FOLDER holds one mirl-windows-VERSION.zip
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "windows_zip_test: $*" >&2; exit 1; }
zips=("$1"/mirl-windows-*.zip)
[ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || fail "no single mirl-windows-*.zip in $1"
zip=${zips[0]}
name=$(basename "$zip" .zip)
version=${name#mirl-windows-}

python3 - "$zip" "$work" > "$work/files" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    z.extractall(sys.argv[2] + "/root")
    for entry in z.infolist():
        if not entry.is_dir():
            print(entry.filename, entry.file_size)
PY
awk '{ print $1 }' "$work/files" | sed "s|$version|@VERSION@|g" | sort > "$work/names"
diff -u "$here/windows/mirl-windows.files" "$work/names" ||
  fail "$zip holds other files than windows/mirl-windows.files"
root=$work/root/$name

for pair in x86:i686-w64-mingw32:pei-i386 x64:x86_64-w64-mingw32:pei-x86-64; do
  IFS=: read -r folder triplet format <<< "$pair"
  dll=$root/$folder/mirlfilter.dll
  header=$("$triplet-objdump" -f "$dll")
  [[ $header == *"file format $format"* ]] || fail "$folder/mirlfilter.dll is not $format: $header"
  exports=$("$triplet-objdump" -p "$dll" | awk '
    /Ordinal Base/ { base = $NF }
    /\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
    names && /^[ \t]*\[/ { gsub(/[\[\]]/, " "); printf "%s@%d ", $2, base + $1; next }
    names { names = 0 }')
  [ "$exports" = "DllMain@1 fltInfo@100 fltLoad@101 " ] || fail "$folder exports: $exports"
  printf '#include "abi/host_kernel.h"\n#include "abi/mirl_abi.h"\n' > "$work/use.c"
  "$triplet-gcc" -std=c11 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I "$root/include" \
    "$work/use.c" || fail "the packed headers do not compile for $triplet"
  echo "$folder/mirlfilter.dll: $format, exports $exports"
done
grep -q 'ordinal 101' "$root/README.txt" || fail "the README does not give the ordinals"
cat "$work/files"
echo "windows_zip_test: $name checked"
