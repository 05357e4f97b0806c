#pragma once

#include <armadillo>
#include <string>
#include <vector>

#include "clustering/scene.h"

namespace korvane {

// Writes outputDir + "clusters_matrix.txt": one line per cluster, the 0/1 entries
// separated by single blanks; "[matrix size: RxC]" for a matrix without elements.
void SaveClustersMatrix(const arma::umat& clusters, const std::string& outputDir);

// Writes for every cluster i "bundler_cluster<i>.rd.out" (its members in ascending
// camera order and every point observed at least twice by them, each point with
// only its views by members, numbered by their position in the cluster),
// "list_cluster<i>.txt" (the members' image names) and
// "overlaps_indices_cluster<i>.txt" (positions of members that belong to another
// cluster too). Clusters are written on up to `threads` threads.
void SaveClusteredBundlerOut(const arma::umat& clusters, const std::vector<Camera>& cameras,
                             const std::vector<Point3D>& points, const std::string& outputDir,
                             int threads);

// Writes "option-cluster<i>" (the stereo program's options, naming the cluster's
// cameras by their input index) for every cluster, and the executable run script
// "pmvs-clusters.sh" with one pmvs2 command per cluster.
void SavePMVSOptionFiles(const arma::umat& clusters, const std::string& outputDir);

}  // namespace korvane
