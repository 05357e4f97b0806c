#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds korvane and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh build
(cd build && ctest --output-on-failure -j "$(nproc)")
