#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane {

// Shell pieces the pmvs2 runner and the COLMAP runner share, in this order in
// both: the cluster numbers of the command line into $todo and $count; the lanes'
// state folder with stop() and finished(); starting the lanes of runLane and
// gathering the failed clusters into $failed and $nfailed.
extern const std::string_view kRunnerClusterArguments;
extern const std::string_view kRunnerLaneState;
extern const std::string_view kRunnerLaneStart;

// Writes outputDir + "run-pmvs-clusters.sh", mode 0755: a POSIX sh script that
// runs pmvs2 ($PMVS2, or pmvs2 on the PATH) on "option-cluster<i>" for the
// clusters 0 .. clusterCount-1 of the workspace, from whatever folder it is
// started in. It names the workspace by its absolute path (outputDir resolved
// against the current folder; empty means the current folder), safely quoted.
// The script creates models/, runs `-j J` clusters at a time (default: the
// cores divided by the CPU value of the first option file, at least 1), sends
// each pmvs2's output to models/option-cluster<i>.log, and exits 1 naming the
// clusters whose pmvs2 failed (2 on a usage error, when pmvs2 is not found or
// models/ cannot be made). Cluster numbers given as operands run only those.
// pmvs2 gets, after the option file, the words after "--" on the runner's
// command line, else those of $PMVS2_ARGS, else PATCH PSET. Before each cluster
// the runner removes its old .ply, .patch, .pset and .stamp; a pmvs2 that exits
// 0 without writing a non-empty .ply counts as failed; after each good cluster
// it writes `stamp` (the run stamp) and a line feed to models/option-cluster<i>.stamp.
// Throws Error naming the file when it cannot be written.
void writePmvsRunner(std::size_t clusterCount, const std::string& outputDir,
                     const std::string& stamp = "");

// The absolute form of the output prefix, ending in "/": the canonical path of
// the folder when it can be resolved, otherwise outputDir made absolute.
std::string absoluteWorkspace(const std::string& outputDir);

}  // namespace korvane
