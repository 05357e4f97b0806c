/*
 * Drives what a run leaves on disk from one table, in which each row pairs an output with the
 * condition for writing it, the rule for a leftover copy and a writer. The same two row tests,
 * writes and removesUnwritten, serve probing, writing, listing leftovers and naming the files a
 * run may touch, so these steps agree on what a run of a given shape does. Probing comes before
 * the work, the writers follow in table order, and the removal messages are built after the commit
 * by looking at what is gone from disk. A row with a null writer is skipped when writing, so
 * moving it away from the row whose writer covers it changes nothing there but misleads the
 * reader.
 */
#include "app/outputs.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string_view>
#include <system_error>

#include "app/memory_plan.h"
#include "pmvs/cluster_writers.h"
#include "pmvs/clusters_matrix.h"
#include "pmvs/colmap_clusters.h"
#include "pmvs/pmvs_runner.h"
#include "pmvs/stale_files.h"
#include "report/cluster_pictures.h"
#include "report/cluster_summary.h"
#include "report/dumps.h"
#include "util/output_file.h"
#include "util/output_names.h"

namespace korvane {
namespace {

// File names are appended to this string with nothing between, here and in the functions below
// that take a folder, so it has to bring its own trailing separator.
const std::string& folderOf(const WriterInput& w) { return w.options.output.folder; }

void writeDumps(const WriterInput& w) {
  writePointsAndCameras(w.input.scene.points, w.input.scene.cameras, folderOf(w), w.threads);
}

// Puts one part number per line in the order of partOf: parts 0, 0, 1 become three lines "0", "0",
// "1". The text is built whole first and handed over in a single call.
void writeParts(const WriterInput& w) {
  std::string text;
  for (int p : w.clusters.partOf) {
    text += std::to_string(p);
    text += '\n';
  }
  writeWholeOutput(folderOf(w) + kPartsName, text);
}

void writeMatrix(const WriterInput& w) { writeClustersMatrix(w.clusters, folderOf(w)); }

void writeMembers(const WriterInput& w) { writeClusterMembers(w.clusters, folderOf(w)); }

void writeBundles(const WriterInput& w) {
  writeClusterBundles(w.clusters, w.input.scene, folderOf(w), w.threads, w.counter);
}

// Without a budget the option files get an empty list of memory notes; memoryNotes dereferences
// the budget, so the null test has to come first.
void writeOptionFiles(const WriterInput& w) {
  const ClusterBudget* budget = w.options.clustering.budget.get();
  writePmvsOptionFiles(w.clusters, folderOf(w), w.options.pmvs,
                       budget ? memoryNotes(*budget, w.clusters) : std::vector<std::string>{},
                       w.stamp);
}

void writeRunner(const WriterInput& w) {
  writePmvsRunner(w.clusters.members.size(), folderOf(w), w.stamp);
}

void writeColmapModels(const WriterInput& w) {
  writeColmapClusters(w.clusters, w.input.model, w.input.scene, w.input.format, folderOf(w));
}

// Limits are worked out only when a memory amount above 0 is set; otherwise the script gets a
// default-built ColmapLimits.
void writeColmapRunScript(const WriterInput& w) {
  writeColmapScript(w.clusters.members.size(), folderOf(w), w.stamp,
                    w.options.memory > 0 ? colmapLimits(w.input.model, w.options) : ColmapLimits{});
}

void writePictures(const WriterInput& w) {
  writeClusterPictures(w.clusters, w.input.scene.cameras, folderOf(w));
}

void writeSummary(const WriterInput& w) { writeClusterSummary(w.summary, folderOf(w)); }

// Gives the folder name function the exact signature that OutputRow::clusterName points to.
std::string perClusterFolder(std::size_t i) { return colmapClusterFolderName(i); }

}  // namespace

// clang-format off
const std::vector<OutputRow> kOutputTable = {
  // fixed name             per cluster               folder  inputs        written when                   unwritten                     writer
  {kSimilarityMatrixName,   nullptr,                  false,  kBundleInput, WrittenWhen::WithDumpsNoParts, Unwritten::RemovedWithParts,  nullptr},
  {kPointsName,             nullptr,                  false,  kBundleInput, WrittenWhen::WithDumps,        Unwritten::RemovedAsDump,     writeDumps},
  {kCamerasName,            nullptr,                  false,  kBundleInput, WrittenWhen::WithDumps,        Unwritten::RemovedAsDump,     nullptr},
  {kPartsName,              nullptr,                  false,  kAnyInput,    WrittenWhen::WithParts,        Unwritten::Removed,           writeParts},
  {kClustersMatrixName,     nullptr,                  false,  kAnyInput,    WrittenWhen::MatrixFits,       Unwritten::Removed,           writeMatrix},
  {kClusterMembersName,     nullptr,                  false,  kAnyInput,    WrittenWhen::MatrixTooLarge,   Unwritten::Removed,           writeMembers},
  {nullptr,                 clusterBundleName,        false,  kBundleInput, WrittenWhen::Always,           Unwritten::Stays,             writeBundles},
  {nullptr,                 clusterListName,          false,  kBundleInput, WrittenWhen::Always,           Unwritten::Stays,             nullptr},
  {nullptr,                 clusterOverlapsName,      false,  kBundleInput, WrittenWhen::Always,           Unwritten::Stays,             nullptr},
  {nullptr,                 optionFileName,           false,  kBundleInput, WrittenWhen::Always,           Unwritten::Stays,             writeOptionFiles},
  {kRunScriptName,          nullptr,                  false,  kBundleInput, WrittenWhen::Always,           Unwritten::Stays,             nullptr},
  {kRunnerName,             nullptr,                  false,  kBundleInput, WrittenWhen::Always,           Unwritten::Stays,             writeRunner},
  {nullptr,                 perClusterFolder,         true,   kColmapInput, WrittenWhen::Always,           Unwritten::Stays,             writeColmapModels},
  {kColmapClusterListName,  nullptr,                  false,  kColmapInput, WrittenWhen::Always,           Unwritten::Stays,             nullptr},
  {kColmapScriptName,       nullptr,                  false,  kColmapInput, WrittenWhen::Always,           Unwritten::Stays,             writeColmapRunScript},
  {kPictureName,            nullptr,                  false,  kAnyInput,    WrittenWhen::Always,           Unwritten::Stays,             writePictures},
  {kCameraCloudName,        nullptr,                  false,  kAnyInput,    WrittenWhen::Always,           Unwritten::Stays,             nullptr},
  {kSummaryName,            nullptr,                  false,  kAnyInput,    WrittenWhen::Always,           Unwritten::Stays,             writeSummary},
};
// clang-format on

namespace {

// A byte count from the environment variable `name` when it holds one, else `limit`.
std::uint64_t limitFromEnvironment(const char* name, std::uint64_t limit) {
  // An unset variable leaves the limit alone, and so does a value that is not wholly a number.
  if (const char* value = std::getenv(name); value != nullptr) {
    const std::string_view text(value);
    std::uint64_t parsed = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // Both tests are needed: from_chars stops at the first character that is not a digit, so
    // "512M" parses as 512 without an error but leaves the end pointer short of the text's end.
    // Empty, signed and overflowing values keep the default too, while "0" is accepted as a limit
    // of zero.
    if (res.ec == std::errc() && res.ptr == text.data() + text.size()) limit = parsed;
  }
  return limit;
}

}  // namespace

std::uint64_t clustersMatrixLimit() {
  return limitFromEnvironment("KORVANE_CLUSTERS_MATRIX_LIMIT", kClustersMatrixLimitBytes);
}

std::uint64_t placesInFileBytes() {
  return limitFromEnvironment("KORVANE_PLACES_IN_FILE_BYTES", kPlacesInFileBytes);
}

namespace {

// Whether a run of `shape` that does not write the row's fixed file removes one that
// is there.
bool removesUnwritten(const OutputRow& row, const RunShape& shape) {
  // Asked only about rows that the run does not write; the answer says nothing about whether the
  // file exists.
  switch (row.unwritten) {
    case Unwritten::Stays:
      return false;
    case Unwritten::Removed:
      return true;
    case Unwritten::RemovedWithParts:
      // For a bundle input this holds with any number of parts; for a COLMAP input only when there
      // are several.
      return shape.parts || !shape.colmap;
    case Unwritten::RemovedAsDump:
      // A model written as text has a cameras.txt of its own.
      return !shape.colmap;
  }
  return false;
}

// Recognises a dump by its removal rule, so a new dump row needs one of these two rules to be
// named in removedDumpsLine.
bool isDump(const OutputRow& row) {
  return row.unwritten == Unwritten::RemovedWithParts || row.unwritten == Unwritten::RemovedAsDump;
}

}  // namespace

bool writes(const OutputRow& row, const RunShape& shape) {
  // The input kinds are bits: a bundle-only row holds 1, a COLMAP run tests bit 2, and 1 & 2 is 0,
  // so the row is off whatever its condition says. kAnyInput is 3 and passes for both.
  if ((row.inputs & (shape.colmap ? kColmapInput : kBundleInput)) == 0) return false;
  switch (row.when) {
    case WrittenWhen::Always:
      return true;
    case WrittenWhen::WithDumps:
      return shape.dumps;
    case WrittenWhen::WithParts:
      return shape.parts;
    case WrittenWhen::WithDumpsNoParts:
      return shape.dumps && !shape.parts;
    // This case and MatrixTooLarge are opposites, so a run writes exactly one of the matrix and
    // the member lists, and the Removed rule on both rows clears the other one left by an earlier
    // run.
    case WrittenWhen::MatrixFits:
      return !shape.memberLists;
    case WrittenWhen::MatrixTooLarge:
      return shape.memberLists;
  }
  return false;
}

void probeRunOutputs(const std::string& folder, const RunShape& shape, bool partsPossible) {
  std::vector<std::string> paths;
  for (const OutputRow& row : kOutputTable) {
    if (row.fixedName == nullptr) continue;
    // The part count is not taken from the shape: both outcomes are tried, since the similarity
    // matrix needs parts to be false and the parts file needs it to be true.
    RunShape several = shape;
    several.parts = true;
    RunShape one = shape;
    one.parts = false;
    if (writes(row, one) || (partsPossible && writes(row, several)))
      paths.push_back(folder + row.fixedName);
  }
  probeOutputs(paths);
}

void writeRunOutputs(const WriterInput& input, const RunShape& shape) {
  // The picture is drawn on a thread of its own beside the other writers, which leave
  // it no core idle for long; its error still counts in the table's order, and a
  // failed run still removes its file with the others.
  std::future<void> picture;
  // With a single thread nothing is started here and the pictures are drawn in their table place
  // by the second loop.
  for (const OutputRow& row : kOutputTable) {
    if (input.threads > 1 && row.write == writePictures && writes(row, shape))
      picture = std::async(std::launch::async, [&input] { writePictures(input); });
  }
  // If a writer throws here while the picture is still being drawn, the destructor of a future
  // from std::async waits for that thread, so the captured reference to input stays valid until it
  // ends.
  for (const OutputRow& row : kOutputTable) {
    if (row.write == writePictures && picture.valid()) {
      // Waits for the drawing and rethrows its exception, if there was one; the writers of later
      // rows then do not run.
      picture.get();
    } else if (row.write != nullptr && writes(row, shape)) {
      row.write(input);
    }
  }
}

StaleOutputs staleRunOutputs(const std::string& folder, std::size_t clusters,
                             const RunShape& shape) {
  StaleOutputs stale;
  // Every kind of per-cluster output, whatever the input: beyond this run's count,
  // any of them would be taken for part of this run by whatever reads them all.
  for (const OutputRow& row : kOutputTable) {
    if (row.clusterName == nullptr) continue;
    // The row's own naming function and folder flag tell the search what to look for, so a new
    // per-cluster row is covered without a change here.
    for (const std::string& path :
         staleClusterOutputs(folder, clusters, row.clusterName, row.folder)) {
      // A plain file goes into both lists: paths is what gets removed, clusterFiles is what
      // removedLine counts afterwards.
      if (!row.folder) {
        stale.paths.push_back(path);
        stale.clusterFiles.push_back(path);
        continue;
      }
      // Only the files the model writer makes: a folder holding anything else stays.
      for (ColmapFormat format : {ColmapFormat::Binary, ColmapFormat::Text}) {
        // Both formats are tried because the earlier run may have used the other one. The
        // error_code overload makes a file that cannot be examined count as absent instead of
        // throwing.
        const ColmapFiles names = colmapFileNames(format);
        for (const std::string* name : {&names.cameras, &names.images, &names.points}) {
          std::error_code ec;
          if (std::filesystem::is_regular_file(path + "/" + *name, ec))
            stale.paths.push_back(path + "/" + *name);
        }
      }
      // The folder follows its files, so a removal that goes through the list in order has emptied
      // them before it reaches the folder. The trailing slash is what tells folders from files,
      // and touchableOutputs relies on it.
      stale.paths.push_back(path + "/");
      stale.clusterFolders.push_back(path + "/");
    }
  }
  for (const OutputRow& row : kOutputTable) {
    // Order of the rules: a row this run writes is never stale, whatever its removal rule, and the
    // rest go only if removesUnwritten agrees.
    if (row.fixedName == nullptr || writes(row, shape) || !removesUnwritten(row, shape)) continue;
    std::error_code ec;
    if (std::filesystem::exists(folder + row.fixedName, ec)) {
      stale.paths.push_back(folder + row.fixedName);
      if (isDump(row)) stale.dumps.push_back(folder + row.fixedName);
    }
  }
  return stale;
}

// Must run after the removal, since it counts the listed paths that no longer exist. With 3 files
// and 1 folder gone and a count of 12 it gives "removed 3 files and 1 folder of clusters numbered
// 12 and above, left by an earlier run".
std::string removedLine(const StaleOutputs& stale, std::size_t clusters) {
  const auto gone = [](const std::vector<std::string>& paths) {
    std::size_t count = 0;
    for (const std::string& path : paths) {
      std::error_code ec;
      // A path whose state cannot be determined sets ec and is not counted as gone; exists has to
      // be evaluated first, as it is what sets ec.
      count += !std::filesystem::exists(path, ec) && !ec;
    }
    return count;
  };
  const std::size_t files = gone(stale.clusterFiles);
  const std::size_t folders = gone(stale.clusterFolders);
  if (files == 0 && folders == 0) return "";
  std::string what;
  if (files > 0) what = std::to_string(files) + (files == 1 ? " file" : " files");
  if (files > 0 && folders > 0) what += " and ";
  if (folders > 0) what += std::to_string(folders) + (folders == 1 ? " folder" : " folders");
  return "removed " + what + " of clusters numbered " + std::to_string(clusters) +
         " and above, left by an earlier run";
}

std::string removedDumpsLine(const StaleOutputs& stale) {
  std::vector<std::string> names;
  for (const std::string& path : stale.dumps) {
    std::error_code ec;
    // The same test as in removedLine: a dump that is still there or cannot be examined is not
    // reported as removed.
    if (!std::filesystem::exists(path, ec) && !ec)
      names.push_back(std::filesystem::path(path).filename().string());
  }
  if (names.empty()) return "";
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  return "removed " + std::to_string(names.size()) + (names.size() == 1 ? " dump" : " dumps") +
         " (" + list + "), left by an earlier run";
}

// Fixed names are collected for one part and for several. The stale search then runs with a
// cluster count of 0, which makes every numbered output count as beyond the run; it also returns
// fixed files, so a name can appear twice in the result.
std::vector<std::string> touchableOutputs(const std::string& folder, const RunShape& shape) {
  std::vector<std::string> paths;
  RunShape one = shape, several = shape;
  one.parts = false;
  several.parts = true;
  for (const OutputRow& row : kOutputTable) {
    if (row.fixedName == nullptr) continue;
    // A fixed file this run does not write may still be removed as stale.
    if (writes(row, one) || writes(row, several) || removesUnwritten(row, one) ||
        removesUnwritten(row, several))
      paths.push_back(folder + row.fixedName);
  }
  // Every per-cluster output of any number is replaced or removed by some run.
  for (std::string& path : staleRunOutputs(folder, 0, one).paths)
    if (!path.ends_with('/')) paths.push_back(std::move(path));
  return paths;
}

// Starts from cluster 0, so folders of this run's own clusters are listed along with leftovers.
std::vector<std::string> clusterOutputFolders(const std::string& folder) {
  std::vector<std::string> folders;
  for (const OutputRow& row : kOutputTable) {
    if (row.clusterName == nullptr || !row.folder) continue;
    for (const std::string& path : staleClusterOutputs(folder, 0, row.clusterName, true))
      folders.push_back(path + "/");
  }
  return folders;
}

}  // namespace korvane
