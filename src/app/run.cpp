#include "app/run.h"

#include <malloc.h>

#include <algorithm>
#include <armadillo>

#include "clustering/clustering.h"
#include "pmvs/cluster_writers.h"
#include "pmvs/pmvs_runner.h"
#include "pmvs/stereo_workspace.h"
#include "report/cluster_pictures.h"
#include "report/cluster_summary.h"
#include "report/dumps.h"
#include "scene/bundle_reader.h"
#include "similarity/similarity.h"
#include "util/blas_threads.h"

namespace korvane {

void runKorvane(const Options& options, std::ostream& out, std::ostream& err) {
  // More threads than the machine runs at once gain nothing and cost memory.
  const int threads =
      options.threads > 0 ? std::min(options.threads, defaultThreadCount()) : defaultThreadCount();
  pinBlasThreads();
  SimilarityOptions similarityOptions = options.similarity;
  similarityOptions.threads = threads;
  ClusteringOptions clusteringOptions = options.clustering;
  clusteringOptions.threads = threads;
  const std::string& folder = options.output.folder;
  // Every large block gets its own mapping and goes back to the system when freed.
  // Otherwise the allocator's threshold rises with the blocks freed while reading,
  // and the scratch of the similarity and the dumps stays resident next to the
  // clustering's copy of the matrix.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  Scene scene;
  out << "Loading Bundler Output File..." << std::endl;
  loadBundlerOut(options.read, scene, out, err);
  out << "Building similarity matrix..." << std::endl;
  arma::mat similarity;
  buildSimilarityMatrix(scene.points, scene.cameras, similarity, similarityOptions, out);
  const int n = static_cast<int>(scene.cameras.size());
  writeSimilarityMatrix(similarity, n, folder, threads);
  writePointsAndCameras(scene.points, scene.cameras, folder);
  // The dumps' small pieces stay in the threads' allocator arenas after their stage.
  malloc_trim(0);
  out << "Clustering with dominant sets..." << std::endl;
  const Clustering clustering = clusterCameras(similarity, clusteringOptions, out);
  similarity.reset();
  writeClustersMatrix(clustering.clusters, folder);
  writeClusterBundles(clustering.clusters, scene.cameras, scene.points, folder, threads);
  writePmvsOptionFiles(clustering.clusters, folder, options.pmvs);
  writePmvsRunner(clustering.clusters.n_rows, folder);
  writeClusterPictures(clustering, scene.cameras, folder);
  const std::string summary = summarizeClusters(clustering, scene.cameras, scene.points);
  writeClusterSummary(summary, folder);
  printClusterSummary(summary, err);
  warnIfNotStereoWorkspace(folder, err);
}

}  // namespace korvane
