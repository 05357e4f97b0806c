#!/usr/bin/env bash
# A valid run that must finish (exit 0, the same files as with -threads 1). It
# used to end with "korvane: out of memory": outputSimilarityMatrix sizes its
# window of text chunks as 2 * threads, so -threads 2147483647 asked for four
# billion strings whatever the matrix size. The run now caps the thread count at
# the machine's; the window itself still never needs more slots than chunks.
# Usage: fuzz/reproducers/huge-thread-count.sh [path/to/korvane]
set -euo pipefail
cd "$(dirname "$0")/../.."
korvane=$(realpath "${1:-build/korvane}")
work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-repro-XXXXXX")
trap 'rm -rf "$work"' EXIT
for run in one many; do
  mkdir "$work/$run"
  cp examples/small/bundle.rd.out examples/small/list.txt "$work/$run/"
done
(cd "$work/one" && "$korvane" -i bundle.rd.out -l list.txt -threads 1 >/dev/null 2>&1)
status=0
(cd "$work/many" && "$korvane" -i bundle.rd.out -l list.txt -threads 2147483647 >/dev/null 2>"$work/err") ||
  status=$?
if ((status != 0)); then
  echo "FAIL: exit $status: $(cat "$work/err")"
  exit 1
fi
diff -r "$work/one" "$work/many" >/dev/null || { echo "FAIL: outputs differ from -threads 1"; exit 1; }
echo "ok"
