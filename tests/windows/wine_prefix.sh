#!/usr/bin/env bash
# The Wine prefix of a test run, in the build tree: "setup" makes it afresh (64-bit, which
# runs 32-bit programs too), "end" stops its wine server. Nothing needs a display, and
# neither Mono nor Gecko is installed into it. When Wine cannot start, setup writes why into
# PREFIX.unavailable, which the Wine tests report as their reason to skip.
#   wine_prefix.sh setup|end PREFIX
set -uo pipefail
action=$1 prefix=$2
export WINEPREFIX=$prefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY WAYLAND_DISPLAY
case $action in
  setup)
    rm -rf "$prefix" "$prefix.unavailable" "$prefix.server.log"
    if [ -z "$(type -P wine)" ] || [ -z "$(type -P wineboot)" ]; then
      echo "wine is not installed (scripts/install-deps installs wine, wine64 and wine32:i386)" |
        tee "$prefix.unavailable"
      exit 0
    fi
    if ! log=$(timeout 240 wineboot --init 2>&1); then
      { echo "wineboot cannot make a prefix in $prefix:"; echo "$log" | tail -5; } |
        tee "$prefix.unavailable"
      exit 0
    fi
    # wineboot returns before the server has written the registry; wait for it to finish.
    timeout 60 wineserver --wait || true
    # One server for the tests, started here with its output in a file of its own, and with
    # it Wine's own services, which live as long as the server and keep the output of the
    # program that started them: the Wine tests then neither race to start them nor wait
    # for them to let go of their output. The server stays up to 120 s after its last
    # program, in case "end" never runs.
    wineserver --persistent=120 > "$prefix.server.log" 2>&1
    timeout 60 wine cmd /c exit 0 >> "$prefix.server.log" 2>&1 || true
    echo "Wine prefix $prefix made ($(wine --version))"
    ;;
  end)
    if [ -d "$prefix" ] && [ -n "$(type -P wineserver)" ]; then wineserver --kill || true; fi
    ;;
  *)
    echo "usage: wine_prefix.sh setup|end PREFIX" >&2
    exit 2
    ;;
esac
