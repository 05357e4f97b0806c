#pragma once

#include <string>

#include "clustering/clustering.h"

namespace korvane {

// Writes outputDir + "clusters_matrix.txt": one line per cluster, one column per
// camera (clusters.labels.size() of them), 1 for a member and 0 otherwise,
// separated by single blanks; "[matrix size: RxC]" when there is no cluster or no
// camera. Only the row being written is in memory. Throws Error naming the file
// when it cannot be written; an earlier file of that name then stays as it was.
void writeClustersMatrix(const Clusters& clusters, const std::string& outputDir);

}  // namespace korvane
