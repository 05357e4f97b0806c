#pragma once

#include <armadillo>
#include <string>

namespace korvane {

// Writes outputDir + "clusters_matrix.txt" with the text Armadillo's raw_print gives
// on a stream of width 0: one line per cluster, its entries separated by single
// blanks; "[matrix size: RxC]" for a matrix without elements. Throws Error naming the
// file when it cannot be written; an earlier file of that name then stays as it was.
void writeClustersMatrix(const arma::umat& clusters, const std::string& outputDir);

}  // namespace korvane
