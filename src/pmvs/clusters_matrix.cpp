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

}  // namespace korvane
