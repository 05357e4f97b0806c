#pragma once

// The name of every file a run writes, in one place. Each goes after the output
// prefix (the bundle file's folder); cluster files carry the cluster's index.

#include <cstddef>
#include <string>

namespace korvane {

// What pmvs2 reads, per cluster and for the whole run.
inline std::string clusterBundleName(std::size_t i) {
  return "bundler_cluster" + std::to_string(i) + ".rd.out";
}
inline std::string clusterListName(std::size_t i) {
  return "list_cluster" + std::to_string(i) + ".txt";
}
inline std::string clusterOverlapsName(std::size_t i) {
  return "overlaps_indices_cluster" + std::to_string(i) + ".txt";
}
inline std::string optionFileName(std::size_t i) { return "option-cluster" + std::to_string(i); }
inline constexpr const char* kRunScriptName = "pmvs-clusters.sh";
inline constexpr const char* kRunnerName = "run-pmvs-clusters.sh";

// What COLMAP reads, for a COLMAP model as input: a model per cluster in its
// folder, the clusters' image names, and the script that densifies them.
inline constexpr const char* kColmapClustersFolderName = "clusters";
inline std::string colmapClusterFolderName(std::size_t i) {
  return std::string(kColmapClustersFolderName) + "/cluster_" + std::to_string(i);
}
inline std::string colmapDenseFolderName(std::size_t i) {
  return "dense/cluster_" + std::to_string(i);
}
inline constexpr const char* kColmapClusterListName = "clusters.txt";
inline constexpr const char* kColmapScriptName = "run-colmap-clusters.sh";

// What people and scripts read about the run.
inline constexpr const char* kClustersMatrixName = "clusters_matrix.txt";
// In place of the matrix when that would be too large: each cluster's camera numbers.
inline constexpr const char* kClusterMembersName = "clusters_members.txt";
inline constexpr const char* kSimilarityMatrixName = "camerasimilaritymatrix.txt";
inline constexpr const char* kPointsName = "points.txt";
inline constexpr const char* kCamerasName = "cameras.txt";
inline constexpr const char* kSummaryName = "clusters_summary.txt";
inline constexpr const char* kPictureName = "clusters.svg";
inline constexpr const char* kCameraCloudName = "cluster_cameras.ply";
inline constexpr const char* kPartsName = "parts.txt";

}  // namespace korvane
