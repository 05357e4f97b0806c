/*
 * Hands the clusters to COLMAP in two independent steps: one model folder per cluster with a list
 * of image ids, and a shell script that densifies those folders. The script is put together from
 * fixed shell texts, some shared with the pmvs2 runner, around a few lines that depend on the
 * workspace and the limits. The two steps meet only in the folder names: the script reads
 * clusters/cluster_N, which the first step fills, and writes to dense/cluster_N.
 */
#include "pmvs/colmap_clusters.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "pmvs/pmvs_runner.h"
#include "pmvs/run_script.h"
#include "util/error.h"
#include "util/output_file.h"
#include "util/output_names.h"

namespace korvane {
namespace {

// Makes `path` a folder unless it is one already.
void makeFolder(const std::string& path) {
  // A name that exists already is accepted only if stat finds a folder there, so a link to a
  // folder passes while a plain file is reported as ENOTDIR. mkdir makes one level only: the
  // parent must exist.
  if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    errno = ENOTDIR;
  }
  // Saved first, because building the message may change errno.
  const int error = errno;
  throw Error(printable(path) + ": cannot create folder: " + std::strerror(error));
}

// Everything after the workspace's own settings; the lanes work as those of the
// pmvs2 runner (pmvs_runner.cpp).
constexpr std::string_view kColmapRunnerHead = R"SH(
me=${0##*/}
usage() {
  cat <<USAGE
usage: $me [-j JOBS] IMAGE_FOLDER [CLUSTER ...]
Runs \$COLMAP (default: colmap) image_undistorter, patch_match_stereo and
stereo_fusion on each cluster of
$workspace
IMAGE_FOLDER holds the images of the model korvane read.
  -j JOBS   clusters at a time (default: 1; patch_match_stereo takes the GPU)
  CLUSTER   the cluster numbers to run, 0 to $((clusters - 1)) (default: all)
Each cluster's output goes to dense/cluster_N/colmap.log; its old fused.ply
goes first, and a cluster whose steps exit 0 without a new one has failed.
Each new cloud gets the run stamp $stamp beside it (fused.ply.stamp).
Exit status: 0 when every cluster succeeded, 1 when some failed (they are
named), 2 on a usage error or when COLMAP or its patch_match_stereo is missing.
USAGE
}

isCount() {
  case $1 in '' | *[!0-9]*) return 1 ;; esac
}

jobs=1
while getopts j:h opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    h) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if ! isCount "$jobs" || [ "$jobs" -lt 1 ]; then
  echo "$me: -j: '$jobs' is not a whole number of 1 or more" >&2
  exit 2
