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
#include "util/diagnostics.h"
#include "util/error.h"

namespace korvane {
namespace {

// The reader's steps one by one, so that its progress lines and warnings come in
// the order they arise, also when a later step fails.
void loadScene(const ReadOptions& options, Scene& scene, std::ostream& out, std::ostream& err) {
  options.check();
  // Kept for compatibility: the progress lines keep their first wording.
  out << "Loading Bundler Output File..." << std::endl;
  const std::string bundle = readBundleFile(options.bundlePath);
  ImageList list = readImageList(options.listPath);
  if (list.opened) out << "Using image list: " << options.listPath << std::endl;
  if (!list.warning.empty()) printWarning(err, list.warning);
  parseBundle(bundle, printable(options.bundlePath), scene);
  const std::string shortList = nameCameras(scene.cameras, list, options.listPath);
  if (!shortList.empty()) printWarning(err, shortList);
  out << scene.cameras.size() << " cameras; " << scene.points.size() << " 3D points;" << std::endl;
}

// A COLMAP model, kept sorted for the cluster models, and its Scene.
void loadColmapScene(const std::string& dir, ColmapModel& model, ColmapFormat& format, Scene& scene,
                     std::ostream& out) {
  out << "Loading COLMAP model..." << std::endl;
  format = findColmapFormat(dir);
  model = loadColmapModel(dir, format);
  sortColmapModel(model);
  scene = colmapToScene(model, printable(dir));
  out << scene.cameras.size() << " cameras; " << scene.points.size() << " 3D points;" << std::endl;
}

// The output folder of "-o" may not exist yet; that of "-i" does.
void makeOutputFolder(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw Error(printable(folder) + ": cannot create folder: " + ec.message());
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

  Scene scene;
  ColmapModel model;
  ColmapFormat format = ColmapFormat::Binary;
  const bool colmap = !options.colmapDir.empty();
  if (colmap) {
    loadColmapScene(options.colmapDir, model, format, scene, out);
  } else {
    loadScene(options.read, scene, out, err);
  }
  makeOutputFolder(folder);
  out << "Building similarity matrix..." << std::endl;
  arma::mat similarity;
  buildSimilarityMatrix(scene.points, scene.cameras, similarity, similarityOptions, out);
  const int n = static_cast<int>(scene.cameras.size());
  // The dumps are for a bundle file: their cameras.txt would overwrite that of a
  // text model written to the same folder.
  if (!colmap) {
    writeSimilarityMatrix(similarity, n, folder, threads);
    writePointsAndCameras(scene.points, scene.cameras, folder);
  }
  // The dumps' small pieces stay in the threads' allocator arenas after their stage.
  malloc_trim(0);
  out << "Clustering with dominant sets..." << std::endl;
  const Clustering clustering = clusterCameras(similarity, clusteringOptions);
  out << clustering.clusters.n_rows << " clusters found" << std::endl;
  similarity.reset();
  writeClustersMatrix(clustering.clusters, folder);
  if (colmap) {
    writeColmapClusters(clustering.clusters, model, scene, format, folder);
    writeColmapScript(clustering.clusters.n_rows, folder);
  } else {
    writeClusterBundles(clustering.clusters, scene.cameras, scene.points, folder, threads);
    writePmvsOptionFiles(clustering.clusters, folder, options.pmvs);
  }
  writeClusterPictures(clustering, scene.cameras, folder);
  const std::string summary = summarizeClusters(clustering, scene.cameras, scene.points);
  writeClusterSummary(summary, folder);
  printDiagnostics(err, summary);
  if (const std::string warning = colmap ? "" : stereoWorkspaceWarning(folder); !warning.empty()) {
    printWarning(err, warning);
  }
}

}  // namespace korvane
