#pragma once

// The table of every output a run may write, one row each. Probing before the run,
// the writers, the commit and the removal of an earlier run's leftovers all read
// it, so that a new output is added in one place: give it a name in
// util/output_names.h and a row in kOutputTable (outputs.cpp), with its writer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/options.h"
#include "clustering/clustering.h"
#include "pmvs/cluster_bundles.h"
#include "scene/colmap_model.h"
#include "scene/scene.h"
#include "util/input_guard.h"
#include "util/progress.h"

namespace korvane {

// The input of a run as read, with the one name every message gives it.
struct LoadedInput {
  std::string name;  // the bundle file or the COLMAP folder, printable
  bool colmap = false;
  Scene scene;
  ColmapModel model;  // a COLMAP input only, sorted; `scene` is made from it
  ColmapFormat format = ColmapFormat::Binary;
  FileIdentity bundleIdentity;  // a bundle file's state when it was opened
};

// Bundle files of at least this size (or of the byte count in the environment
// variable KORVANE_PLACES_IN_FILE_BYTES, for the tests) leave the views' places in
// the file until the cluster bundles are written; smaller ones are read once.
inline constexpr std::uint64_t kPlacesInFileBytes = std::uint64_t{512} << 20;
std::uint64_t placesInFileBytes();

// The places left in the file are read back whole when they take at most this much
// memory (or the byte count in the environment variable KORVANE_PLACES_PASS_BYTES, for
// the tests), else in ranges of points that take at most this much each, the cluster
// bundles written a range at a time.
inline constexpr std::uint64_t kPlacesPassBytes = std::uint64_t{1} << 30;
std::uint64_t placesPassBytes();

// What decides which rows a run writes.
struct RunShape {
  bool colmap = false;       // the input is a COLMAP model
  bool dumps = false;        // the text dumps are asked for
  bool parts = false;        // the cameras were clustered in more than one part
  bool memberLists = false;  // clusters_matrix.txt would pass clustersMatrixLimit()
};

// The size above which the membership is written as member lists: 1 GB, or the byte
// count in the environment variable KORVANE_CLUSTERS_MATRIX_LIMIT (for the tests).
std::uint64_t clustersMatrixLimit();

// Everything a writer reads.
struct WriterInput {
  const Options& options;
  const LoadedInput& input;
  const Clusters& clusters;
  const std::string& summary;  // the text of clusters_summary.txt
  const std::string& stamp;    // the run stamp (runStamp)
  int threads = 1;
  StageCounter* counter = nullptr;      // counts the clusters the bundle writer has written
  const PlacePasses* passes = nullptr;  // the places in ranges, when the scene holds none
};

// Input kinds a row applies to.
inline constexpr unsigned kBundleInput = 1;
inline constexpr unsigned kColmapInput = 2;
inline constexpr unsigned kAnyInput = kBundleInput | kColmapInput;

// When a run of a kind the row applies to writes the row's output.
enum class WrittenWhen {
  Always,
  WithDumps,         // the dumps are asked for
  WithParts,         // there are several parts
  WithDumpsNoParts,  // the dumps are asked for and there is one part or none
  MatrixFits,        // clusters_matrix.txt stays within its limit
  MatrixTooLarge     // it would not: the member lists in its place
};

// What becomes of an earlier run's fixed file that this run does not write. Every
// per-cluster output beyond this run's cluster count is removed.
enum class Unwritten {
  Stays,
  Removed,           // it describes a run other than this one (parts.txt)
  RemovedWithParts,  // a dump only a whole run writes: removed by a run of several parts,
                     // which replaces it, and as RemovedAsDump
  RemovedAsDump      // a dump: removed by a run from a bundle file that does not write it
                     // (-dumps none), since beside this run's clusters it passes for theirs
};

struct OutputRow {
  const char* fixedName = nullptr;                    // a file named once per run, or
  std::string (*clusterName)(std::size_t) = nullptr;  // a file or folder per cluster
  bool folder = false;                                // the per-cluster output is a folder
  unsigned inputs = kAnyInput;
  WrittenWhen when = WrittenWhen::Always;
  Unwritten unwritten = Unwritten::Stays;
  // Writes the row's output, and those of the rows after it without a writer of their
  // own. Null as well for the similarity matrix, which only the whole clustering holds
  // and writes (dumpSimilarity in cluster_stage.h).
  void (*write)(const WriterInput&) = nullptr;
};

// Every output, in the order the writers run.
extern const std::vector<OutputRow> kOutputTable;

// Whether a run of `shape` writes the output of `row`.
bool writes(const OutputRow& row, const RunShape& shape);

// Checks, before any work, that the folder takes the fixed outputs that a run of
// `shape` may write (`partsPossible`: the rows of several parts too). Throws Error
// as probeOutputs does.
void probeRunOutputs(const std::string& folder, const RunShape& shape, bool partsPossible);

// Which of the rows writeRunOutputs writes: the cluster bundles need neither the
// summary nor the stamp, which those after them read.
enum class OutputRows { All, UpToBundles, AfterBundles };

// Runs the writer of every row that a run of `shape` writes, in table order.
void writeRunOutputs(const WriterInput& input, const RunShape& shape,
                     OutputRows rows = OutputRows::All);

// What a commit removes of an earlier run's outputs in `folder`.
struct StaleOutputs {
  std::vector<std::string> paths;           // for HeldOutputs::commit, folders ending in "/"
  std::vector<std::string> clusterFiles;    // of them, the per-cluster files
  std::vector<std::string> clusterFolders;  // and folders (their model files come first)
  std::vector<std::string> dumps;           // the dumps among the fixed files
};

// The per-cluster outputs of clusters numbered `clusters` and above, and the fixed
// files this run does not write whose rows say they go.
StaleOutputs staleRunOutputs(const std::string& folder, std::size_t clusters,
                             const RunShape& shape);

// Every existing file in `folder` that some run of `shape`'s input kind may write,
// replace or remove, whatever its cluster count and parts: the fixed outputs and
// every per-cluster file of any number, model files of per-cluster folders
// included. No input may be one of them.
std::vector<std::string> touchableOutputs(const std::string& folder, const RunShape& shape);

// The per-cluster folders of any number in `folder`, each ending in "/": where a
// killed run may have left temporaries too.
std::vector<std::string> clusterOutputFolders(const std::string& folder);

// After the commit: the line for the per-cluster outputs of `stale` that are gone,
// without the "korvane: " prefix; empty when none is.
std::string removedLine(const StaleOutputs& stale, std::size_t clusters);

// The same for the dumps of `stale` that are gone.
std::string removedDumpsLine(const StaleOutputs& stale);

}  // namespace korvane
