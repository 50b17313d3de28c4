#!/usr/bin/env bash
# Runs the cross-built load host under Wine on a table of files and diffs its lines against
# the same host built natively with the native module: results, FileInfo, rows (their hash),
# row flags, palette and orientation, and the kernel's balance of allocations and opens.
# Skipped (77) when the Windows build or Wine is missing, saying which.
#   wine_load_test.sh TRIPLET BUILD PREFIX NATIVE_HOST NATIVE_MODULE SOURCE_ROOT
#     BUILD: made by build_windows.sh; PREFIX: made by wine_prefix.sh setup
set -euo pipefail
triplet=$1 build=$2 prefix=$3 native_host=$4 native_module=$5 root=$6
if [ ! -f "$build/mirl-load-host.exe" ]; then
  echo "no $build/mirl-load-host.exe: not cross-built (windows_build_* says why); skipped"
  exit 77
fi
if [ -f "$prefix.unavailable" ]; then
  echo "Wine cannot start: $(cat "$prefix.unavailable"); skipped"
  exit 77
fi
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY WAYLAND_DISPLAY
fail() { echo "wine_load_test: $triplet: $*" >&2; exit 1; }
trap 'echo "wine_load_test: $triplet: line $LINENO failed: $BASH_COMMAND" >&2' ERR

# Wine's own command interpreter of this architecture shows whether Wine starts its programs.
case $triplet in
  x86_64-*) shell='C:\windows\system32\cmd.exe' ;;
  *) shell='C:\windows\syswow64\cmd.exe' ;;
esac
if ! probe=$(timeout 60 wine "$shell" /c exit 0 2>&1); then
  echo "Wine cannot start $triplet programs: $probe; skipped"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$root/examples/sample.mirl" whole.mirl
cp "$root/tests/fixtures/damaged/small-v2-whole.mirl" odd-sized.mirl
head -c 9000 whole.mirl > truncated.mirl
head -c 20 whole.mirl > short.mirl
printf 'P4\n# a bilevel image of another format, longer than a header\n8 2\n\377\000' > other.pbm
cp whole.mirl 'naïve-名前.mirl'
# The sample's header claiming 65535 x 65535 pixels, and 16 bytes of its coded stream.
{ head -c 16 whole.mirl; printf '\377\377\377\377'; head -c 40 whole.mirl | tail -c 20; } > huge.mirl
printf '%s\t%s\n' whole whole.mirl 'odd-sized 203x97' odd-sized.mirl truncated truncated.mirl \
  'short header' short.mirl 'not this format' other.pbm missing missing.mirl \
  'not ascii' 'naïve-名前.mirl' 'huge header, few bytes' huge.mirl > list.txt

"$native_host" "$native_module" list.txt > native.txt || fail "the native host failed: $(cat native.txt)"
status=0
timeout 120 wine "$build/mirl-load-host.exe" mirlfilter.dll list.txt > wine.txt 2> wine.err ||
  status=$?
[ $status -eq 0 ] || fail "the host under Wine failed (exit status $status): $(cat wine.txt wine.err)"
status=0
timeout 60 wine "$build/mirl-load-host.exe" --layout > layout.txt 2>&1 || status=$?
[ $status -eq 0 ] || fail "the host's --layout under Wine failed (exit status $status): $(cat layout.txt)"
cat layout.txt
echo "native:"
cat native.txt
echo "$triplet under Wine:"
cat wine.txt
diff -u native.txt wine.txt || fail "the lines under Wine differ from the native ones"
echo "wine_load_test: $triplet: $(grep -c ': info=' wine.txt) files, the same lines as native"
