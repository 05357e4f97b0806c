#include "clustering/run.h"

#include <malloc.h>

#include <algorithm>
#include <armadillo>

#include "clustering/bundle_reader.h"
#include "clustering/cluster_pictures.h"
#include "clustering/cluster_summary.h"
#include "clustering/cluster_writers.h"
#include "clustering/dumps.h"
#include "clustering/similarity.h"
#include "clustering/stereo_workspace.h"
#include "dominantsets/dominantsets.h"

namespace korvane {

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
  const Clustering clustering =
      cameraclustering(similarity, options.N_MAX_CLUSTER_SIZE, options.N_MIN_CLUSTER_SIZE,
                       options.N_OVERLAP_SIZE, out);
  similarity.reset();

  SaveClustersMatrix(clustering.clusters, options.outputDir);
  SaveClusteredBundlerOut(clustering.clusters, scene.cameras, scene.points, options.outputDir,
                          threads);
  SavePMVSOptionFiles(clustering.clusters, options.outputDir);
  SaveClusterPictures(clustering, scene.cameras, options.outputDir);

  const std::string summary = summarizeClusters(clustering, scene.cameras, scene.points);
  SaveClusterSummary(summary, options.outputDir);
  printClusterSummary(summary, err);
  warnIfNotStereoWorkspace(options.outputDir, err);
}

}  // namespace korvane
