#!/usr/bin/env bash
# Rewrites the expected files of the golden test (tests/golden/) from the
# outputs of the current build. Run it only when an output change is intended,
# and read the diff (git diff tests/golden) before committing it.
# Usage: tools/update-golden.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" -j 8 --target korvane e2e_tests
KORVANE_UPDATE_GOLDEN=1 "$build/tests/e2e_tests" --gtest_filter='Runs/Golden.*'
git status --short tests/golden
