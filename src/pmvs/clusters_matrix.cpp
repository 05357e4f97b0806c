/*
 * Turns the clusters' member lists into text, either as a 0/1 matrix or as the lists themselves,
 * and computes the size the matrix would have without building it. Both writers create the file,
 * hand over its text in pieces and commit last, so an error on the way leaves the commit undone.
 */
#include "pmvs/clusters_matrix.h"

#include "util/error.h"
#include "util/format.h"
#include "util/output_file.h"
#include "util/output_names.h"

namespace korvane {

void writeClustersMatrix(const Clusters& clusters, const std::string& outputDir) {
  OutputFile file = createOutput(outputDir + kClustersMatrixName);
  const std::size_t cameras = clusters.labels.size();
  std::string line;
  // Kept for compatibility: a table without entries reads as Armadillo's raw_print
  // writes an empty matrix.
  if (clusters.members.empty() || cameras == 0) {
    line = "[matrix size: ";
    appendUnsigned(line, clusters.members.size());
    line.push_back('x');
    appendUnsigned(line, cameras);
    line += "]\n";
    writeOutput(file, line);
    commitOutput(file);
    return;
  }
  // A row at a time from its ascending list: only the row being written is in memory.
  for (const std::vector<int>& members : clusters.members) {
    // Digits sit at even offsets with blanks between them: 4 cameras give 7 characters, with
    // camera 2 at offset 4. cameras is at least 1 here, so the subtraction cannot wrap.
    line.assign(2 * cameras - 1, ' ');
    for (std::size_t c = 0; c < cameras; ++c) line[2 * c] = '0';
    for (int q : members) {
      if (q < 0 || static_cast<std::size_t>(q) >= cameras)
        throw InternalError("clusters_matrix: camera " + std::to_string(q) + " of no column");
      line[2 * static_cast<std::size_t>(q)] = '1';
    }
    line.push_back('\n');
    writeOutput(file, line);
  }
  commitOutput(file);
}

std::uint64_t clustersMatrixBytes(std::size_t clusters, std::size_t cameras) {
  if (clusters == 0 || cameras == 0) {
    return ("[matrix size: " + std::to_string(clusters) + "x" + std::to_string(cameras) + "]\n")
        .size();
  }
  // A row is one digit per camera, cameras - 1 blanks and a line feed, so 3 clusters over 4
  // cameras take 24 bytes.
  return std::uint64_t{2} * clusters * cameras;
}

void writeClusterMembers(const Clusters& clusters, const std::string& outputDir) {
  OutputFile file = createOutput(outputDir + kClusterMembersName);
  std::string text;
  for (const std::vector<int>& members : clusters.members) {
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (k > 0) text.push_back(' ');
      appendUnsigned(text, static_cast<unsigned>(members[k]));
    }
    // An empty cluster still gets its line, so line i stays cluster i.
    text.push_back('\n');
    if (text.size() >= kOutputPieceBytes) {
      writeOutput(file, text);
      text.clear();
    }
  }
  writeOutput(file, text);
  commitOutput(file);
}

}  // namespace korvane
