#include "app/run.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <armadillo>
#include <string>
#include <vector>

#include "clustering/clustering.h"
#include "pmvs/cluster_writers.h"
#include "pmvs/stereo_workspace.h"
#include "report/cluster_pictures.h"
#include "report/cluster_summary.h"
#include "report/dumps.h"
#include "scene/bundle_reader.h"
#include "similarity/similarity.h"
#include "util/blas_threads.h"
#include "util/output_file.h"

namespace korvane {

namespace {

bool isReadableFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode);
  ::close(fd);
  return regular;
}

}  // namespace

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

  // A folder that cannot take the outputs is found before the work, not after it
  // (a missing bundle file is the reader's error to report).
  std::vector<std::string> fixedOutputs;
  if (options.output.dumps) {
    for (const char* name : {"camerasimilaritymatrix.txt", "points.txt", "cameras.txt"})
      fixedOutputs.push_back(folder + name);
  }
  for (const char* name : {"clusters_matrix.txt", "pmvs-clusters.sh", "clusters.svg",
                           "cluster_cameras.ply", "clusters_summary.txt"})
    fixedOutputs.push_back(folder + name);
  if (isReadableFile(options.read.bundlePath)) probeOutputs(fixedOutputs);
  HeldOutputs held(folder);

  Scene scene;
  out << "Loading Bundler Output File..." << std::endl;
  loadBundlerOut(options.read, scene, out, err);
  out << "Building similarity matrix..." << std::endl;
  arma::mat similarity;
  buildSimilarityMatrix(scene.points, scene.cameras, similarity, similarityOptions, out);
  const int n = static_cast<int>(scene.cameras.size());
  if (options.output.dumps) {
    writeSimilarityMatrix(similarity, n, folder, threads);
    writePointsAndCameras(scene.points, scene.cameras, folder);
    // The dumps' small pieces stay in the threads' allocator arenas after their stage.
    malloc_trim(0);
  }
  out << "Clustering with dominant sets..." << std::endl;
  const Clustering clustering = clusterCameras(similarity, clusteringOptions, out);
  similarity.reset();
  writeClustersMatrix(clustering.clusters, folder);
  writeClusterBundles(clustering.clusters, scene.cameras, scene.points, folder, threads);
  writePmvsOptionFiles(clustering.clusters, folder, options.pmvs);
  writeClusterPictures(clustering, scene.cameras, folder);
  const std::string summary = summarizeClusters(clustering, scene.cameras, scene.points);
  writeClusterSummary(summary, folder);
  // The earlier run's cluster files beyond the new count would be taken for
  // part of this run by anything that globs option-cluster*.
  const std::size_t removed = held.commit(staleClusterFiles(folder, clustering.clusters.n_rows));
  if (removed > 0) {
    err << "korvane: removed " << removed << " files of clusters numbered "
        << clustering.clusters.n_rows << " and above, left by an earlier run" << std::endl;
  }
  printClusterSummary(summary, err);
  warnIfNotStereoWorkspace(folder, err);
}

}  // namespace korvane
