#pragma once

#include <cstddef>
#include <vector>

#include "scene/scene.h"

namespace korvane {

struct ClusterBudget;

// Settings of the coverage pass.
struct CoverageOptions {
  double target = 1.0;             // share of the stereo points to cover, in (0, 1]
  std::size_t cap = 0;             // no cluster grows beyond this many cameras; 0: no bound
  std::size_t minClusterSize = 1;  // a cluster the pass opens is filled up to this where it can be
  bool openClusters = true;        // may open clusters when no cluster with room can cover more
  // A camera joins a cluster only while the cluster's cost stays within the budget's
  // limit (cameras indexed as in `cameras`); nullptr: no budget.
  const ClusterBudget* budget = nullptr;
  int threads = 1;  // for the pass over all views; the result is the same for every count

  // Throws InternalError for a target outside (0, 1].
  void check() const;
};

// The fewest covered points that make up `target` of `stereoPoints`, allowing for
// the rounding of a target such as 0.1 in binary.
std::size_t coverageNeeded(double target, std::size_t stereoPoints);

// What the pass did. A stereo point is one that two or more distinct cameras see;
// it is covered when two distinct cameras seeing it share a cluster.
struct CoverageResult {
  std::size_t stereoPoints = 0;
  std::size_t coveredBefore = 0;
  std::size_t coveredAfter = 0;
  std::size_t camerasAdded = 0;    // memberships added, those of opened clusters included
  std::size_t clustersOpened = 0;  // clusters appended to `members`
  bool reached = false;            // coveredAfter >= coverageNeeded(target, stereoPoints)
};

// Adds cameras to the clusters in `members` (each list ascending and without
// repeats, naming cameras of `cameras`) until the covered share reaches
// options.target or nothing more can be added. Each step adds the one camera to
// the one cluster with room (fewer than options.cap members, and within
// options.budget with the camera) that covers the most
// points not yet covered; ties go to the lowest cluster, then the lowest camera.
// When no cluster with room covers anything more, a new cluster is opened from
// the camera that sees the most uncovered points (the lowest camera on ties), if
// options.openClusters and a cap of at least 2 allow it; at the end each opened
// cluster below options.minClusterSize is filled with the cameras that share the
// most points with it, as long as some camera shares one and the cap allows.
// Lists stay ascending; opened clusters come after the given ones. Views naming
// a camera outside `cameras` are ignored. The time grows with the views of the
// points not covered at the start (plus one pass over all views), never with
// clusters times points; the result is the same on every call.
CoverageResult addCoverageCameras(std::vector<std::vector<int>>& members, const Scene& scene,
                                  const CoverageOptions& options);

}  // namespace korvane
