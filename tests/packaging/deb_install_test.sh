#!/usr/bin/env bash
# Installs the Debian packages that `make deb` made on this machine (as root), checks that
# what they hold works from the system's own places, removes them and checks that no file of
# theirs is left behind. Changes the running system, so `make deb-check` runs it, not
# `make check`.
#   deb_install_test.sh PACKAGE_DIR SAMPLE.mirl
set -euo pipefail
dir=$1 sample=$(realpath "$2")
[ "$(id -u)" -eq 0 ] || { echo "deb_install_test: needs root (dpkg -i)" >&2; exit 1; }
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
packages=(libmirl0 mirl libmirl-dev python3-mirl)
debs=()
for p in "${packages[@]}"; do debs+=("$(ls "$dir/$p"_*_"$arch".deb)"); done
work=$(mktemp -d)
installed=0
# A failed check still removes what it installed.
cleanup() {
  if [ $installed -eq 1 ]; then dpkg --purge python3-mirl libmirl-dev mirl libmirl0 > "$work/cleanup.log" 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
unset MIRL_MODULE GDK_PIXBUF_MODULE_FILE MAGIC PYTHONPATH XDG_CURRENT_DESKTOP
fail() { echo "deb_install_test: FAILED: $*" >&2; exit 1; }
step() { echo "deb_install_test: $*"; }

# Every file outside dpkg's and apt's own records, caches and logs.
snapshot() {
  find /usr /etc /var /opt -xdev \( -path /var/lib/dpkg -o -path /var/log -o -path /var/cache \
    -o -path /var/lib/apt -o -path /var/tmp -o -path /var/lib/systemd \) -prune -o -print |
    sort > "$1"
}

for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>&1 || true)
  if [[ $status == *"install ok installed"* ]]; then
    step "removing the $p installed before"
    dpkg -r "$p" > "$work/pre-remove.log"
  fi
done
snapshot "$work/before.txt"
# The local magic file that mirl's postinst adds its entry to, as it was.
cp -p /etc/magic "$work/etc-magic.before"

step "dpkg -i ${debs[*]##*/}"
installed=1
dpkg -i "${debs[@]}" > "$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Package} ${Version} ${Installed-Size} KiB ${Status}\n' "$p"
done

# The tool from /usr/bin, finding its module on its own.
step "mirl info ${sample##*/}"
/usr/bin/mirl info "$sample" | tee "$work/info.txt"
grep -q 'MIRL Proprietary' "$work/info.txt" || fail "mirl info"
# Taken whole first: with pipefail, grep -q leaving early could fail the pipe by SIGPIPE.
linked=$(ldconfig -p)
grep -q "libmirlhost.so.0 .*/lib/$multiarch/libmirlhost.so.0" <<< "$linked" ||
  fail "libmirlhost is not in the linker cache"

