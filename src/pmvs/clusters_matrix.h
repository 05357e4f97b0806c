#pragma once

#include <armadillo>
#include <cstdint>
#include <string>

#include "clustering/clustering.h"

namespace korvane {

// Writes outputDir + "clusters_matrix.txt" with the text Armadillo's raw_print gives
// on a stream of width 0: one line per cluster, its entries separated by single
// blanks; "[matrix size: RxC]" for a matrix without elements. Throws Error naming the
// file when it cannot be written; an earlier file of that name then stays as it was.
void writeClustersMatrix(const arma::umat& clusters, const std::string& outputDir);

// The same text from membership lists, each row streamed from its list: one
// column per camera of membership.clusterCounts, a 1 for every listed member.
void writeClustersMatrix(const Membership& membership, const std::string& outputDir);

// Above this size clusters_matrix.txt (2 bytes per cluster and camera) is written as
// member lists: at a million cameras the matrix would take about 140 GB.
inline constexpr std::uint64_t kClustersMatrixLimitBytes = std::uint64_t{1} << 30;

// The size in bytes of the clusters_matrix.txt of `clusters` clusters over `cameras`.
std::uint64_t clustersMatrixBytes(std::size_t clusters, std::size_t cameras);

// Writes outputDir + "clusters_members.txt": one line per cluster, its cameras'
// numbers in ascending order separated by single blanks (the form of the COLMAP
// route's clusters.txt, with numbers for names). Throws Error as writeClustersMatrix.
void writeClusterMembers(const Membership& membership, const std::string& outputDir);

// Which of the two files holds a run's membership.
struct MembershipFiles {
  const char* written = nullptr;  // the file written
  const char* other = nullptr;    // the other one, which an earlier run may have left
  bool lists = false;             // the member lists were written in place of the matrix
};

// Writes the membership as clusters_matrix.txt, or as clusters_members.txt when the
// matrix would take more than limitBytes.
MembershipFiles writeMembership(const Membership& membership, const std::string& outputDir,
                                std::uint64_t limitBytes = kClustersMatrixLimitBytes);

}  // namespace korvane
