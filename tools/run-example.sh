#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds korvane and runs it on the example
# reconstruction in a new folder outside the source tree (korvane writes its
# outputs next to the bundle file). Prints the folder and what it holds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh build
out=$(mktemp -d "${TMPDIR:-/tmp}/korvane-example-XXXXXX")
cp examples/small/bundle.rd.out examples/small/list.txt "$out/"
./build/korvane -i "$out/bundle.rd.out" -l "$out/list.txt"
echo
echo "Outputs in $out:"
ls -l "$out"
