#include "app/run.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <armadillo>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/partitioned_run.h"
#include "app/progress.h"
#include "clustering/clustering.h"
#include "clustering/coverage.h"
#include "clustering/partition.h"
#include "pmvs/cluster_writers.h"
#include "pmvs/colmap_clusters.h"
#include "pmvs/pmvs_runner.h"
#include "pmvs/stereo_workspace.h"
#include "report/cluster_pictures.h"
#include "report/cluster_summary.h"
#include "report/dumps.h"
#include "scene/bundle_reader.h"
#include "scene/colmap_model.h"
#include "similarity/covisibility.h"
#include "similarity/similarity.h"
#include "util/blas_threads.h"
#include "util/diagnostics.h"
#include "util/error.h"
#include "util/output_file.h"
#include "util/output_names.h"
#include "util/parallel.h"

namespace korvane {
namespace {

// Runs the coverage pass on the clustering's member lists and writes them back;
// clusters the pass opens are appended, with no overlap cameras of their own.
CoverageResult addCoverage(Clustering& clustering, const Scene& scene, const Options& options) {
  arma::umat& clusters = clustering.clusters;
  std::vector<std::vector<int>> members = membershipOf(clusters).members;
  CoverageOptions settings = options.coverage;
  settings.cap = static_cast<std::size_t>(options.clustering.cap);
  settings.minClusterSize = static_cast<std::size_t>(options.clustering.minSize);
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

// The reader's steps one by one, so that its progress lines and warnings come in
// the order they arise, also when a later step fails.
void loadScene(const ReadOptions& options, Scene& scene, std::ostream& out, std::ostream& err) {
  options.check();
  // Kept for compatibility: the progress lines keep their first wording.
  out << "Loading Bundler Output File..." << std::endl;
  const std::string bundle = readBundleFile(options.bundlePath);
  ImageList list = readImageList(options.listPath);
  if (list.opened) out << "Using image list: " << options.listPath << std::endl;
  parseBundle(bundle, printable(options.bundlePath), scene, options.threads);
  if (options.listPath.empty()) printWarning(err, missingListWarning(options.bundlePath));
  const std::string listLength = nameCameras(scene.cameras, list, options.listPath);
  if (!listLength.empty()) printWarning(err, listLength);
  const std::string unregistered = unregisteredWarning(scene.cameras);
  if (!unregistered.empty()) printWarning(err, unregistered);
  out << scene.cameras.size() << " cameras; " << scene.points.size() << " 3D points;" << std::endl;
}

bool isReadableFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode);
  ::close(fd);
  return regular;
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

// The outputs of a COLMAP input whose names do not depend on the cluster count.
std::vector<std::string> fixedColmapOutputs(const std::string& folder) {
  std::vector<std::string> paths;
  for (const char* name : {kClustersMatrixName, kColmapClusterListName, kColmapScriptName,
                           kPictureName, kCameraCloudName, kSummaryName})
    paths.push_back(folder + name);
  return paths;
}

// The outputs whose names do not depend on the cluster count.
std::vector<std::string> fixedOutputs(const OutputOptions& output) {
  std::vector<std::string> paths;
  if (output.dumps) {
    for (const char* name : {kSimilarityMatrixName, kPointsName, kCamerasName})
      paths.push_back(output.folder + name);
  }
  for (const char* name : {kClustersMatrixName, kRunScriptName, kRunnerName, kPictureName,
                           kCameraCloudName, kSummaryName})
    paths.push_back(output.folder + name);
  return paths;
}

// Bytes the machine can give this run: MemAvailable, or the free pages where the kernel
// does not report it.
double availableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  double kilobytes = 0;
  std::string unit;
  while (meminfo >> key >> kilobytes >> unit) {
    if (key == "MemAvailable:") return kilobytes * 1024.0;
  }
  return static_cast<double>(sysconf(_SC_AVPHYS_PAGES)) *
         static_cast<double>(sysconf(_SC_PAGESIZE));
}

std::string gigabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
  return text;
}

// The run without parts holds the n by n matrix and the clustering's copy of it at once.
void refuseWithoutMemory(const Options& options, std::size_t n) {
  const double needed = 16.0 * static_cast<double>(n) * static_cast<double>(n);
  const double available = availableMemory();
  if (needed <= available) return;
  throw Error(printable(options.read.bundlePath) + ": " + std::to_string(n) +
              " cameras need about " + gigabytes(needed) +
              " of memory without -partition, this machine has " + gigabytes(available) +
              " available; use -partition 2000");
}

}  // namespace

