#!/usr/bin/env bash
# A batch converted on eight workers at once: whole and cut copies of a page, every output
# made, the cut ones reported as damaged. Run in the ThreadSanitizer build, where a data race
# between the workers ends the tool with a report.
#   threaded_batch_test.sh MIRL MODULE SAMPLE.mirl
set -euo pipefail
mirl=$1 module=$2 sample=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "threaded_batch_test: $*" >&2; exit 1; }
mkdir -p "$work/in"
for i in $(seq 1 12); do cp "$sample" "$work/in/page$i.mirl"; done
head -c 5000 "$sample" > "$work/in/cut1.mirl"
head -c 12000 "$sample" > "$work/in/cut2.mirl"
status=0
"$mirl" --module "$module" convert -r "$work/in" -d "$work/out" -j 8 -f png \
  > "$work/out.txt" 2> "$work/err.txt" || status=$?
[ "$status" -eq 3 ] || { cat "$work/err.txt"; fail "exit status $status, not 3 (damaged inputs)"; }
grep -q 'ThreadSanitizer' "$work/err.txt" && { cat "$work/err.txt"; fail "data race"; }
made=$(find "$work/out" -name '*.png' | wc -l)
[ "$made" -eq 14 ] || fail "$made outputs of 14"
echo "threaded_batch_test: 14 files on 8 workers, 2 damaged"