fi
if [ $# -lt 1 ]; then
  usage >&2
  exit 2
fi
case $1 in
  /*) images=$1 ;;
  *) images=$(pwd)/$1 ;;
esac
shift
if [ ! -d "$images" ]; then
  echo "$me: $images: no such image folder" >&2
  exit 2
fi

)SH";

// After the cluster numbers: COLMAP, the job count and the state folder.
constexpr std::string_view kColmapRunnerMiddle = R"SH(
colmap=${COLMAP:-colmap}
if ! command -v "$colmap" >/dev/null 2>&1; then
  echo "$me: $colmap: not found (set COLMAP=/path/to/colmap)" >&2
  exit 2
fi
# A COLMAP built without CUDA has the command but refuses to run it.
if ! "$colmap" patch_match_stereo -h >/dev/null 2>&1; then
  echo "$me: $colmap patch_match_stereo is not available (it needs a COLMAP built with CUDA)" >&2
  exit 2
fi
[ "$jobs" -le "$count" ] || jobs=$count

state=$(mktemp -d "${TMPDIR:-/tmp}/run-colmap-clusters.XXXXXX") || exit 2
)SH";

// After the steps of a cluster, which carry the limits of the run.
constexpr std::string_view kColmapRunnerTail = R"SH(
runLane() {
  child=
  trap '[ -z "$child" ] || kill "$child" 2>/dev/null; exit 1' INT TERM HUP
  for n in $todo; do
    if [ -e "$state/claim$n" ] || ! mkdir "$state/claim$n" 2>/dev/null; then continue; fi
    dense=${workspace}dense/cluster_$n
    if ! mkdir -p "$dense"; then
      : >"$state/failed$n"
      echo "cluster $n: cannot make $dense ($(finished) of $count)"
      continue
    fi
    # A cloud left from before would pass for this run's when fusion writes none.
    rm -f "$dense/fused.ply" "$dense/fused.ply.vis" "$dense/fused.ply.stamp"
    steps "$n" >"$dense/colmap.log" 2>&1 </dev/null &
    child=$!
    if wait "$child"; then
      if [ -s "$dense/fused.ply" ] && echo "$stamp" >"$dense/fused.ply.stamp"; then
        : >"$state/done$n"
        echo "cluster $n: done ($(finished) of $count)"
      else
        : >"$state/failed$n"
        echo "cluster $n: COLMAP exited 0 but wrote no cloud $dense/fused.ply ($(finished) of $count), see $dense/colmap.log"
      fi
    else
      status=$?
      : >"$state/failed$n"
      echo "cluster $n: COLMAP failed with exit status $status ($(finished) of $count), see $dense/colmap.log"
    fi
    child=
  done
}

echo "running COLMAP on $count clusters, $jobs at a time; logs in ${workspace}dense/cluster_N/colmap.log"
)SH";

// The image folder is quoted again for the printed command: sed turns each ' into '\'' and the
// message puts quotes around the result, so a folder named it's becomes 'it'\''s' and the line can
// be pasted into a shell.
constexpr std::string_view kColmapRunnerEnd = R"SH(if [ "$nfailed" -gt 0 ]; then
  quoted=$(printf '%s' "$images" | sed "s/'/'\\\\''/g")
  echo "$me: COLMAP failed on $nfailed of $count clusters:$failed; rerun them with: $rerun '$quoted'$failed" >&2
  exit 1
fi
echo "COLMAP done on all $count clusters"
)SH";

}  // namespace

void writeColmapClusters(const Clusters& clusters, const ColmapModel& model, const Scene& scene,
                         ColmapFormat format, const std::string& outputDir) {
  std::string list;
  // The parent has to come before the cluster folders inside it. Without clusters no folder is
  // made, and the list below is written empty.
  if (!clusters.members.empty()) makeFolder(outputDir + kColmapClustersFolderName);
  for (std::size_t i = 0; i < clusters.members.size(); ++i) {
    const std::vector<int>& members = clusters.members[i];
    const std::string folder = outputDir + colmapClusterFolderName(i);
    makeFolder(folder);
    writeColmapModel(colmapClusterModel(model, scene, members), format, folder);
    // COLMAP's image ids, not names: a name may hold blanks or even a line feed,
    // and the cluster's own model names its images.
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (k > 0) list.push_back(' ');
      // A member is a camera of the scene and also a position in model.images, which holds only
      // while the scene was made from this same sorted model. With image ids 2, 5 and 7, the
      // members 0 and 2 give "2 7".
      list += std::to_string(model.images[static_cast<std::size_t>(members[k])].id);
    }
    list.push_back('\n');
  }
  // Written last, so a new list appears only once the model of each cluster it names is in place.
  writeWholeOutput(outputDir + kColmapClusterListName, list);
}

void writeColmapScript(std::size_t clusterCount, const std::string& outputDir,
                       const std::string& stamp, const ColmapLimits& limits) {
  const std::string workspace = absoluteWorkspace(outputDir);
  std::string script =
      "#!/bin/sh\n"
      "# Generated by korvane: dense reconstruction of the clusters of this workspace\n"
      "# with COLMAP (undistorted images, depth maps, then the fused cloud\n"
      "# dense/cluster_<i>/fused.ply), several at a time, from any folder. Options: -h.\n";
  // The settings come before the fixed texts because those read them: the usage text already
  // expands $workspace, $clusters and $stamp.
  script += "workspace=" + shellWord(workspace) + "\n";
  script += "clusters=" + std::to_string(clusterCount) + "\n";
  script += "stamp=" + shellWord(stamp.empty() ? std::string("none") : stamp) + "\n";
  // Quoted twice: the shell removes the outer quoting at the assignment, and $rerun keeps the
  // inner one for the command it prints. With a single quoting, a blank in the workspace path
  // would split that command when it is pasted.
  script += "rerun=" + shellWord(shellWord(workspace + kColmapScriptName)) + "\n";
  script += kColmapRunnerHead;
  script += kRunnerClusterArguments;
  script += kColmapRunnerMiddle;
  script += kRunnerLaneState;
  std::string stereoLimit, fusionLimit;
  // A limit left at 0 adds no option, so COLMAP's own default applies. Each text starts with a
  // blank because it is appended to a command line already begun; a cache of 1.5 becomes "
  // --StereoFusion.cache_size 1.500".
  if (limits.maxImageSize > 0)
    stereoLimit = " --PatchMatchStereo.max_image_size " + std::to_string(limits.maxImageSize);
  if (limits.cacheGigabytes > 0) {
    char text[64];
    std::snprintf(text, sizeof text, " --StereoFusion.cache_size %.3f", limits.cacheGigabytes);
    fusionLimit = text;
  }
  // The steps of cluster $1; the first that fails ends them (set -e). Each runs in
  // the background so that stopping the steps stops it too.
  script += R"SH(
steps() {
  set -e
  step=
  trap '[ -z "$step" ] || kill "$step" 2>/dev/null; exit 1' INT TERM HUP
  dense=${workspace}dense/cluster_$1
  runStep() {
    "$colmap" "$@" &
    step=$!
    wait "$step"
  }
  runStep image_undistorter --image_path "$images" --input_path "${workspace}clusters/cluster_$1" \
    --output_path "$dense" --output_type COLMAP
  runStep patch_match_stereo --workspace_path "$dense" --workspace_format COLMAP \
    --PatchMatchStereo.geom_consistency true)SH";
  // The shell text before this ends without a line feed, so the limit lands on the
  // patch_match_stereo command; the line feed that opens the next text ends that command, limit or
  // not.
  script += stereoLimit;
  script += R"SH(
  runStep stereo_fusion --workspace_path "$dense" --workspace_format COLMAP \
    --input_type geometric --output_path "$dense/fused.ply")SH";
  script += fusionLimit;
  script += "\n}\n";
  script += kColmapRunnerTail;
  script += kRunnerLaneStart;
  script += kColmapRunnerEnd;
  writeWholeOutput(outputDir + kColmapScriptName, script, 0755);
}

}  // namespace korvane
