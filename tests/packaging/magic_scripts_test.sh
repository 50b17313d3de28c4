#!/usr/bin/env bash
# The maintainer scripts of the mirl package on a private root (DPKG_ROOT, as dpkg gives it
# to them): the postinst adds the magic entry to etc/magic so that file(1) reading that file
# names the format, a second configure (an upgrade, the trigger) leaves one copy, and the
# prerm gives back the file as it was, the administrator's own entries before and after ours
# kept. The installed package's own check is deb_install_test.sh.
#   magic_scripts_test.sh SOURCE_DIR SAMPLE.mirl
set -euo pipefail
source=$1 sample=$2
scripts=$source/packaging/debian/mirl
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "magic_scripts_test: $*" >&2; exit 1; }

root=$work/root
mkdir -p "$root/etc" "$root/usr/share/mirl"
cp "$source/desktop/mirl.magic" "$root/usr/share/mirl/magic"
printf '# Magic local data for file(1) command.\n0\tstring\tLOCALX\tlocal test data\n' \
  > "$root/etc/magic"
chmod 644 "$root/etc/magic"
cp -p "$root/etc/magic" "$work/magic.before"
printf 'LOCALX and more\n' > "$work/local.bin"

describe() { file -b -m "$root/etc/magic" "$1"; }
[ "$(describe "$sample")" = data ] || fail "the format is known before the postinst"

DPKG_ROOT=$root sh "$scripts/postinst" configure
DPKG_ROOT=$root sh "$scripts/postinst" triggered /etc/magic
[[ $(describe "$sample") == "MIRL Proprietary bilevel image, "* ]] ||
  fail "after the postinst file says: $(describe "$sample")"
[ "$(file -b --mime-type -m "$root/etc/magic" "$sample")" = image/x-mirl ] || fail "MIME type"
[ "$(grep -c '^# Begin of the mirl package' "$root/etc/magic")" = 1 ] ||
  fail "the entry is there more than once"
# An entry the administrator adds after ours stays through the prerm.
printf '0\tstring\tLOCALY\tlater local data\n' >> "$root/etc/magic"
printf '0\tstring\tLOCALY\tlater local data\n' >> "$work/magic.before"

DPKG_ROOT=$root sh "$scripts/prerm" remove
cmp "$work/magic.before" "$root/etc/magic" || fail "the prerm left etc/magic changed"
[ "$(stat -c %a "$root/etc/magic")" = 644 ] || fail "etc/magic mode"
[ "$(describe "$work/local.bin")" = "local test data" ] || fail "the local entry is lost"
[ "$(describe "$sample")" = data ] || fail "the format is still known after the prerm"
# With no etc/magic (libmagic1 not installed) the scripts do nothing and succeed.
rm "$root/etc/magic"
DPKG_ROOT=$root sh "$scripts/postinst" configure
DPKG_ROOT=$root sh "$scripts/prerm" remove
[ ! -e "$root/etc/magic" ] || fail "the postinst made etc/magic"
echo "magic_scripts_test: passed"
