#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "clustering/clustering.h"

namespace korvane {

// Writes outputDir + "clusters_matrix.txt": one line per cluster, one column per
// camera (clusters.labels.size() of them), 1 for a member and 0 otherwise,
// separated by single blanks; "[matrix size: RxC]" when there is no cluster or no
// camera. Only the row being written is in memory. Throws Error naming the file
// when it cannot be written; an earlier file of that name then stays as it was.
void writeClustersMatrix(const Clusters& clusters, const std::string& outputDir);

// Above this size clusters_matrix.txt (2 bytes per cluster and camera) gives way to
// member lists: at a million cameras the matrix would take about 140 GB.
inline constexpr std::uint64_t kClustersMatrixLimitBytes = std::uint64_t{1} << 30;

// The size in bytes of the clusters_matrix.txt of `clusters` clusters over `cameras`.
std::uint64_t clustersMatrixBytes(std::size_t clusters, std::size_t cameras);

// Writes outputDir + "clusters_members.txt": one line per cluster, its members'
// camera numbers in ascending order separated by single blanks (the form of the
// COLMAP route's clusters.txt, with numbers for names). Throws Error as
// writeClustersMatrix does.
void writeClusterMembers(const Clusters& clusters, const std::string& outputDir);

}  // namespace korvane
