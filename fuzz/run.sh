#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan, UBSan) in fuzz/build and runs them.
#
#   fuzz/run.sh TARGET SECONDS [libFuzzer options...]
#       Fuzzes TARGET (reader, colmap, options, run or cloud) for SECONDS, growing a
#       working corpus in fuzz/build/corpus-TARGET that starts from fuzz/corpus/TARGET.
#       Crashes go to fuzz/artifacts/TARGET/. Extra options, e.g. -jobs=4 -workers=4,
#       are passed on.
#   fuzz/run.sh --short [TARGET...]
#       The deterministic check CI runs: every seed, then a fixed number of
#       mutations from a fixed seed, for each target (all five by default).
#       Fails on the first crash, leak, sanitizer report or failed check.
set -euo pipefail
cd "$(dirname "$0")"
fuzz_dir=$(pwd)
build=$fuzz_dir/build
targets=(reader colmap options run cloud)
# Mutations per target in the short mode; each target takes well under a minute.
declare -A short_runs=([reader]=60000 [colmap]=60000 [options]=60000 [run]=12000 [cloud]=15000)

usage() {
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# Builds fuzz_<name> for every name given.
build_targets() {
  if [[ ! -f $build/CMakeCache.txt ]]; then
    CXX=${FUZZ_CXX:-clang++} cmake -S "$fuzz_dir" -B "$build" >/dev/null
  fi
  local t names=()
  for t in "$@"; do names+=("fuzz_$t"); done
  cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target "${names[@]}" -- --no-print-directory >/dev/null
}

known_target() {
  local t
  for t in "${targets[@]}"; do [[ $t == "$1" ]] && return 0; done
  echo "unknown fuzz target '$1' (known: ${targets[*]})" >&2
  exit 2
}

# The linear-algebra library must not start threads of its own in a fuzz run.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

[[ $# -ge 1 ]] || usage
if [[ $1 == --short ]]; then
  shift
  (($# > 0)) && selected=("$@") || selected=("${targets[@]}")
  for t in "${selected[@]}"; do known_target "$t"; done
  build_targets "${selected[@]}"
  work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-fuzz-short-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  for t in "${selected[@]}"; do
    mkdir -p "$work/$t" "$work/$t-tmp"
    cp "$fuzz_dir/corpus/$t/"* "$work/$t/"
    start=$SECONDS
    if ! TMPDIR="$work/$t-tmp" "$build/fuzz_$t" -seed=1 -runs="${short_runs[$t]}" -max_len=8192 -timeout=20 \
      -rss_limit_mb=2048 -artifact_prefix="$work/" "$work/$t" >"$work/$t.log" 2>&1; then
      tail -n 60 "$work/$t.log" >&2
      for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
        [[ -e $crash ]] || continue
        mkdir -p "$fuzz_dir/artifacts/$t"
        cp "$crash" "$fuzz_dir/artifacts/$t/"
        echo "fuzz $t: reproducer kept in fuzz/artifacts/$t/$(basename "$crash")" >&2
      done
      echo "fuzz $t: FAILED" >&2
      exit 1
    fi
    # A target cleans up after itself: nothing may stay in its temporary folder.
    if [[ -n $(ls -A "$work/$t-tmp") ]]; then
      echo "fuzz $t: FAILED: left $(ls -A "$work/$t-tmp" | head -n 3 | tr '\n' ' ')in its temporary folder" >&2
      exit 1
    fi
    echo "fuzz $t: ${short_runs[$t]} runs from seed 1, $((SECONDS - start)) s, no failure"
  done
  exit 0
fi

[[ $# -ge 2 && $2 =~ ^[0-9]+$ ]] || usage
target=$1 seconds=$2
shift 2
known_target "$target"
build_targets "$target"
mkdir -p "$build/corpus-$target" "$fuzz_dir/artifacts/$target"
cp -n "$fuzz_dir/corpus/$target/"* "$build/corpus-$target/"
cd "$build"
exec "$build/fuzz_$target" -max_total_time="$seconds" -max_len=8192 -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$fuzz_dir/artifacts/$target/" "$@" "$build/corpus-$target"
