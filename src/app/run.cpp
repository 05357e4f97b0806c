#include "app/run.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/cluster_stage.h"
#include "app/memory_plan.h"
#include "app/outputs.h"
#include "app/run_progress.h"
#include "clustering/coverage.h"
#include "clustering/join.h"
#include "pmvs/clusters_matrix.h"
#include "pmvs/stereo_workspace.h"
#include "report/cluster_summary.h"
#include "scene/bundle_reader.h"
#include "scene/colmap_model.h"
#include "util/blas_threads.h"
#include "util/commit_journal.h"
#include "util/diagnostics.h"
#include "util/error.h"
#include "util/input_guard.h"
#include "util/memory.h"
#include "util/output_file.h"
#include "util/output_names.h"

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

// The output folder of "-o" may not exist yet; that of "-i" does.
void makeOutputFolder(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw Error(printable(folder) + ": cannot create folder: " + ec.message());
}

RunShape shapeBeforeClustering(const Options& options) {
  RunShape shape;
  shape.colmap = !options.colmapDir.empty();
  shape.dumps = options.output.dumps;
  return shape;
}

void printSize(const Scene& scene, std::ostream& out) {
  out << scene.cameras.size() << " cameras; " << scene.points.size() << " 3D points;" << std::endl;
}

// The reader's steps one by one, so that its progress lines and warnings come in
// the order they arise, also when a later step fails.
void readBundleInput(const ReadOptions& options, LoadedInput& input, std::ostream& out,
                     std::ostream& err) {
  options.check();
  // Kept for compatibility: the progress lines keep their first wording.
  out << "Loading Bundler Output File..." << std::endl;
  BundleFile bundle = openBundleFile(options.bundlePath);
  ImageList list = readImageList(options.listPath);
  if (list.opened) out << "Using image list: " << options.listPath << std::endl;
  input.bundleIdentity = bundle.identity;
  // What the clustering does not use stays in a large file until the writers read it.
  const PlaceReading places =
      bundle.size >= placesInFileBytes() ? PlaceReading::LeftInFile : PlaceReading::Kept;
  parseBundle(bundle, input.name, input.scene, options.threads, places);
  if (!list.warning.empty()) printWarning(err, list.warning);
  if (options.listPath.empty()) printWarning(err, missingListWarning(options.bundlePath));
  const std::string listLength = nameCameras(input.scene.cameras, list, options.listPath);
  if (!listLength.empty()) printWarning(err, listLength);
  const std::string unregistered = unregisteredWarning(input.scene.cameras);
  if (!unregistered.empty()) printWarning(err, unregistered);
  printSize(input.scene, out);
}

// A COLMAP model, kept sorted for the cluster models, and its Scene.
void readColmapInput(const std::string& dir, LoadedInput& input, std::ostream& out) {
  out << "Loading COLMAP model..." << std::endl;
  input.format = findColmapFormat(dir);
  input.model = loadColmapModel(dir, input.format);
  sortColmapModel(input.model);
  input.scene = colmapToScene(input.model, input.name);
  printSize(input.scene, out);
}

// Before any work on an output folder: the commit of a run killed while putting
// its files in place is undone (one line says so), the temporaries of dead runs
// go, and no file this run may write, replace or remove is one of its inputs.
void prepareOutputFolder(const Options& options, const RunShape& shape, std::ostream& err) {
  const std::string& folder = options.output.folder;
  const FolderRecovery recovery = recoverOutputFolder(folder, clusterOutputFolders(folder));
  if (recovery.rolledBack) {
    printDiagnostics(err, (folder.empty() ? std::string("the current folder") : printable(folder)) +
                              ": moved back the files of an earlier run whose commit was cut "
                              "short (process " +
                              std::to_string(recovery.journalPid) +
                              " was killed while putting its files in place)");
  }
  std::vector<std::string> inputs;
  if (shape.colmap) {
    const std::string dir =
        options.colmapDir.ends_with('/') ? options.colmapDir : options.colmapDir + "/";
    for (ColmapFormat format : {ColmapFormat::Binary, ColmapFormat::Text}) {
      const ColmapFiles files = colmapFileNames(format);
      for (const std::string* name : {&files.cameras, &files.images, &files.points})
        inputs.push_back(dir + *name);
    }
  } else {
    inputs.push_back(options.read.bundlePath);
    if (!options.read.listPath.empty()) inputs.push_back(options.read.listPath);
  }
  checkOutputsAreNotInputs(inputs, touchableOutputs(folder, shape));
}

