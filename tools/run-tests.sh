#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds korvane and runs every test: the suite,
# the suite and the runs over MPI ranks on the MPI build, the same suite built with
# AddressSanitizer and UndefinedBehaviorSanitizer, and a short deterministic run of
# every fuzz target.
# Usage: tools/run-tests.sh [--quick]   (--quick: the plain suite only)
set -euo pipefail
cd "$(dirname "$0")/.."
quick=false
[[ ${1:-} == --quick ]] && quick=true

# colmap: the end-to-end tests check korvane's COLMAP models with the real client;
# lintian: the package test checks the .deb with it.
if $quick; then
  bash tools/install-deps.sh colmap
else
  bash tools/install-deps.sh colmap clang libclang-rt-14-dev libopenmpi-dev openmpi-bin lintian
fi
bash tools/build.sh build --tests
(cd build && ctest --output-on-failure -j "$(nproc)")
$quick && exit 0

echo "== MPI build: the suite on the binary that also runs under mpirun, and the runs over ranks"
bash tools/build.sh build-mpi --tests -DKORVANE_MPI=ON
(cd build-mpi && ctest --output-on-failure -j "$(nproc)")

echo "== sanitized suite (ASan, UBSan)"
bash tools/build.sh build-sanitize --tests -DKORVANE_SANITIZE=ON
(cd build-sanitize &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$(nproc)")

echo "== short fuzz runs"
bash fuzz/run.sh --short
