#!/usr/bin/env bash
# Configures and builds korvane and korvane-merge in build/ (or the folder given as
# $1), without the test suite unless --tests comes next (or -DKORVANE_TESTS=ON is
# among the CMake arguments that follow).
# Usage: tools/build.sh [DIR] [--tests] [CMAKE_ARGUMENT ...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
tests=OFF
if [[ ${1:-} == --tests ]]; then
  tests=ON
  shift
fi
# A later -DKORVANE_TESTS=... among the arguments wins over this one.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS="$tests" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
