#!/usr/bin/env bash
# Checks the Debian packages that `make deb` made, without installing them: each package's
# files are exactly those listed in deb/PACKAGE.files, its control fields name the right
# version, section and dependencies, the tool unpacked from them runs, and lintian reports
# no error (its warnings are printed).
#   deb_contents_test.sh PACKAGE_DIR SAMPLE.mirl
set -euo pipefail
dir=$1 sample=$2
here=$(cd "$(dirname "$0")" && pwd)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "deb_contents_test: $*" >&2; exit 1; }

deb() { # PACKAGE: its one .deb in the folder
  local found=("$dir/$1"_*_"$arch".deb)
  [ ${#found[@]} -eq 1 ] && [ -f "${found[0]}" ] || fail "no single $1 package in $dir"
  echo "${found[0]}"
}
field() { dpkg-deb -f "$(deb "$1")" "$2"; }

version=$(field libmirl0 Version)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+-[0-9]+$ ]] || fail "libmirl0 version is '$version'"

# Package, section, and dependencies that must be there (dpkg-shlibdeps adds the rest).
checks=(
  "mirl|graphics|libmirl0 (= $version)|libpng16-16|libtiff6|libgdk-pixbuf-2.0-0|libstdc++6"
  "libmirl0|libs|libc6|libstdc++6"
  "libmirl-dev|libdevel|libmirl0 (= $version)"
  "python3-mirl|python|libmirl0 (= $version)|python3-numpy"
)
for check in "${checks[@]}"; do
  IFS='|' read -r -a want <<< "$check"
  package=${want[0]}
  file=$(deb "$package")
  [ "$(field "$package" Package)" = "$package" ] || fail "$file: Package field"
  [ "$(field "$package" Version)" = "$version" ] || fail "$package: version differs"
  [ "$(field "$package" Architecture)" = "$arch" ] || fail "$package: architecture"
  [ "$(field "$package" Section)" = "${want[1]}" ] || fail "$package: section"
  [ -n "$(field "$package" Maintainer)" ] || fail "$package: no maintainer"
  [ "$(field "$package" Installed-Size)" -gt 0 ] || fail "$package: no installed size"
  depends=$(field "$package" Depends)
  for need in "${want[@]:2}"; do
    [[ ", $depends," == *", $need"[\ ,]* ]] || fail "$package does not depend on $need: $depends"
  done
  # The files, symbolic links included, against the list (the library folder as @MULTIARCH@).
  dpkg-deb -c "$file" | awk '$1 !~ /^d/ { print $6 }' |
    sed "s|^\./||; s|$multiarch|@MULTIARCH@|g; s|cpython-[0-9]*-|cpython-@PYTHON_ABI@-|" |
    sort > "$work/$package.files"
  diff -u "$here/deb/$package.files" "$work/$package.files" ||
    fail "$package holds other files than deb/$package.files"
  echo "$package $version: $(field "$package" Installed-Size) KiB installed; Depends: $depends"
done

# The binding is for one Python version: python3 (>= 3.N), python3 (<< 3.N+1).
[[ $(field python3-mirl Depends) =~ python3\ \(\>=\ 3\.([0-9]+)\),\ python3\ \(\<\<\ 3\.([0-9]+)\) ]] &&
  [ $((BASH_REMATCH[1] + 1)) -eq "${BASH_REMATCH[2]}" ] ||
  fail "python3-mirl's Python version: $(field python3-mirl Depends)"

# The library package runs ldconfig through its trigger, with no maintainer script (a postrm
# would leave it in state config-files after dpkg -r), and declares its libraries.
dpkg-deb --info "$(deb libmirl0)" triggers | grep -qx 'activate-noawait ldconfig' ||
  fail "libmirl0 has no ldconfig trigger"
dpkg-deb --ctrl-tarfile "$(deb libmirl0)" | tar -t | sed 's|^\./||' | sort | tr '\n' ' ' > "$work/control.txt"
[ "$(cat "$work/control.txt")" = " control md5sums shlibs triggers " ] ||
  fail "libmirl0 control files: $(cat "$work/control.txt")"
# No package keeps a postrm: each leaves no trace after dpkg -r. mirl watches /etc/magic.
for package in mirl libmirl0 libmirl-dev python3-mirl; do
  if dpkg-deb --info "$(deb "$package")" postrm > /dev/null 2>&1; then fail "$package has a postrm"; fi
done
dpkg-deb --info "$(deb mirl)" triggers | grep -qx 'interest-noawait /etc/magic' ||
  fail "mirl does not watch /etc/magic"
shlibs=$(dpkg-deb --info "$(deb libmirl0)" shlibs)
for lib in mirlhost mirlencoder mirlkernel; do
  grep -qx "lib$lib 0 libmirl0 (>= $version)" <<< "$shlibs" || fail "shlibs: $shlibs"
done

# The packaged tool, unpacked, runs the packaged module.
for package in mirl libmirl0; do dpkg-deb -x "$(deb "$package")" "$work/root"; done
lib=$work/root/usr/lib/$multiarch
LD_LIBRARY_PATH=$lib "$work/root/usr/bin/mirl" --module "$lib/mirl/mirlfilter.so" info "$sample" \
  > "$work/info.txt" || fail "the packaged mirl failed: $(cat "$work/info.txt")"
grep -q 'MIRL Proprietary' "$work/info.txt" || fail "packaged mirl info: $(cat "$work/info.txt")"

# lintian: every tag printed, none an error. (It warns when run as root, as here.)
lintian --tag-display-limit 0 "$(deb mirl)" "$(deb libmirl0)" "$(deb libmirl-dev)" \
  "$(deb python3-mirl)" \
  > "$work/lintian.txt" 2>&1 || true
grep -v 'running with root privileges' "$work/lintian.txt" || true
if grep -q '^E: ' "$work/lintian.txt"; then fail "lintian reports errors"; fi
echo "deb_contents_test: packages checked"
