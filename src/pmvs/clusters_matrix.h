#pragma once

#include <armadillo>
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

}  // namespace korvane
