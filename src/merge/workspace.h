#pragma once

#include <string>
#include <vector>

namespace korvane::merge {

// One of korvane's clusters, as its files in the workspace describe it.
struct ClusterFiles {
  std::vector<int> cameras;         // global camera numbers, ascending (the membership file)
  std::vector<int> overlapCameras;  // those it shares with another cluster, ascending
  std::string plyPath;              // models/option-cluster<i>.ply
  std::string patchPath;            // models/option-cluster<i>.patch
  bool hasCloud = false;            // the .ply exists
  bool hasPatches = false;          // the .patch exists as well
};

struct Workspace {
  std::string dir;  // the bundle file's folder, ending in "/", or empty
  int cameraCount = 0;
  std::vector<ClusterFiles> clusters;
};

// The folder part of `bundlePath`, up to and including its last "/".
std::string folderOf(const std::string& bundlePath);

// Finds the clusters korvane wrote next to `bundlePath`: their cameras from
// clusters_matrix.txt (one line of 0s and 1s per cluster), or where that is
// missing from clusters_members.txt (one line of camera numbers per cluster), their overlap cameras
// from overlaps_indices_cluster<i>.txt (positions among the cluster's cameras),
// and which of pmvs2's clouds exist in models/. The bundle file itself must exist
// but is not read. Throws Error naming the file for a missing or malformed one.
Workspace loadWorkspace(const std::string& bundlePath);

}  // namespace korvane::merge
