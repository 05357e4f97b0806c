/*
 * Turns a loaded scene into camera clusters, in one of two ways. Without a partition, or when the
 * partition gives a single part, it builds one similarity matrix over the cameras and clusters
 * that. Otherwise it clusters the parts independently, here on threads or through a runner the
 * caller supplies, joins the results and then places the overlap cameras using the graph of the
 * whole scene. Messages go to out, while the progress display is given err.
 */
#include "app/cluster_stage.h"

#include <malloc.h>

#include <algorithm>
#include <armadillo>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/run_progress.h"
#include "clustering/partition.h"
#include "report/dumps.h"
#include "similarity/covisibility.h"
#include "similarity/similarity.h"
#include "util/error.h"
#include "util/memory.h"
#include "util/output_names.h"
#include "util/parallel.h"

namespace korvane {
namespace {

// Part p's line once parts 0..p are all done, so the lines come in part order.
struct PartLines {
  std::ostream& out;
  PartsProgress& progress;
  // Held while done, lines and next change and while out is written, since parts can finish on
  // several threads at once.
  std::mutex mutex;
  std::vector<char> done;
  std::vector<std::string> lines;
  std::size_t next = 0;

  void partDone(std::size_t p, std::string line) {
    // Set before taking the lock, so a part counts as finished even while its line waits for an
    // earlier part. Relaxed order makes the flag itself atomic but orders no other memory, so
    // results must not be read on the strength of it.
    progress.finished[p].store(true, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mutex);
    done[p] = 1;
    lines[p] = std::move(line);
    while (next < done.size() && done[next]) {
      out << lines[next] << std::endl;
      ++next;
    }
  }
};

// Decimal gigabytes: 12.5e9 bytes give "12.5 GB".
std::string gigabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
  return text;
}

// The run without parts holds the n by n matrix and the clustering's copy of it at once.
void refuseWithoutMemory(const std::string& inputName, std::size_t n) {
  // Two matrices of 8-byte doubles make 16 bytes per camera pair: 25000 cameras need 16 * 25000 *
  // 25000 = 1e10 bytes, shown as 10.0 GB. A need equal to the allowance still passes.
  const double needed = 16.0 * static_cast<double>(n) * static_cast<double>(n);
  const MemoryAllowance allowance = memoryAllowance();
  if (needed <= allowance.bytes) return;
  const std::string has =
      allowance.source == "MemAvailable"
          ? "this machine has " + gigabytes(allowance.bytes) + " available"
          : "this run may take " + byteSize(allowance.bytes) + " (" + allowance.source + ")";
  throw Error(inputName + ": " + std::to_string(n) + " cameras need about " + gigabytes(needed) +
              " of memory without -partition, " + has + "; use " + kLargeCollectionOptions);
}

Clusters clusterWhole(const Options& options, const LoadedInput& input, int threads,
                      std::ostream& out, std::ostream& err) {
  const Scene& scene = input.scene;
  // Comes before the matrix is built, so a collection that is too large ends in an Error naming
  // the input and the way out, not in a failed allocation.
  refuseWithoutMemory(input.name, scene.cameras.size());
  SimilarityOptions similarityOptions = options.similarity;
  similarityOptions.threads = threads;
  ClusteringOptions clusteringOptions = options.clustering;
  clusteringOptions.threads = threads;
  out << "Building similarity matrix..." << std::endl;
  arma::mat similarity;
  ProgressDisplay display(err, options.progressLines);
  StageCounter similarityCounter, clusteringCounter;
  display.begin("similarity", similarityCounter);
  // A stream without a buffer discards what is written to it, so the callee needs no separate
  // quiet mode.
  std::ostream silent(nullptr);
  buildSimilarityMatrix(scene.points, scene.cameras, similarity, similarityOptions,
                        options.unitLines ? out : silent, &similarityCounter);
  display.end();
  // The dumps are for a bundle file: their cameras.txt would overwrite that of a
  // text model written to the same folder.
  if (options.output.dumps && !input.colmap) {
    const StageScope stage("writing the dumps");
    writeSimilarityMatrix(similarity, static_cast<int>(scene.cameras.size()), options.output.folder,
                          threads);
    // The dump's small pieces stay in the threads' allocator arenas after it.
    malloc_trim(0);
  }
  out << "Clustering with dominant sets..." << std::endl;
  display.begin("clustering", clusteringCounter);
  Clusters clusters = clusterCameras(similarity, clusteringOptions, &clusteringCounter);
  display.end();
  return clusters;
}

// Both ways of running the parts must leave results indexed by part number, because combineParts
// and placeOverlapCameras receive them beside the partition.
Clusters clusterByParts(const Options& options, const Scene& scene, const CovisibilityGraph& graph,
                        const Partition& partition, int threads, std::ostream& out,
                        std::ostream& err, const PartRunner& runParts) {
  const std::size_t parts = partition.parts.size();
  const std::size_t n = scene.cameras.size();
  std::size_t largest = 0;
  for (const auto& part : partition.parts) largest = std::max(largest, part.size());
  out << "Split " << n << " cameras into " << parts << " parts of at most " << options.partition
      << " cameras (largest " << largest << ")" << std::endl;
  out << kSimilarityMatrixName << " is not written with more than one part; " << kPartsName
      << " gives each camera's part" << std::endl;

  out << "Clustering each part with dominant sets..." << std::endl;
  ProgressDisplay display(err, options.progressLines);
  PartsProgress partsProgress(partition, options.similarity.mode);
  constexpr std::uint64_t kUnits = 1000000;
  // The share done is scaled to whole units: 0.25 becomes 250000 of 1000000.
  display.begin("parts", [&partsProgress] {
    return StageAmount{static_cast<std::uint64_t>(partsProgress.shareDone() * kUnits), kUnits};
  });
  // Parts side by side, each with a share of the threads rounded up: a part whose
  // extraction has shrunk below the size worth sharing leaves its threads idle, and the
  // last parts finish alone. No result depends on it.
  const std::size_t workers = std::min<std::size_t>(parts, static_cast<std::size_t>(threads));
  // At least 1, since the next step divides by it. With 8 threads and 3 parts, 3 workers get (8 +
  // 2) / 3 = 3 threads each, so up to 9 may run; with 2 threads and 5 parts, 2 workers get 1 each.
  const int share = static_cast<int>(std::max<std::size_t>(workers, 1));
  PartOptions partOptions;
  partOptions.clustering = options.clustering;
  partOptions.clustering.threads = std::max(1, (threads + share - 1) / share);
  partOptions.similarity = options.similarity.mode;
  partOptions.check();
  // Sized up front so that each part writes only its own slot and the loop needs no lock for the
  // results.
  std::vector<PartClustering> results(parts);
  std::ostream silent(nullptr);
  // The values follow the member order of PartLines; the mutex is built in place by {} because it
  // can be neither copied nor moved.
  PartLines progress{options.unitLines ? out : silent,
                     partsProgress,
                     {},
                     std::vector<char>(parts, 0),
                     std::vector<std::string>(parts),
                     0};
  // May be called from several threads at once: it builds the text from the part's own data and
  // leaves the locking to PartLines.
  const PartDone partDone = [&](std::size_t p, const PartClustering& clustering) {
    const std::size_t cameras = partition.parts[p].size();
    const std::size_t found = clustering.members.size();
    progress.partDone(p, "Part " + std::to_string(p) + ": " + std::to_string(cameras) +
                             " cameras, " + std::to_string(found) +
                             (found == 1 ? " cluster" : " clusters"));
  };
  if (runParts) {
    results = runParts(scene, partition, partOptions, partDone, partsProgress.counters);
  } else {
    // Each part's input is built inside its own step and released at the end of it, so with fewer
    // workers than parts the inputs are not all held together.
    parallelFor(parts, static_cast<int>(workers), [&](std::size_t p) {
      const PartInput input =
          makePartInput(scene.cameras, scene.points, partition.parts[p], static_cast<int>(p),
                        partOptions.clustering.budget.get());
      results[p] = clusterPart(input, partOptions, &partsProgress.counters[p]);
      partDone(p, results[p]);
    });
  }
  // Joining comes first because the overlap step works on the combined clusters, with the graph
  // and cameras of the whole scene, not those of one part.
  Clusters clusters = combineParts(partition, results);
  placeOverlapCameras(clusters, partition, results, graph, scene.cameras, scene.points,
                      options.similarity.mode, options.clustering.cap, threads,
                      options.clustering.budget.get());
  display.end();
  return clusters;
}

}  // namespace

Clusters clusterInput(const Options& options, const LoadedInput& input, int threads,
                      std::ostream& out, std::ostream& err, const PartRunner& runParts) {
  if (options.partition > 0) {
    const CovisibilityGraph graph =
        buildCovisibilityGraph(input.scene, input.scene.cameras.size(), threads);
    const Partition partition = partitionCameras(graph, options.partition);
    // One part is the whole run.
    if (partition.parts.size() > 1)
      return clusterByParts(options, input.scene, graph, partition, threads, out, err, runParts);
  }
  // The graph and the partition went out of scope with the block above, so after a fallback from a
  // single part they no longer take memory beside the full matrix.
  return clusterWhole(options, input, threads, out, err);
}

}  // namespace korvane
