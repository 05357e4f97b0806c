#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::merge {

// One of korvane's clusters, as its files in the workspace describe it.
struct ClusterFiles {
  std::vector<int> cameras;         // global camera numbers, ascending (clusters_matrix.txt)
  std::vector<int> overlapCameras;  // those it shares with another cluster, ascending
  std::string plyPath;              // models/option-cluster<i>.ply
  std::string patchPath;            // models/option-cluster<i>.patch
  bool hasCloud = false;            // the .ply exists
  bool hasPatches = false;          // the .patch exists as well
  std::string cloudStamp;           // the runner's models/option-cluster<i>.stamp; empty if none
  std::int64_t cloudTime = 0;       // the .ply's modification time, in nanoseconds
};

struct Workspace {
  std::string dir;  // the bundle file's folder, ending in "/", or empty
  int cameraCount = 0;
  std::vector<ClusterFiles> clusters;
  std::string stamp;                // the run stamp of clusters_summary.txt; empty if none
  std::int64_t clusteringTime = 0;  // clusters_matrix.txt's modification time, in nanoseconds
};

// The modification time of `path` in nanoseconds; 0 when it cannot be read.
std::int64_t modificationTime(const std::string& path);

// The folder part of `bundlePath`, up to and including its last "/".
std::string folderOf(const std::string& bundlePath);

// Finds the clusters korvane wrote next to `bundlePath`: their cameras from
// clusters_matrix.txt (one line of 0s and 1s per cluster), their overlap cameras
// from overlaps_indices_cluster<i>.txt (positions among the cluster's cameras),
// and which of pmvs2's clouds exist in models/, with their times and the stamps the
// runner left beside them; the run stamp from clusters_summary.txt when it names
// one. The bundle file itself must exist but is not read. Throws Error naming the file for a
// missing or malformed one.
Workspace loadWorkspace(const std::string& bundlePath);

}  // namespace korvane::merge
