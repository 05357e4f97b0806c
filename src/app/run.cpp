#include "app/run.h"

#include <malloc.h>

#include <algorithm>
#include <armadillo>
#include <filesystem>

#include "clustering/clustering.h"
#include "pmvs/cluster_writers.h"
#include "pmvs/colmap_clusters.h"
#include "pmvs/stereo_workspace.h"
#include "report/cluster_pictures.h"
#include "report/cluster_summary.h"
#include "report/dumps.h"
#include "scene/bundle_reader.h"
#include "scene/colmap_model.h"
#include "similarity/similarity.h"
#include "util/blas_threads.h"
#include "util/error.h"

namespace korvane {
namespace {

// The output folder of "-o" may not exist yet; that of "-i" does.
void makeOutputFolder(const std::string& outputDir) {
  if (outputDir.empty()) return;
  std::error_code ec;
  if (std::filesystem::is_directory(outputDir, ec)) return;
  std::filesystem::create_directories(outputDir, ec);
  if (ec) throw Error(printable(outputDir) + ": cannot create folder: " + ec.message());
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
  ColmapModel model;
  ColmapFormat format = ColmapFormat::kBinary;
  const bool colmap = !options.colmapDir.empty();
  if (colmap) {
    out << "Loading COLMAP model..." << std::endl;
    format = findColmapFormat(options.colmapDir);
    model = loadColmapModel(options.colmapDir, format);
    sortColmapModel(model);
    scene = colmapToScene(model, printable(options.colmapDir));
    out << scene.cameras.size() << " cameras; " << scene.points.size() << " 3D points;"
        << std::endl;
  } else {
    out << "Loading Bundler Output File..." << std::endl;
    loadBundlerOut(options.bundlePath, options.listPath, scene.cameras, scene.points, out, err);
  }
  makeOutputFolder(options.outputDir);

  out << "Building similarity matrix..." << std::endl;
  arma::mat similarity;
  buildSimilarityMatrix(scene.points, scene.cameras, similarity, threads, out, options.similarity);
  const int n = static_cast<int>(scene.cameras.size());
  // The dumps' "cameras.txt" would overwrite that of a text model in the output folder.
  if (!colmap) {
    writeSimilarityMatrix(similarity, n, options.outputDir, threads);
    writePointsAndCameras(scene.points, scene.cameras, options.outputDir);
  }
  // The dumps' small pieces stay in the threads' allocator arenas after their stage.
  malloc_trim(0);

  out << "Clustering with dominant sets..." << std::endl;
  const Clustering clustering = clusterCameras(similarity, options.maxClusterSize,
                                               options.minClusterSize, options.overlapSize, out);
  similarity.reset();

  writeClustersMatrix(clustering.clusters, options.outputDir);
  if (colmap) {
    writeColmapClusters(clustering.clusters, model, scene, format, options.outputDir);
    writeColmapScript(clustering.clusters.n_rows, options.outputDir);
  } else {
    writeClusterBundles(clustering.clusters, scene.cameras, scene.points, options.outputDir,
                        threads);
    writePmvsOptionFiles(clustering.clusters, options.outputDir);
  }
  writeClusterPictures(clustering, scene.cameras, options.outputDir);

  const std::string summary = summarizeClusters(clustering, scene.cameras, scene.points);
  writeClusterSummary(summary, options.outputDir);
  printClusterSummary(summary, err);
  if (!colmap) warnIfNotStereoWorkspace(options.outputDir, err);
}

}  // namespace korvane
