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

}  // namespace korvane