// Stage 1: the input, with the output folder made and probed before the work (a
// bundle file only once it opens: a missing one is the reader's error to report; a
// COLMAP model once it reads). `held` is set before the first output can be written.
LoadedInput loadInput(const Options& options, int threads, std::optional<HeldOutputs>& held,
                      std::ostream& out, std::ostream& err) {
  const std::string& folder = options.output.folder;
  const RunShape shape = shapeBeforeClustering(options);
  const bool partsPossible = options.partition > 0;
  LoadedInput input;
  input.colmap = shape.colmap;
  if (input.colmap) {
    input.name = printable(options.colmapDir);
    // The folder of -o is made only for a model that reads.
    if (std::error_code ec; std::filesystem::is_directory(folder.empty() ? "." : folder, ec))
      prepareOutputFolder(options, shape, err);
    readColmapInput(options.colmapDir, input, out);
    makeOutputFolder(folder);
    probeRunOutputs(folder, shape, partsPossible);
    held.emplace(folder);
  } else {
    input.name = printable(options.read.bundlePath);
    if (isReadableFile(options.read.bundlePath)) {
      makeOutputFolder(folder);
      prepareOutputFolder(options, shape, err);
      probeRunOutputs(folder, shape, partsPossible);
    }
    held.emplace(folder);
    ReadOptions readOptions = options.read;
    readOptions.threads = threads;
    readBundleInput(readOptions, input, out, err);
  }
  return input;
}

// Stage 3: the coverage pass when asked, under the cap and the budget, on the cluster
// lists of any strategy; then the promises of both checked once for all of them.
CoverageResult coverAndCap(Clusters& clusters, const Scene& scene, const Options& options,
                           int threads) {
  CoverageResult coverage;
  if (options.coveragePass) {
    CoverageOptions settings = options.coverage;
    settings.cap = static_cast<std::size_t>(options.clustering.cap);
    settings.minClusterSize = static_cast<std::size_t>(options.clustering.minSize);
    settings.budget = options.clustering.budget.get();
    settings.threads = threads;
    coverage = addCoverageCameras(clusters.members, scene, settings);
    // Clusters the pass opens have no overlap cameras of their own.
    clusters.overlaps.resize(clusters.members.size());
  }
  const std::size_t cap = static_cast<std::size_t>(options.clustering.cap);
  for (std::size_t r = 0; cap > 0 && r < clusters.members.size(); ++r) {
    if (clusters.members[r].size() > cap)
      throw InternalError("cluster " + std::to_string(r) + " holds " +
                          std::to_string(clusters.members[r].size()) + " cameras, above the cap");
  }
  const ClusterBudget* budget = options.clustering.budget.get();
  for (std::size_t r = 0; budget != nullptr && r < clusters.members.size(); ++r) {
    if (budget->costOf(clusters.members[r]) > budget->limit)
      throw InternalError("cluster " + std::to_string(r) +
                          " is estimated above the -memory budget");
  }
  return coverage;
}

// Stage 5: the summary's text.
std::string summarize(ClusterSummary measured, const Clusters& clusters, const Options& options,
                      const CoverageResult& coverage, const std::string& stamp) {
  measured.cap = static_cast<std::size_t>(options.clustering.cap);
  measured.stamp = stamp;
  if (options.coveragePass) recordCoveragePass(measured, options.coverage.target, coverage);
  if (options.clustering.budget) measured.memory = memoryLine(*options.clustering.budget, clusters);
  return formatClusterSummary(measured);
}

// The run stamp, which hashes the bundle file on one thread, and the summary's counts,
// which read only the cameras and points a second reading leaves alone, each on a
// thread of its own, so that they are made beside that reading or the writers.
struct StampAndCounts {
  std::future<std::string> stamp;
  std::future<ClusterSummary> counts;
};

