/*
 * Takes a scene already split into parts to its finished outputs. The parts are clustered side by
 * side, either here or by the caller's runner, and their results are combined into one clustering
 * that the overlap placement and the coverage pass then extend. Only after that are the members
 * turned into the membership from which the matrix, cluster files, pictures and summary are made.
 * The commit comes after the last output is written, and the closing diagnostics follow it.
 */
#include "app/partitioned_run.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/progress.h"
#include "clustering/coverage.h"
#include "pmvs/cluster_writers.h"
#include "pmvs/colmap_clusters.h"
#include "pmvs/pmvs_runner.h"
#include "pmvs/stereo_workspace.h"
#include "report/cluster_pictures.h"
#include "report/cluster_summary.h"
#include "report/dumps.h"
#include "util/diagnostics.h"
#include "util/output_names.h"
#include "util/parallel.h"

namespace korvane {
namespace {

// Part p's line once parts 0..p are all done, so the lines come in part order.
struct PartProgress {
  // The mutex guards `done`, `lines` and `next`, and keeps the printed lines whole.
  std::ostream& out;
  StageCounter& counter;
  std::mutex mutex;
  std::vector<char> done;
  std::vector<std::string> lines;
  // The first part whose line is not printed yet; the lines of all parts before it are out.
  std::size_t next = 0;

