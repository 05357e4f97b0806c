/*
 * Puts together a POSIX sh script from constant text pieces and a few settings lines that hold the
 * workspace path, cluster count, run stamp and rerun command. When it runs, the script sorts its
 * arguments, picks the clusters, works out the job count, makes a state folder, starts the lanes
 * and reports. Lanes are background subshells whose variables never reach the parent, so they
 * share progress through entries in the state folder: a claim folder, then a done or failed file
 * per cluster. Each piece uses names set by earlier ones, so the order in which they are joined
 * matters.
 */
#include "pmvs/pmvs_runner.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "pmvs/run_script.h"
#include "util/output_file.h"
#include "util/output_names.h"

namespace korvane {
namespace {

// Everything after the workspace's own settings. Lanes, one per job, take the
// clusters in order; a cluster belongs to the lane that made its claim folder
// first, which mkdir makes atomic. pmvs2 runs in the background of its lane so
// that a lane that is stopped can stop its pmvs2 too: a background program
// ignores the Ctrl-C of the terminal.
constexpr std::string_view kRunnerHead = R"SH(
me=${0##*/}
usage() {
  cat <<USAGE
usage: $me [-j JOBS] [CLUSTER ...] [-- PMVS2_ARGUMENTS ...]
Runs \$PMVS2 (default: pmvs2) on the option file of each cluster in
$workspace
  -j JOBS   clusters at a time (default: the cores this runner may use,
            as nproc counts them, divided by the option files' CPU value,
            at least 1)
  CLUSTER   the cluster numbers to run, 0 to $((clusters - 1)) (default: all)
  -- ARGS   the words pmvs2 gets after the option file (default: \$PMVS2_ARGS,
            or PATCH PSET when it is unset, so that the .patch files exist)
Each cluster's output goes to models/option-clusterN.log; the cluster's old
cloud goes first, and a pmvs2 that exits 0 without writing a new one has failed.
Each new cloud gets the run stamp $stamp beside it (models/option-clusterN.stamp).
Exit status: 0 when every pmvs2 succeeded, 1 when some failed (they are named),
2 on a usage error or when pmvs2 cannot be started.
USAGE
}

# One word quoted for eval.
quote() {
  printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

# The words after the first -- go to pmvs2; the others are the runner's.
own=
extra=
extraGiven=
for word in "$@"; do
  if [ -n "$extraGiven" ]; then
    extra="$extra $(quote "$word")"
  elif [ "$word" = "--" ]; then
    extraGiven=1
  else
    own="$own $(quote "$word")"
  fi
done
eval "set -- $own"
if [ -z "$extraGiven" ]; then
  # shellcheck disable=SC2086 # the variable holds words separated by blanks
  if [ "${PMVS2_ARGS+set}" = set ]; then
    set -f # words, not file patterns
    for word in $PMVS2_ARGS; do extra="$extra $(quote "$word")"; done
    set +f
  else
    extra=" PATCH PSET"
  fi
fi

isCount() {
  case $1 in '' | *[!0-9]*) return 1 ;; esac
}

jobs=
while getopts j:h opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    h) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ -n "$jobs" ] && { ! isCount "$jobs" || [ "$jobs" -lt 1 ]; }; then
  echo "$me: -j: '$jobs' is not a whole number of 1 or more" >&2
  exit 2
fi

)SH";

// After the cluster numbers: pmvs2, the job count and the state folder.
constexpr std::string_view kRunnerMiddle = R"SH(
pmvs2=${PMVS2:-pmvs2}
if ! command -v "$pmvs2" >/dev/null 2>&1; then
  echo "$me: $pmvs2: not found (set PMVS2=/path/to/pmvs2)" >&2
  exit 2
fi
mkdir -p "${workspace}models" || exit 2

