#pragma once

#include <armadillo>
#include <string>
#include <vector>

#include "scene/scene.h"

namespace korvane {

// Writes outputDir + "clusters_matrix.txt" with the text Armadillo's raw_print gives
// on a stream of width 0: one line per cluster, its entries separated by single
// blanks; "[matrix size: RxC]" for a matrix without elements. Throws Error naming the
// file when it cannot be written; an earlier file of that name then stays as it was.
void writeClustersMatrix(const arma::umat& clusters, const std::string& outputDir);

// Writes for every cluster i (row i; entries > 0 mark its members):
// "bundler_cluster<i>.rd.out": the members in ascending camera order and every point
// that the members' `points` lists name at least twice, in ascending point order,
// each with only its views by members, the camera given as its position in the
// cluster; "list_cluster<i>.txt": the members' image names; and
// "overlaps_indices_cluster<i>.txt": the positions of members that belong to more
// than one cluster. Expects no more columns than cameras and consistent `points`
// lists (throws Error otherwise). Clusters are written on up to `threads` threads;
// the bytes do not depend on the thread count. Throws Error naming a file that
// cannot be written; files already committed stay.
void writeClusterBundles(const arma::umat& clusters, const std::vector<Camera>& cameras,
                         const std::vector<Point3D>& points, const std::string& outputDir,
                         int threads);

// Writes "option-cluster<i>" (the stereo program's options, naming the cluster's
// cameras by their input index, no line feed at the end) for every cluster, and the
// run script "pmvs-clusters.sh", one "pmvs2 <prefix> option-cluster<i>" line per
// cluster, mode 0755 (an empty script, for no clusters, keeps a new file's mode).
// Throws Error naming a file that cannot be written.
void writePmvsOptionFiles(const arma::umat& clusters, const std::string& outputDir);

// The output prefix as one shell word: as is when it holds only [A-Za-z0-9/._-+,:@%],
// "./" when empty, otherwise in single quotes with each ' written as '\''.
std::string shellWord(const std::string& prefix);

}  // namespace korvane