  void partDone(std::size_t p, std::string line, std::size_t cameras) {
    std::lock_guard<std::mutex> lock(mutex);
    done[p] = 1;
    lines[p] = std::move(line);
    while (next < done.size() && done[next]) {
      out << lines[next] << std::endl;
      ++next;
    }
    // Counted at once, even while the part's line still waits for an earlier part.
    count(&counter, cameras);
  }
};

void writeParts(const Partition& partition, const std::string& folder) {
  std::string text;
  for (int p : partition.partOf) {
    text += std::to_string(p);
    text += '\n';
  }
  // The folder is joined to the name as it is, so it must be empty or end with a slash.
  writeWholeOutput(folder + kPartsName, text);
}

}  // namespace

void runPartitioned(const Options& options, const Scene& scene, const ColmapInput& colmap,
                    const CovisibilityGraph& graph, const Partition& partition, int threads,
                    HeldOutputs& held, std::chrono::steady_clock::time_point started,
                    std::ostream& out, std::ostream& err, const PartRunner& runParts) {
  const std::string& folder = options.output.folder;
  const std::size_t parts = partition.parts.size();
  const std::size_t n = scene.cameras.size();
  std::size_t largest = 0;
  for (const auto& part : partition.parts) largest = std::max(largest, part.size());
  out << "Split " << n << " cameras into " << parts << " parts of at most " << options.partition
      << " cameras (largest " << largest << ")" << std::endl;
  writeParts(partition, folder);
  out << kSimilarityMatrixName << " is not written with more than one part; " << kPartsName
      << " gives each camera's part" << std::endl;
  // The dumps are for a bundle file: their cameras.txt would overwrite that of a
  // text model written to the same folder.
  if (options.output.dumps && !colmap.model)
    writePointsAndCameras(scene.points, scene.cameras, folder);

  out << "Clustering each part with dominant sets..." << std::endl;
  ProgressDisplay display(err, options.progressLines);
  StageCounter partsCounter, writerCounter;
  // The total is in cameras, not parts, so that a large part moves the progress further than a
  // small one.
  startCounting(&partsCounter, n);
  display.begin("parts", partsCounter);
  // Parts side by side, each with a share of the threads rounded up: a part whose
  // extraction has shrunk below the size worth sharing leaves its threads idle, and the
  // last parts finish alone. No result depends on it.
  const std::size_t workers = std::min<std::size_t>(parts, static_cast<std::size_t>(threads));
  // The number of parts that share the threads, not the threads each gets; at least 1, as it
  // divides below even when there are no parts.
  const int share = static_cast<int>(std::max<std::size_t>(workers, 1));
  PartOptions partOptions;
  partOptions.maxClusterSize = options.clustering.maxSize;
  partOptions.minClusterSize = options.clustering.minSize;
  partOptions.overlapSize = options.clustering.overlap;
  partOptions.similarity = options.similarity.mode;
  // 8 threads over 3 parts give (8 + 2) / 3 = 3 each, 9 in all; 4 threads over 10 parts run 4
  // parts at a time with 1 each.
  partOptions.threads = std::max(1, (threads + share - 1) / share);
  partOptions.check();
  // One slot per part, sized beforehand, so that the workers below write to different elements and
  // need no lock.
  std::vector<PartClustering> results(parts);
  PartProgress progress{
      out, partsCounter, {}, std::vector<char>(parts, 0), std::vector<std::string>(parts), 0};
  // Handed to `runParts` as well, so the part lines read the same wherever the parts are
  // clustered.
  const PartDone partDone = [&](std::size_t p, const PartClustering& clustering) {
    const std::size_t cameras = partition.parts[p].size();
    const std::size_t found = clustering.members.size();
    progress.partDone(p,
                      "Part " + std::to_string(p) + ": " + std::to_string(cameras) + " cameras, " +
                          std::to_string(found) + (found == 1 ? " cluster" : " clusters"),
                      cameras);
  };
  if (runParts) {
    // Replaces the whole vector, so the runner has to return part p's clustering at index p, as
    // the loop below leaves it.
    results = runParts(scene, partition, partOptions, partDone);
  } else {
    parallelFor(parts, static_cast<int>(workers), [&](std::size_t p) {
      // Lives for one turn of the loop, so a part's copied input is gone once the part is done.
      const PartInput input =
          makePartInput(scene.cameras, scene.points, partition.parts[p], static_cast<int>(p));
      results[p] = clusterPart(input, partOptions);
      partDone(p, results[p]);
    });
  }
  PartitionedClustering clustering = combineParts(partition, results);
  // Still reads the single parts' results, which is why they are cleared only after it.
  placeOverlapCameras(clustering, partition, results, graph, scene.cameras, scene.points,
                      options.similarity.mode, options.clustering.cap, threads);
  results.clear();
  CoverageResult coverage;
  if (options.coveragePass) {
    CoverageOptions settings = options.coverage;
    // The pass gets the cap and minimum size of the clustering itself, in place of those in
    // options.coverage.
    settings.cap = static_cast<std::size_t>(options.clustering.cap);
    settings.minClusterSize = static_cast<std::size_t>(options.clustering.minSize);
    coverage = addCoverageCameras(clustering.members, scene.cameras, scene.points, settings);
  }
  display.end();
  // Taken after the coverage pass, which works on the member lists, and before they are moved away
  // below; from there on the members are read from `membership`.
  const std::size_t clusters = clustering.members.size();
  out << clusters << " clusters found" << std::endl;

  const Membership membership = membershipOf(std::move(clustering.members), n);
  writeClustersMatrix(membership, folder);
  // Made once, so that the script or option files and the summary of a run carry the same stamp.
  const std::string stamp = runStamp(options, membership);
  display.begin("writing", writerCounter);
  if (colmap.model) {
    writeColmapClusters(membership, *colmap.model, scene, colmap.format, folder);
    writeColmapScript(clusters, folder, stamp);
  } else {
    writeClusterBundles(membership, scene.cameras, scene.points, folder, threads, &writerCounter);
    writePmvsOptionFiles(membership, folder, options.pmvs, stamp);
    writePmvsRunner(clusters, folder, stamp);
  }
  // Only the members were moved out of `clustering`; its labels and unplaced count are still whole
  // here and below.
  writeClusterPictures(membership.members, clustering.labels, scene.cameras, folder,
                       partition.partOf);
  ClusterSummary measured = measureClusters(membership, scene.cameras, scene.points);
  // measureClusters sees neither the partition nor the placement, so these figures are added by
  // hand before the text is formatted.
  measured.parts = parts;
  measured.largestPart = largest;
  measured.unplacedOverlaps = clustering.unplaced;
  measured.stamp = stamp;
  if (options.coveragePass) recordCoveragePass(measured, options.coverage.target, coverage);
  const std::string summary = formatClusterSummary(measured);
  writeClusterSummary(summary, folder);
  display.end();
  // No similarity matrix is written: one of an earlier run goes in the same step as this
  // run's outputs arrive, so that none can pass for this run's.
  std::vector<std::string> remove = staleClusterFiles(folder, clusters);
  const bool staleMatrix = std::filesystem::exists(folder + kSimilarityMatrixName);
  if (staleMatrix) remove.push_back(folder + kSimilarityMatrixName);
  // The commit's count includes the old matrix, which is no cluster file: with 4 stale cluster
  // files and the matrix it gives 5, and the line below reports 4.
  const std::size_t removed = held.commit(remove) - (staleMatrix ? 1 : 0);
  if (removed > 0) {
    printDiagnostics(err, "removed " + std::to_string(removed) + " files of clusters numbered " +
                              std::to_string(clusters) + " and above, left by an earlier run");
  }
  printDiagnostics(err, summary);
  if (const std::string warning = colmap.model ? "" : stereoWorkspaceWarning(folder);
      !warning.empty()) {
    printWarning(err, warning);
  }
  // `started` comes from the caller, so the time includes what ran before this function. The
  // steady clock keeps it right when the system time is changed meanwhile.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  printDiagnostics(err, colmap.model ? formatDoneLine(clusters, folder, seconds, kColmapScriptName,
                                                      " IMAGE_FOLDER")
                                     : formatDoneLine(clusters, folder, seconds));
}

}  // namespace korvane