if [ -z "$jobs" ]; then
  first=${todo# }
  # nproc counts the cores this process may run on (taskset, cpusets), where getconf
  # counts the machine's; without OMP_* its count is not capped by a caller's OpenMP.
  cores=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc 2>/dev/null) ||
    cores=$(getconf _NPROCESSORS_ONLN 2>/dev/null) || cores=1
  isCount "$cores" || cores=1
  # A CPU quota (cgroup v2 cpu.max, as `docker run --cpus` sets) on this process's
  # group or one above it caps them too, rounded up to whole cores.
  group=$(sed -n 's/^0:://p' /proc/self/cgroup 2>/dev/null)
  while [ -n "$group" ]; do
    limit=/sys/fs/cgroup${group%/}/cpu.max
    if [ -r "$limit" ] && read -r quota period <"$limit" && isCount "$quota" &&
      isCount "$period" && [ "$period" -gt 0 ]; then
      quota=$(((quota + period - 1) / period))
      [ "$quota" -lt 1 ] || [ "$quota" -ge "$cores" ] || cores=$quota
    fi
    [ "$group" != / ] || break
    group=${group%/*}
    group=${group:-/}
  done
  cpu=$(sed -n 's/^CPU \([0-9][0-9]*\).*/\1/p' "${workspace}option-cluster${first%% *}" 2>/dev/null)
  isCount "$cpu" && [ "$cpu" -ge 1 ] || cpu=1
  jobs=$((cores / cpu))
  [ "$jobs" -ge 1 ] || jobs=1
fi
[ "$jobs" -le "$count" ] || jobs=$count

state=$(mktemp -d "${TMPDIR:-/tmp}/run-pmvs-clusters.XXXXXX") || exit 2
)SH";

// This runner's lane, and the line that starts the run.
constexpr std::string_view kRunnerLanes = R"SH(
runLane() {
  child=
  trap '[ -z "$child" ] || kill "$child" 2>/dev/null; exit 1' INT TERM HUP
  for n in $todo; do
    if [ -e "$state/claim$n" ] || ! mkdir "$state/claim$n" 2>/dev/null; then continue; fi
    cloud=${workspace}models/option-cluster$n
    # A cloud left from before would pass for this run's when pmvs2 writes none.
    rm -f "$cloud.ply" "$cloud.patch" "$cloud.pset" "$cloud.stamp"
    # exec: the lane's $child is pmvs2 itself, which the lane stops when it is stopped.
    eval "exec \"\$pmvs2\" \"\$workspace\" \"option-cluster\$n\" $extra" >"$cloud.log" 2>&1 </dev/null &
    child=$!
    if wait "$child"; then
      if [ -s "$cloud.ply" ] && echo "$stamp" >"$cloud.stamp"; then
        : >"$state/done$n"
        echo "cluster $n: done ($(finished) of $count)"
      else
        : >"$state/failed$n"
        echo "cluster $n: pmvs2 exited 0 but wrote no cloud $cloud.ply ($(finished) of $count), see $cloud.log"
      fi
    else
      status=$?
      : >"$state/failed$n"
      echo "cluster $n: pmvs2 failed with exit status $status ($(finished) of $count), see $cloud.log"
    fi
    child=
  done
}

echo "running pmvs2 on $count clusters, $jobs at a time; logs in ${workspace}models/"
)SH";

// The report once every lane is done.
constexpr std::string_view kRunnerEnd = R"SH(if [ "$nfailed" -gt 0 ]; then
  again=
  [ -z "$extraGiven" ] || again=" --$extra"
  echo "$me: pmvs2 failed on $nfailed of $count clusters:$failed; rerun them with: $rerun$failed$again" >&2
  exit 1
fi
echo "pmvs2 done on all $count clusters"
)SH";

}  // namespace

const std::string_view kRunnerClusterArguments = R"SH(todo=
count=0
if [ $# -gt 0 ]; then
  for n in "$@"; do
    case $n in 0?*) n=x$n ;; esac
    if ! isCount "$n" || [ "$n" -ge "$clusters" ]; then
      echo "$me: no cluster '${n#x}' here (clusters 0 to $((clusters - 1)))" >&2
      exit 2
    fi
    case "$todo " in *" $n "*) continue ;; esac
    todo="$todo $n"
    count=$((count + 1))
  done
else
  while [ "$count" -lt "$clusters" ]; do
    todo="$todo $count"
    count=$((count + 1))
  done
fi
if [ "$count" -eq 0 ]; then
  echo "no clusters to run"
  exit 0
