#include "clustering/run.h"

#include <malloc.h>

#include <algorithm>
#include <armadillo>

#include "clustering/bundle_reader.h"
#include "clustering/cluster_pictures.h"
#include "clustering/cluster_summary.h"
#include "clustering/cluster_writers.h"
#include "clustering/coverage.h"
#include "clustering/dumps.h"
#include "clustering/similarity.h"
#include "clustering/stereo_workspace.h"
#include "dominantsets/dominantsets.h"

namespace korvane {
namespace {

// Runs the coverage pass on the clustering's member lists and writes them back;
// clusters the pass opens are appended, with no overlap cameras of their own.
CoverageResult addCoverage(Clustering& clustering, const Scene& scene, const Options& options) {
  arma::umat& clusters = clustering.clusters;
  std::vector<std::vector<int>> members(clusters.n_rows);
  for (arma::uword q = 0; q < clusters.n_cols; ++q) {
    for (arma::uword r = 0; r < clusters.n_rows; ++r) {
      if (clusters(r, q) > 0) members[r].push_back(static_cast<int>(q));
    }
  }
  CoverageOptions settings;
  settings.target = options.coverage;
  settings.cap = static_cast<std::size_t>(options.cap);
  settings.minClusterSize = static_cast<std::size_t>(options.N_MIN_CLUSTER_SIZE);
  const CoverageResult result = addCoverageCameras(members, scene.cameras, scene.points, settings);

  const arma::uword K = members.size();
  clusters.zeros(K, clusters.n_cols);
  for (arma::uword r = 0; r < K; ++r) {
    for (int q : members[r]) clusters(r, q) = 1;
  }
  clustering.overlaps.resize(K, clustering.overlaps.n_cols);
  clustering.overlapCounts.resize(K);
  return result;
}

}  // namespace

void runKorvane(const Options& options, std::ostream& out, std::ostream& err) {
  // More threads than the machine runs at once gain nothing and cost memory.
  const int threads =
      options.threads > 0 ? std::min(options.threads, defaultThreadCount()) : defaultThreadCount();
  setLinearAlgebraThreads(threads);
  // Every large block gets its own mapping and goes back to the system when freed.
  // Otherwise the allocator's threshold rises with the blocks freed while reading,
  // and the scratch of the similarity and the dumps stays resident next to the
  // clustering's copy of the matrix.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  Scene scene;
  out << "Loading Bundler Output File..." << std::endl;
  LoadBundlerOut(options.bundlePath, options.listPath, scene.cameras, scene.points, out, err);

  out << "Building similarity matrix..." << std::endl;
  arma::mat similarity;
  buildSimilarityMatrix(scene.points, scene.cameras, similarity, threads, out, options.similarity);
  const int n = static_cast<int>(scene.cameras.size());
  outputSimilarityMatrix(similarity, n, options.outputDir, threads);
  outputPointsAndCameras(scene.points, scene.cameras, options.outputDir);
  // The dumps' small pieces stay in the threads' allocator arenas after their stage.
  malloc_trim(0);

  out << "Clustering with dominant sets..." << std::endl;
  Clustering clustering =
      cameraclustering(similarity, options.N_MAX_CLUSTER_SIZE, options.N_MIN_CLUSTER_SIZE,
                       options.N_OVERLAP_SIZE, out, options.cap);
  similarity.reset();
  CoverageResult coverage;
  if (options.coverage > 0) coverage = addCoverage(clustering, scene, options);

  SaveClustersMatrix(clustering.clusters, options.outputDir);
  SaveClusteredBundlerOut(clustering.clusters, scene.cameras, scene.points, options.outputDir,
                          threads);
  SavePMVSOptionFiles(clustering.clusters, options.outputDir);
  SaveClusterPictures(clustering, scene.cameras, options.outputDir);

  ClusterSummary measured = measureClusters(clustering, scene.cameras, scene.points);
  measured.cap = static_cast<std::size_t>(options.cap);
  measured.overlapsMoved = clustering.overlapsMoved;
  measured.overlapsUnplaced = clustering.overlapsUnplaced;
  if (options.coverage > 0) {
    measured.coveragePass = true;
    measured.coverageTarget = options.coverage;
    measured.camerasAdded = coverage.camerasAdded;
    measured.clustersOpened = coverage.clustersOpened;
    measured.coveredBefore = coverage.coveredBefore;
  }
  const std::string summary = formatClusterSummary(measured);
  SaveClusterSummary(summary, options.outputDir);
  printClusterSummary(summary, err);
  warnIfNotStereoWorkspace(options.outputDir, err);
}

}  // namespace korvane
