#include "app/run.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <armadillo>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "clustering/clustering.h"
#include "clustering/partition.h"
#include "pmvs/cluster_writers.h"
#include "pmvs/stereo_workspace.h"
#include "report/cluster_pictures.h"
#include "report/cluster_summary.h"
#include "report/dumps.h"
#include "scene/bundle_reader.h"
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

// The reader's steps one by one, so that its progress lines and warnings come in
// the order they arise, also when a later step fails.
void loadScene(const ReadOptions& options, Scene& scene, std::ostream& out, std::ostream& err) {
  options.check();
  out << "Loading Bundler Output File..." << std::endl;
  const std::string bundle = readBundleFile(options.bundlePath);
  ImageList list = readImageList(options.listPath);
  if (list.opened) out << "Using image list: " << options.listPath << std::endl;
  if (!list.warning.empty()) printWarning(err, list.warning);
  parseBundle(bundle, printable(options.bundlePath), scene, options.threads);
  const std::string shortList = nameCameras(scene.cameras, list, options.listPath);
  if (!shortList.empty()) printWarning(err, shortList);
  out << scene.cameras.size() << " cameras; " << scene.points.size() << " 3D points;" << std::endl;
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

void runWhole(const Options& options, Scene& scene, int threads, std::ostream& out,
              std::ostream& err) {
  SimilarityOptions similarityOptions = options.similarity;
  similarityOptions.threads = threads;
  ClusteringOptions clusteringOptions = options.clustering;
  clusteringOptions.threads = threads;
  const std::string& folder = options.output.folder;

  refuseWithoutMemory(options, scene.cameras.size());
  out << "Building similarity matrix..." << std::endl;
  arma::mat similarity;
  buildSimilarityMatrix(scene.points, scene.cameras, similarity, similarityOptions, out);
  const int n = static_cast<int>(scene.cameras.size());
  writeSimilarityMatrix(similarity, n, folder, threads);
  writePointsAndCameras(scene.points, scene.cameras, folder);
  // The dumps' small pieces stay in the threads' allocator arenas after their stage.
  malloc_trim(0);
  out << "Clustering with dominant sets..." << std::endl;
  const Clustering clustering = clusterCameras(similarity, clusteringOptions);
  out << clustering.clusters.n_rows << " clusters found" << std::endl;
  similarity.reset();
  writeClustersMatrix(clustering.clusters, folder);
  writeClusterBundles(clustering.clusters, scene.cameras, scene.points, folder, threads);
  writePmvsOptionFiles(clustering.clusters, folder, options.pmvs);
  writeClusterPictures(clustering, scene.cameras, folder);
  const std::string summary = summarizeClusters(clustering, scene.cameras, scene.points);
  writeClusterSummary(summary, folder);
  printDiagnostics(err, summary);
  if (const std::string warning = stereoWorkspaceWarning(folder); !warning.empty()) {
    printWarning(err, warning);
  }
}

// Part p's line once parts 0..p are all done, so the lines come in part order.
struct PartProgress {
  std::ostream& out;
  std::mutex mutex;
  std::vector<char> done;
  std::vector<std::string> lines;
  std::size_t next = 0;

  void partDone(std::size_t p, std::string line) {
    std::lock_guard<std::mutex> lock(mutex);
    done[p] = 1;
    lines[p] = std::move(line);
    while (next < done.size() && done[next]) {
      out << lines[next] << std::endl;
      ++next;
    }
  }
};

void writeParts(const Partition& partition, const std::string& folder) {
  std::string text;
  for (int p : partition.partOf) {
    text += std::to_string(p);
    text += '\n';
  }
  writeWholeOutput(folder + kPartsName, text);
}

void runPartitioned(const Options& options, Scene& scene, const CovisibilityGraph& graph,
                    const Partition& partition, int threads, std::ostream& out, std::ostream& err,
                    const PartRunner& runParts) {
  const std::string& folder = options.output.folder;
  const std::size_t parts = partition.parts.size();
  std::size_t largest = 0;
  for (const auto& part : partition.parts) largest = std::max(largest, part.size());
  out << "Split " << scene.cameras.size() << " cameras into " << parts << " parts of at most "
      << options.partition << " cameras (largest " << largest << ")" << std::endl;

  // The n by n dump would not fit; one of an earlier run goes with this run's first output,
  // so that no matrix can pass for this run's.
  std::filesystem::remove(folder + kSimilarityMatrixName);
  writeParts(partition, folder);
  out << kSimilarityMatrixName << " is not written with more than one part; " << kPartsName
      << " gives each camera's part" << std::endl;
  if (options.output.dumps) writePointsAndCameras(scene.points, scene.cameras, folder);

  out << "Clustering each part with dominant sets..." << std::endl;
  // Parts side by side, each with a share of the threads rounded up: a part whose
  // extraction has shrunk below the size worth sharing leaves its threads idle, and the
  // last parts finish alone. No result depends on it.
  const std::size_t workers = std::min<std::size_t>(parts, static_cast<std::size_t>(threads));
  const int share = static_cast<int>(std::max<std::size_t>(workers, 1));
  PartOptions partOptions;
  partOptions.maxClusterSize = options.clustering.maxSize;
  partOptions.minClusterSize = options.clustering.minSize;
  partOptions.overlapSize = options.clustering.overlap;
  partOptions.similarity = options.similarity.mode;
  partOptions.threads = std::max(1, (threads + share - 1) / share);
  partOptions.check();
  std::vector<PartClustering> results(parts);
  PartProgress progress{out, {}, std::vector<char>(parts, 0), std::vector<std::string>(parts), 0};
  const PartDone partDone = [&](std::size_t p, const PartClustering& clustering) {
    const std::size_t found = clustering.members.size();
    progress.partDone(p, "Part " + std::to_string(p) + ": " +
                             std::to_string(partition.parts[p].size()) + " cameras, " +
                             std::to_string(found) + (found == 1 ? " cluster" : " clusters"));
  };
  if (runParts) {
    results = runParts(scene, partition, partOptions, partDone);
  } else {
    parallelFor(parts, static_cast<int>(workers), [&](std::size_t p) {
      const PartInput input =
          makePartInput(scene.cameras, scene.points, partition.parts[p], static_cast<int>(p));
      results[p] = clusterPart(input, partOptions);
      partDone(p, results[p]);
    });
  }

  PartitionedClustering clustering = combineParts(partition, results);
  placeOverlapCameras(clustering, partition, results, graph, scene.cameras, scene.points,
                      options.similarity.mode, 0, threads);
  results.clear();
  out << clustering.members.size() << " clusters found" << std::endl;

  const Membership membership = membershipOf(std::move(clustering.members), scene.cameras.size());
  writeClustersMatrix(membership, folder);
  writeClusterBundles(membership, scene.cameras, scene.points, folder, threads);
  writePmvsOptionFiles(membership, folder, options.pmvs);
  writeClusterPictures(membership.members, clustering.labels, scene.cameras, folder);

  ClusterSummary measured = measureClusters(membership, scene.cameras, scene.points);
  measured.parts = parts;
  measured.largestPart = largest;
  measured.unplacedOverlaps = clustering.unplaced;
  const std::string summary = formatClusterSummary(measured);
  writeClusterSummary(summary, folder);
  printDiagnostics(err, summary);
  if (const std::string warning = stereoWorkspaceWarning(folder); !warning.empty()) {
    printWarning(err, warning);
  }
}

}  // namespace

void runKorvane(const Options& options, std::ostream& out, std::ostream& err,
                const PartRunner& runParts) {
  // More threads than the machine runs at once gain nothing and cost memory.
  const int threads =
      options.threads > 0 ? std::min(options.threads, defaultThreadCount()) : defaultThreadCount();
  pinBlasThreads();
  // Every large block gets its own mapping and goes back to the system when freed.
  // Otherwise the allocator's threshold rises with the blocks freed while reading,
  // and the scratch of the similarity and the dumps stays resident next to the
  // clustering's copy of the matrix.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  Scene scene;
  ReadOptions readOptions = options.read;
  readOptions.threads = threads;
  loadScene(readOptions, scene, out, err);

  if (options.partition > 0) {
    const CovisibilityGraph graph =
        buildCovisibilityGraph(scene.points, scene.cameras.size(), threads);
    const Partition partition = partitionCameras(graph, options.partition);
    if (partition.parts.size() > 1) {
      runPartitioned(options, scene, graph, partition, threads, out, err, runParts);
      return;
    }
    // One part is the whole run; a parts.txt of an earlier split no longer applies.
    std::filesystem::remove(options.output.folder + kPartsName);
  }
  runWhole(options, scene, threads, out, err);
}

}  // namespace korvane
