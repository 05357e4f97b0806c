#pragma once

// Module report: what people read about a run — the text dumps (dumps.h), the
// cluster summary (this header) and the pictures (cluster_pictures.h). It
// depends on clustering/ and below, never on pmvs/ or app/, and returns its
// console text instead of printing it.

#include <ostream>
#include <string>
#include <vector>

#include "clustering/clustering.h"
#include "clustering/coverage.h"
#include "scene/scene.h"

namespace korvane {

// How well a clustering serves the stereo program, in numbers.
struct ClusterSummary {
  std::size_t clusters = 0;
  std::vector<std::size_t> sizes;  // per cluster: its members, received overlap cameras included
  std::size_t overlapCameras = 0;  // cameras that belong to more than one cluster
  std::vector<std::size_t> blind;  // ascending: clusters in which no point is seen by two members
  std::size_t stereoPoints = 0;    // points seen by two or more distinct cameras of the input
  std::size_t coveredPoints = 0;   // of those, the ones seen by two distinct members of a cluster
  std::size_t unregistered = 0;    // cameras with focal length 0
  // Runs with parts only (parts 0 otherwise, and the summary shows no parts line):
  std::size_t parts = 0;        // parts the cameras were split into
  std::size_t largestPart = 0;  // cameras of the largest part
  // Overlap cameras placed in a less similar cluster, and those that joined no other
  // cluster (shown on the parts line and on the cap line).
  std::size_t overlapsMoved = 0;
  std::size_t overlapsUnplaced = 0;

  // Set by runs with a size cap or a coverage pass only; without them the summary
  // has no line for either.
  std::size_t cap = 0;  // most cameras per cluster; 0: no cap
  bool coveragePass = false;
  double coverageTarget = 0;     // the share asked for, in (0, 1]
  std::size_t camerasAdded = 0;  // by the pass, opened clusters included
  std::size_t clustersOpened = 0;
  std::size_t coveredBefore = 0;  // coveredPoints before the pass
  // Runs with a memory budget only: the text of the summary's memory line.
  std::string memory;
  // The run stamp; the summary's last line names it ("run stamp"), none when empty.
  std::string stamp;
};

// Measures `clusters` against the scene they were made from (each member a camera
// of the scene, each camera's point index a point of it): sizes, overlap
// cameras, blind clusters, coverage, and the parts and overlap counters that
// `clusters` carries. Runs in time proportional to the members' observations and
// the points, never clusters times points. The cap and the coverage pass are the
// caller's to set.
ClusterSummary measureClusters(const Clusters& clusters, const Scene& scene);

// Marks `summary` as that of a run with the coverage pass, whose target was
// `target`, and copies the pass's figures into it.
void recordCoveragePass(ClusterSummary& summary, double target, const CoverageResult& coverage);

// The summary as short aligned lines, each ended by a line feed and without a
// prefix: cluster count and sizes (min, median, max), overlap cameras, the
// clusters without a point seen by two members, the coverage with the number
// of points lost, and, only when there are any, the unregistered cameras; then,
// when set, the cap with the overlap cameras it moved or left out, and the
// coverage pass with the cameras added, the coverage before and after and the
// target (with the points short of it when missed). The same input always gives
// the same text.
std::string formatClusterSummary(const ClusterSummary& summary);

// The warning, one line without the "korvane: " prefix, for a run without a cap
// whose clusters (`sizes`, received overlap cameras included) are not all within
// `maxSize`: how many are above it, the largest, and the smallest -cap the run
// accepts, `cap` (-maxsize, or -minsize when that is larger). Empty when every
// cluster is within `maxSize`.
std::string aboveMaxSizeWarning(const std::vector<std::size_t>& sizes, std::size_t maxSize,
                                std::size_t cap);

// measureClusters followed by formatClusterSummary.
std::string summarizeClusters(const Clusters& clusters, const Scene& scene);

// Writes `text` as outputDir + "clusters_summary.txt". Throws Error naming the
// file when it cannot be written; an earlier file of that name then stays as it was.
void writeClusterSummary(const std::string& text, const std::string& outputDir);

}  // namespace korvane
