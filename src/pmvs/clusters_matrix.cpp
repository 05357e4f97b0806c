#include "pmvs/clusters_matrix.h"

#include "util/format.h"
#include "util/output_file.h"
#include "util/output_names.h"

namespace korvane {

void writeClustersMatrix(const arma::umat& clusters, const std::string& outputDir) {
  OutputFile file = createOutput(outputDir + kClustersMatrixName);
  std::string line;
  // Kept for compatibility: a matrix without elements reads as raw_print writes it.
  if (clusters.is_empty()) {
    line = "[matrix size: ";
    appendUnsigned(line, clusters.n_rows);
    line.push_back('x');
    appendUnsigned(line, clusters.n_cols);
    line += "]\n";
    writeOutput(file, line);
    commitOutput(file);
    return;
  }
  for (arma::uword r = 0; r < clusters.n_rows; ++r) {
    line.clear();
    for (arma::uword c = 0; c < clusters.n_cols; ++c) {
      if (c > 0) line.push_back(' ');
      appendUnsigned(line, clusters.at(r, c));
    }
    line.push_back('\n');
    writeOutput(file, line);
  }
  commitOutput(file);
}

void writeClustersMatrix(const Membership& membership, const std::string& outputDir) {
  OutputFile file = createOutput(outputDir + kClustersMatrixName);
  const std::size_t cameras = membership.clusterCounts.size();
  std::string line;
  if (membership.members.empty() || cameras == 0) {
    line = "[matrix size: ";
    appendUnsigned(line, membership.members.size());
    line.push_back('x');
    appendUnsigned(line, cameras);
    line += "]\n";
    writeOutput(file, line);
    commitOutput(file);
    return;
  }
  // A row at a time from its ascending list: only the row being written is in memory.
  for (const std::vector<int>& members : membership.members) {
    line.assign(2 * cameras - 1, ' ');
    for (std::size_t c = 0; c < cameras; ++c) line[2 * c] = '0';
    for (int q : members) line[2 * static_cast<std::size_t>(q)] = '1';
    line.push_back('\n');
    writeOutput(file, line);
  }
  commitOutput(file);
}

std::uint64_t clustersMatrixBytes(std::size_t clusters, std::size_t cameras) {
  if (clusters == 0 || cameras == 0) {
    return std::string("[matrix size: " + std::to_string(clusters) + "x" + std::to_string(cameras) +
                       "]\n")
        .size();
  }
  return std::uint64_t{2} * clusters * cameras;
}

void writeClusterMembers(const Membership& membership, const std::string& outputDir) {
  OutputFile file = createOutput(outputDir + kClusterMembersName);
  std::string text;
  for (const std::vector<int>& members : membership.members) {
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (k > 0) text.push_back(' ');
      appendUnsigned(text, static_cast<unsigned>(members[k]));
    }
    text.push_back('\n');
    if (text.size() >= (std::size_t{1} << 20)) {
      writeOutput(file, text);
      text.clear();
    }
  }
  writeOutput(file, text);
  commitOutput(file);
}

MembershipFiles writeMembership(const Membership& membership, const std::string& outputDir,
                                std::uint64_t limitBytes) {
  const std::uint64_t bytes =
      clustersMatrixBytes(membership.members.size(), membership.clusterCounts.size());
  if (bytes > limitBytes) {
    writeClusterMembers(membership, outputDir);
    return {kClusterMembersName, kClustersMatrixName, true};
  }
  writeClustersMatrix(membership, outputDir);
  return {kClustersMatrixName, kClusterMembersName, false};
}

}  // namespace korvane
