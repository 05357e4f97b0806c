#!/usr/bin/env bash
# Checks the naming rule of CONTRIBUTING.md with clang-tidy (the checks in
# .clang-tidy) over every source of the build, the benchmark and the fuzz targets.
# Prints each finding; exits non-zero when there is one.
# Usage: tools/check-naming.sh   (builds compile databases in build-tidy/ and build-tidy-fuzz/)
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh clang clang-tidy libclang-rt-14-dev
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)

cmake -S . -B build-tidy -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
CXX=clang++ cmake -S fuzz -B build-tidy-fuzz -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$tidy" -quiet -p build-tidy "$PWD/(src|tests|bench)/" >"$log" 2>/dev/null || true
"$tidy" -quiet -p build-tidy-fuzz "$PWD/fuzz/" >>"$log" 2>/dev/null || true
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E 'warning: .*\[readability-identifier-naming\]' | sed 's|/fuzz/\.\./|/|' | sort -u || true)
if [[ -n $findings ]]; then
  echo "$findings"
  echo "$(wc -l <<<"$findings") naming findings" >&2
  exit 1
fi
echo "naming: no finding"