StampAndCounts startStampAndCounts(const Options& options, const Clusters& clusters,
                                   const Scene& scene) {
  return {
      std::async(std::launch::async, [o = &options, c = &clusters] { return runStamp(*o, *c); }),
      std::async(std::launch::async,
                 [c = &clusters, s = &scene] { return measureClusters(*c, *s); })};
}

// Stage 6: every output in place at once, with the earlier run's leftovers removed in
// the same step; then the closing lines.
void commitRun(HeldOutputs& held, const Options& options, const RunShape& shape,
               std::size_t clusters, const std::string& summary, const std::string& oversize,
               std::chrono::steady_clock::time_point started, std::ostream& err) {
  const std::string& folder = options.output.folder;
  // The earlier run's cluster outputs beyond the new count would be taken for part
  // of this run by anything that globs them.
  const StaleOutputs stale = staleRunOutputs(folder, clusters, shape);
  held.commit(stale.paths);
  if (const std::string line = removedLine(stale, clusters); !line.empty() && !options.quiet)
    printDiagnostics(err, line);
  if (const std::string line = removedDumpsLine(stale); !line.empty() && !options.quiet)
    printDiagnostics(err, line);
  if (!options.quiet) printDiagnostics(err, summary);
  if (!oversize.empty()) printDiagnostics(err, oversize);
  if (const std::string warning = shape.colmap ? "" : stereoWorkspaceWarning(folder);
      !warning.empty()) {
    printWarning(err, warning);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  printDiagnostics(err, shape.colmap ? formatDoneLine(clusters, folder, seconds, kColmapScriptName,
                                                      " IMAGE_FOLDER")
                                     : formatDoneLine(clusters, folder, seconds));
}

// Stages 2 to 6, with the options the run was sized by.
void runSized(const Options& options, LoadedInput& input, HeldOutputs& held, int threads,
              std::chrono::steady_clock::time_point started, std::ostream& out, std::ostream& err,
              const PartRunner& runParts) {
  Clusters clusters = clusterInput(options, input, threads, out, err, runParts);
  // Sized by memory, clusters of the scene's structure may be far below the budget:
  // neighbours are joined while they fit, for fewer borders and larger stereo runs.
  if (const ClusterBudget* budget = options.clustering.budget.get()) {
    const std::size_t before = clusters.members.size();
    const std::size_t cameras = static_cast<std::size_t>(
        options.clustering.cap > 0 ? std::min(options.clustering.cap, options.clustering.maxSize)
                                   : options.clustering.maxSize);
    if (joinClustersWithinBudget(clusters, input.scene, *budget, cameras) > 0) {
      out << "Joined neighbouring clusters within the memory budget: " << before << " into "
          << clusters.members.size() << std::endl;
    }
  }
  RunShape shape = shapeBeforeClustering(options);
  shape.parts = !clusters.partOf.empty();
  // Kept for compatibility: a run of parts has counted its clusters after the
  // coverage pass, a whole run before it.
  if (!shape.parts) out << clusters.members.size() << " clusters found" << std::endl;
  const CoverageResult coverage = coverAndCap(clusters, input.scene, options, threads);
  if (shape.parts) out << clusters.members.size() << " clusters found" << std::endl;

  shape.memberLists =
      clustersMatrixBytes(clusters.members.size(), clusters.labels.size()) > clustersMatrixLimit();
  if (shape.memberLists) {
    out << kClustersMatrixName << " is not written above 1 GB (it would take "
        << clustersMatrixBytes(clusters.members.size(), clusters.labels.size()) << " bytes); "
        << kClusterMembersName << " lists each cluster's cameras" << std::endl;
  }

  // Places left in the file that would take too much memory at once are read back a
  // range of points at a time, each range written into every cluster's bundle.
  const Scene& scene = input.scene;
  const std::vector<std::size_t> spanBounds =
      scene.placesRead ? std::vector<std::size_t>{} : placeRangeBounds(scene, placesPassBytes());
  ProgressDisplay display(err, options.progressLines);
  StageCounter writerCounter;
  std::string summary;
  if (spanBounds.size() > 2) {
    // Made beside the bundles, which need neither them nor the summary.
    StampAndCounts made = startStampAndCounts(options, clusters, scene);
    std::optional<PlacesReader> reader;
    {
      StageScope stage("reading the views back");
      reader.emplace(
          openBundlePlaces(options.read.bundlePath, input.bundleIdentity, input.name, input.scene));
    }
    PlacePasses passes;
    const std::vector<PointSpan>& spans = input.scene.pointSpans;
    for (std::size_t b : spanBounds)
      passes.bounds.push_back(b < spans.size() ? spans[b].first
                                               : static_cast<int>(input.scene.points.size()));
    passes.read = [&](std::size_t k, PlaceRange& range) {
      StageScope stage("reading the views back");
      readPlaceRange(*reader, input.scene, spanBounds[k], spanBounds[k + 1], threads, range);
    };
    const std::string none;
    display.begin("writing", writerCounter);
    writeRunOutputs({options, input, clusters, none, none, threads, &writerCounter, &passes}, shape,
                    OutputRows::UpToBundles);
    const std::string stamp = made.stamp.get();
    summary = summarize(made.counts.get(), clusters, options, coverage, stamp);
    writeRunOutputs({options, input, clusters, summary, stamp, threads, &writerCounter}, shape,
                    OutputRows::AfterBundles);
    display.end();
  } else {
    std::string stamp;
    ClusterSummary measured;
    if (scene.placesRead) {
      stamp = runStamp(options, clusters);
      measured = measureClusters(clusters, scene);
    } else {
      // The second reading of a bundle file, once the clustering's memory is free again,
      // with the stamp and the counts made beside it.
      StampAndCounts made = startStampAndCounts(options, clusters, scene);
      StageScope stage("reading the views back");
      readBundlePlaces(options.read.bundlePath, input.bundleIdentity, input.name, input.scene,
                       threads);
      stamp = made.stamp.get();
      measured = made.counts.get();
    }
    summary = summarize(std::move(measured), clusters, options, coverage, stamp);
    display.begin("writing", writerCounter);
    writeRunOutputs({options, input, clusters, summary, stamp, threads, &writerCounter}, shape);
    display.end();
  }

  // Without a cap nothing bounds what a cluster receives after its extraction.
  std::string oversize;
  if (options.clustering.cap == 0) {
    std::vector<std::size_t> sizes;
    for (const auto& members : clusters.members) sizes.push_back(members.size());
    const ClusteringOptions& c = options.clustering;
    oversize = aboveMaxSizeWarning(sizes, static_cast<std::size_t>(c.maxSize),
                                   static_cast<std::size_t>(c.smallestCap()));
  }
  commitRun(held, options, shape, clusters.members.size(), summary, oversize, started, err);
}

std::atomic<bool> leaveInputToExit{false};
LoadedInput* leftInput = nullptr;  // the input a finished run leaves to the exit

}  // namespace

void leaveRunInputToExit() { leaveInputToExit = true; }

void runKorvane(const Options& options, std::ostream& out, std::ostream& err,
                const PartRunner& runParts) {
  const auto started = std::chrono::steady_clock::now();
  const int threads = runThreads(options);
  pinBlasThreads();
  // Every large block gets its own mapping and goes back to the system when freed.
  // Otherwise the allocator's threshold rises with the blocks freed while reading,
  // and the scratch of the similarity and the dumps stays resident next to the
  // clustering's copy of the matrix.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  std::optional<HeldOutputs> held;
  // Names the stage in an out-of-memory line until the stages of the display do.
  std::optional<StageScope> reading(std::in_place, "reading the input");
  LoadedInput input = loadInput(options, threads, held, out, err);
  reading.reset();
  // -memory: the budget goes with the clustering settings to every stage that sizes
  // clusters.
  Options sized = options;
  if (options.memory > 0) {
    sized.clustering.budget =
        planMemory(options, input.scene, input.colmap ? &input.model : nullptr, err);
  }
  runSized(sized, input, *held, threads, started, out, err, runParts);
  if (leaveInputToExit && leftInput == nullptr) leftInput = new LoadedInput(std::move(input));
}

}  // namespace korvane
