#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "merge/colmap_dense.h"

namespace korvane::merge {

// One of korvane's clusters, as its files in the workspace describe it.
struct ClusterFiles {
  std::vector<int> cameras;         // global camera numbers, ascending (the membership file)
  std::vector<int> overlapCameras;  // those it shares with another cluster, ascending
  std::string plyPath;         // models/option-cluster<i>.ply (COLMAP: dense/cluster_<i>/fused.ply)
  std::string patchPath;       // models/option-cluster<i>.patch (COLMAP: fused.ply.vis)
  bool hasCloud = false;       // the .ply exists
  bool hasPatches = false;     // the .patch (the .vis) exists as well
  std::string cloudStamp;      // the stamp the runner left beside the cloud; empty if none
  std::int64_t cloudTime = 0;  // the .ply's modification time, in nanoseconds
};

struct Workspace {
  std::string dir;  // the bundle file's folder, ending in "/", or empty
  int cameraCount = 0;
  std::vector<ClusterFiles> clusters;
  std::string stamp;                // the run stamp of clusters_summary.txt; empty if none
  std::string clusteringName;       // the file the clusters came from (clusters_matrix.txt)
  std::int64_t clusteringTime = 0;  // its modification time, in nanoseconds
  // COLMAP's dense workspaces: camera numbers are image ids, and each cluster with
  // a cloud has the model its fused.ply.vis numbers images in.
  bool colmap = false;
  std::vector<DenseModel> denseModels;  // per cluster; empty for one without a cloud
};

// The modification time of `path` in nanoseconds; 0 when it cannot be read.
std::int64_t modificationTime(const std::string& path);

// The folder part of `bundlePath`, up to and including its last "/".
std::string folderOf(const std::string& bundlePath);

// Finds the clusters korvane wrote next to `bundlePath`: their cameras from
// clusters_matrix.txt (one line of 0s and 1s per cluster), or where that is
// missing from clusters_members.txt (one line of camera numbers per cluster), their overlap cameras
// from overlaps_indices_cluster<i>.txt (positions among the cluster's cameras),
// and which of pmvs2's clouds exist in models/, with their times and the stamps the
// runner left beside them; the run stamp from clusters_summary.txt when it names
// one. The bundle file itself must exist but is not read. Throws Error naming the file for a
// missing or malformed one.
Workspace loadWorkspace(const std::string& bundlePath);

// The same for korvane's outputs of a COLMAP model in folder `dir`: the clusters
// from clusters_matrix.txt, each cluster's cloud dense/cluster_<i>/fused.ply with
// fused.ply.vis, fused.ply.stamp and the model in dense/cluster_<i>/sparse/
// (cameras.bin, images.bin; read when the cloud exists). A cluster's overlap
// cameras are the image ids that another cluster's model holds too.
Workspace loadColmapWorkspace(const std::string& dir);

}  // namespace korvane::merge