# The system's loader cache, updated by gdk-pixbuf's trigger, lists the loader; the
# thumbnailer makes a PNG from a .mirl file with it.
cache=$(ls /usr/lib/"$multiarch"/gdk-pixbuf-2.0/*/loaders.cache)
grep -q 'libpixbufloader-mirl.so' "$cache" || fail "the loader is not in $cache"
cp "$sample" "$work/page.mirl"
step "gdk-pixbuf-thumbnailer -s 128 page.mirl thumbnail.png"
gdk-pixbuf-thumbnailer -s 128 "$work/page.mirl" "$work/thumbnail.png" ||
  fail "gdk-pixbuf-thumbnailer"
file "$work/thumbnail.png" | tee "$work/thumbnail.txt"
grep -q 'PNG image data, [0-9]* x 128,' "$work/thumbnail.txt" || fail "thumbnail"

# The type: by file(1) with no magic file named (libmagic's own search, which takes the entry
# in /etc/magic), under a name that says nothing; by xdg-mime outside a desktop session (no
# XDG_CURRENT_DESKTOP: it asks file(1)); and by shared-mime-info (its database updated by its
# trigger), as GNOME's programs ask.
cp "$sample" "$work/page.bin"
step "file page.bin"
described=$(file --brief "$work/page.bin")
echo "$described"
[[ $described == "MIRL Proprietary bilevel image, "* ]] || fail "file says $described"
type=$(file --brief --mime-type "$work/page.bin")
[ "$type" = image/x-mirl ] || fail "file --mime-type says $type"
for desktop in "" GNOME; do
  step "XDG_CURRENT_DESKTOP=$desktop xdg-mime query filetype page.mirl"
  type=$(env ${desktop:+XDG_CURRENT_DESKTOP=$desktop} xdg-mime query filetype "$work/page.mirl")
  echo "$type"
  [ "$type" = image/x-mirl ] || fail "xdg-mime (XDG_CURRENT_DESKTOP=$desktop) says $type"
done

# The Python package, from Debian's python3 with nothing set: its version is the tool's, and it
# decodes the sample through the installed module. An import as root writes no byte code that
# dpkg -r would leave (the postinst compiled it).
step "python3 -c 'import mirl'"
(cd "$work" && /usr/bin/python3 -c '
import sys, mirl
page = mirl.read(sys.argv[1])
print(mirl.__file__, mirl.__version__, page.pixels.shape)
' "$sample") | tee "$work/python.txt" || fail "import mirl"
tool_version=$(/usr/bin/mirl --version | sed 's/^mirl //')
grep -q "^/usr/lib/python3/dist-packages/mirl/__init__.py $tool_version (" "$work/python.txt" ||
  fail "python3: $(cat "$work/python.txt"), the tool $tool_version"

# A C program built with pkg-config decodes the sample through the installed libraries.
cat > "$work/decode.c" << 'PROGRAM'
#include <host/mirl_host.h>
#include <stdio.h>

static int rows;
static long ones;
static int32_t width;

static int onBegin(void* user, const MirlImage* image) {
  (void)user;
  width = image->width;
  return 0;
}

static int onRow(void* user, const uint8_t* pixels, int32_t index) {
  (void)user;
  rows = index + 1;
  for (int32_t x = 0; x < width; ++x) ones += (pixels[x / 8] >> (7 - x % 8)) & 1;
  return 0;
}

int main(int argc, char** argv) {
  char message[512] = "";
  MirlHost* host = mirlHostOpen(NULL, message, sizeof message);
  if (host == NULL) {
    fprintf(stderr, "%s\n", message);
    return 1;
  }
  MirlImage image;
  int result = mirlHostIdentify(host, argv[argc - 1], &image, message, sizeof message);
  if (result == MIRL_HOST_OK) {
    result = mirlHostDecode(host, argv[argc - 1], onBegin, onRow, NULL, message, sizeof message);
  }
  mirlHostClose(host);
  if (result != MIRL_HOST_OK || rows != image.height) {
    fprintf(stderr, "decode: %d, %d of %d rows: %s\n", result, rows, image.height, message);
    return 1;
  }
  printf("decoded %d x %d, %ld pixels of value 1\n", image.width, image.height, ones);
  return 0;
}
PROGRAM
cflags=$(pkg-config --cflags mirl)
[ "${cflags% }" = "-I/usr/include/mirl" ] || fail "pkg-config --cflags mirl: '$cflags'"
step "cc decode.c \$(pkg-config --cflags --libs mirl)"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$work/decode.c" -o "$work/decode" \
  $(pkg-config --cflags --libs mirl) || fail "building against pkg-config mirl"
"$work/decode" "$sample" || fail "the pkg-config program"

step "dpkg -r ${packages[*]}"
dpkg -r python3-mirl libmirl-dev mirl libmirl0 > "$work/remove.log" 2>&1 ||
  { cat "$work/remove.log"; fail "dpkg -r"; }
installed=0
snapshot "$work/after.txt"
if ! diff "$work/before.txt" "$work/after.txt" > "$work/left.txt"; then
  cat "$work/left.txt"
  fail "the file list differs after dpkg -r"
fi
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>&1 || true)
  # No package is kept as config-files (which a postrm or a conffile would do).
  case $status in *not-installed | *'no packages found'*) ;; *) fail "$p is left as '$status'" ;; esac
  listed=$(dpkg-query -L "$p" 2>&1 || true)
  [[ -z $listed || $listed == *"does not contain any files"* || $listed == *"not installed"* ]] ||
    fail "dpkg still lists files of $p: $listed"
done
cmp "$work/etc-magic.before" /etc/magic || fail "/etc/magic differs after dpkg -r"
[ "$(stat -c %a /etc/magic)" = "$(stat -c %a "$work/etc-magic.before")" ] || fail "/etc/magic mode"
file --brief "$work/page.bin" | grep -q MIRL && fail "file still knows the type after dpkg -r"
dpkg --purge python3-mirl libmirl-dev mirl libmirl0 > "$work/purge.log" 2>&1 || fail "dpkg --purge"
snapshot "$work/purged.txt"
cmp -s "$work/before.txt" "$work/purged.txt" || fail "the file list differs after dpkg --purge"
step "removed: $(wc -l < "$work/before.txt") files and folders before and after, the same"
step "passed"
