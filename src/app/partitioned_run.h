#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "app/options.h"
#include "app/run.h"
#include "clustering/partition.h"
#include "scene/colmap_model.h"
#include "scene/scene.h"
#include "similarity/covisibility.h"
#include "util/output_file.h"

namespace korvane {

// The model a COLMAP input came from (sorted, with `scene` made from it), or none
// (model null) for a bundle file.
struct ColmapInput {
  const ColmapModel* model = nullptr;
  ColmapFormat format = ColmapFormat::Binary;
};

// The size above which the membership is written as lists: 1 GB, or the byte count
// in the environment variable KORVANE_CLUSTERS_MATRIX_LIMIT.
std::uint64_t clustersMatrixLimit();

// Writes the clusters' membership: clusters_matrix.txt, or the member lists of
// clusters_members.txt when the matrix would pass clustersMatrixLimit(), which a
// line on `out` says.
// Returns the path of the other file when an earlier run left it there, for the
// commit to remove; else an empty string.
std::string writeMembershipFile(const Membership& membership, const std::string& folder,
                                std::ostream& out);

// The run of more than one part: clusters every part of `partition` (with
// `runParts` when set, else on this process's threads), places the overlap
// cameras across parts, runs the coverage pass when asked, and writes the cluster
// matrix, parts.txt, the pictures and the summary, plus the pmvs2 outputs for a
// bundle file or a COLMAP model per cluster and its script for a COLMAP input.
// Everything lands through `held` in one commit, together with the removal of the
// earlier run's higher-numbered cluster files and its similarity dump. Progress
// lines go to `out`, diagnostics to `err`. Throws Error when a stage fails.
void runPartitioned(const Options& options, const Scene& scene, const ColmapInput& colmap,
                    const CovisibilityGraph& graph, const Partition& partition, int threads,
                    HeldOutputs& held, std::chrono::steady_clock::time_point started,
                    std::ostream& out, std::ostream& err, const PartRunner& runParts);

}  // namespace korvane