fi
)SH";

// Needs $state to exist. stop() first ignores further signals so that a second Ctrl-C cannot cut
// the cleanup short, then ends the lanes, whose own trap ends their pmvs2, and waits for them
// before it removes the folder they write to. The exit codes are 128 plus the signal number, such
// as 130 for INT (2). finished() tests each name because a pattern without a match stays in the
// loop as literal text.
const std::string_view kRunnerLaneState = R"SH(lanes=
stop() {
  trap '' INT TERM HUP
  # shellcheck disable=SC2086 # one word per lane
  [ -z "$lanes" ] || kill $lanes 2>/dev/null
  wait
  rm -rf "$state"
  exit "$1"
}
trap 'stop 130' INT
trap 'stop 143' TERM
trap 'stop 129' HUP

finished() {
  k=0
  for f in "$state"/done* "$state"/failed*; do
    [ ! -e "$f" ] || k=$((k + 1))
  done
  echo "$k"
}
)SH";

const std::string_view kRunnerLaneStart = R"SH(i=0
while [ "$i" -lt "$jobs" ]; do
  runLane &
  lanes="$lanes $!"
  i=$((i + 1))
done
wait
lanes=

failed=
nfailed=0
for n in $todo; do
  if [ -e "$state/failed$n" ]; then
    failed="$failed $n"
    nfailed=$((nfailed + 1))
  fi
done
rm -rf "$state"
)SH";

// A resolved path has its symbolic links followed, so two spellings of one folder give the same
// text.
std::string absoluteWorkspace(const std::string& outputDir) {
  namespace fs = std::filesystem;
  // An empty path cannot be resolved, so the current folder is spelled out as ".".
  const fs::path dir = outputDir.empty() ? fs::path(".") : fs::path(outputDir);
  std::error_code ec;
  fs::path resolved = fs::canonical(dir, ec);
  // Without a folder to resolve, ".." is removed from the text alone: gone/x/../ started in /a
  // becomes /a/gone/.
  if (ec) resolved = fs::absolute(dir, ec).lexically_normal();
  std::string text = resolved.string();
  // The script appends names straight to this text, as in ${workspace}models, so the slash must be
  // there. The root already ends in one and stays "/". The empty test comes first because back()
  // needs a character.
  if (text.empty() || text.back() != '/') text.push_back('/');
  return text;
}

void writePmvsRunner(std::size_t clusterCount, const std::string& outputDir,
                     const std::string& stamp) {
  // Fixed at writing time, which lets the script start from any folder; a workspace moved later
  // needs a new script.
  const std::string workspace = absoluteWorkspace(outputDir);
  std::string script =
      "#!/bin/sh\n"
      "# Generated by korvane: runs pmvs2 on the clusters of this workspace, several at a\n"
      "# time, from any folder. Options: -h.\n";
  script += "workspace=" + shellWord(workspace) + "\n";
  script += "clusters=" + std::to_string(clusterCount) + "\n";
  // shellWord turns an empty word into "./", which would end up in the stamp files, so an empty
  // stamp is written as none.
  script += "stamp=" + shellWord(stamp.empty() ? std::string("none") : stamp) + "\n";
  // The command to run the failed clusters again, as one would type it.
  script += "rerun=" + shellWord(shellWord(workspace + kRunnerName)) + "\n";
  // The settings must stand before this, since the usage text and the later pieces read them.
  script += kRunnerHead;
  script += kRunnerClusterArguments;
  // Comes after the cluster choice because it reads the CPU value of the first chosen cluster and
  // caps the jobs at $count: 16 cores with CPU 4 give 4 jobs, cut to 3 for three clusters. A quota
  // of 250000 per 100000 counts as 3 cores.
  script += kRunnerMiddle;
  // Follows the creation of $state, which the traps set here remove.
  script += kRunnerLaneState;
  script += kRunnerLanes;
  script += kRunnerLaneStart;
  script += kRunnerEnd;
  // Uses the prefix as given, not the resolved one. The mode is 0755 even for no clusters, when
  // the script just says so and exits 0.
  writeWholeOutput(outputDir + kRunnerName, script, 0755);
}

}  // namespace korvane