void runKorvane(const Options& options, std::ostream& out, std::ostream& err,
                const PartRunner& runParts) {
  const auto started = std::chrono::steady_clock::now();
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
  std::optional<HeldOutputs> held;
  if (colmap) {
    // The folder of -o is made only for a model that reads.
    loadColmapScene(options.colmapDir, model, format, scene, out);
    makeOutputFolder(folder);
    probeOutputs(fixedColmapOutputs(folder));
    held.emplace(folder);
  } else {
    // A folder that cannot take the outputs is found before the work, not after it
    // (a missing bundle file is the reader's error to report).
    if (isReadableFile(options.read.bundlePath)) {
      makeOutputFolder(folder);
      probeOutputs(fixedOutputs(options.output));
    }
    held.emplace(folder);
    ReadOptions readOptions = options.read;
    readOptions.threads = threads;
    loadScene(readOptions, scene, out, err);
  }
  bool staleParts = false;
  if (options.partition > 0) {
    const CovisibilityGraph graph =
        buildCovisibilityGraph(scene.points, scene.cameras.size(), threads);
    const Partition partition = partitionCameras(graph, options.partition);
    if (partition.parts.size() > 1) {
      const ColmapInput input{colmap ? &model : nullptr, format};
      runPartitioned(options, scene, input, graph, partition, threads, *held, started, out, err,
                     runParts);
      return;
    }
    // One part is the whole run; a parts.txt of an earlier split no longer applies.
    staleParts = std::filesystem::exists(folder + kPartsName);
  }
  refuseWithoutMemory(options, scene.cameras.size());
  out << "Building similarity matrix..." << std::endl;
  arma::mat similarity;
  ProgressDisplay display(err, options.progressLines);
  StageCounter similarityCounter, clusteringCounter, writerCounter;
  display.begin("similarity", similarityCounter);
  buildSimilarityMatrix(scene.points, scene.cameras, similarity, similarityOptions, out,
                        &similarityCounter);
  display.end();
  const int n = static_cast<int>(scene.cameras.size());
  // The dumps are for a bundle file: their cameras.txt would overwrite that of a
  // text model written to the same folder.
  if (options.output.dumps && !colmap) {
    writeSimilarityMatrix(similarity, n, folder, threads);
    writePointsAndCameras(scene.points, scene.cameras, folder);
    // The dumps' small pieces stay in the threads' allocator arenas after their stage.
    malloc_trim(0);
  }
  out << "Clustering with dominant sets..." << std::endl;
  display.begin("clustering", clusteringCounter);
  Clustering clustering = clusterCameras(similarity, clusteringOptions, &clusteringCounter);
  display.end();
  out << clustering.clusters.n_rows << " clusters found" << std::endl;
  similarity.reset();
  CoverageResult coverage;
  if (options.coveragePass) coverage = addCoverage(clustering, scene, options);
  writeClustersMatrix(clustering.clusters, folder);
  const std::string stamp = runStamp(options, membershipOf(clustering.clusters));
  display.begin("writing", writerCounter);
  if (colmap) {
    writeColmapClusters(clustering.clusters, model, scene, format, folder);
    writeColmapScript(clustering.clusters.n_rows, folder, stamp);
  } else {
    writeClusterBundles(clustering.clusters, scene.cameras, scene.points, folder, threads,
                        &writerCounter);
    writePmvsOptionFiles(clustering.clusters, folder, options.pmvs, stamp);
    writePmvsRunner(clustering.clusters.n_rows, folder, stamp);
  }
  writeClusterPictures(clustering, scene.cameras, folder);

  ClusterSummary measured = measureClusters(clustering, scene.cameras, scene.points);
  measured.cap = static_cast<std::size_t>(options.clustering.cap);
  measured.overlapsMoved = clustering.overlapsMoved;
  measured.overlapsUnplaced = clustering.overlapsUnplaced;
  measured.stamp = stamp;
  if (options.coveragePass) recordCoveragePass(measured, options.coverage.target, coverage);
  const std::string summary = formatClusterSummary(measured);
  writeClusterSummary(summary, folder);
  display.end();
  // The earlier run's cluster files beyond the new count would be taken for part
  // of this run by anything that globs option-cluster*.
  const std::size_t clusters = clustering.clusters.n_rows;
  std::vector<std::string> remove = staleClusterFiles(folder, clusters);
  if (staleParts) remove.push_back(folder + kPartsName);
  const std::size_t removed = held->commit(remove) - (staleParts ? 1 : 0);
  if (removed > 0) {
    printDiagnostics(err, "removed " + std::to_string(removed) + " files of clusters numbered " +
                              std::to_string(clusters) + " and above, left by an earlier run");
  }
  printDiagnostics(err, summary);
  if (const std::string warning = colmap ? "" : stereoWorkspaceWarning(folder); !warning.empty()) {
    printWarning(err, warning);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  printDiagnostics(
      err, colmap ? formatDoneLine(clusters, folder, seconds, kColmapScriptName, " IMAGE_FOLDER")
                  : formatDoneLine(clusters, folder, seconds));
}

}  // namespace korvane
