#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clustering/clustering.h"
#include "clustering/coverage.h"
#include "pmvs/cluster_writers.h"
#include "scene/bundle_reader.h"
#include "similarity/similarity.h"

namespace korvane {

// Where the run's files go and which of them it writes.
struct OutputOptions {
  std::string folder;  // "-o" ending in "/", else "-i" up to and including its last "/"
  bool dumps = true;   // the similarity matrix, point and camera tables

  void check() const {}
};

// Everything the command line sets, one struct per stage.
struct Options {
  ReadOptions read;              // "-i", "-l"
  std::string colmapDir;         // "-colmap": a COLMAP sparse model, read in place of "read"
  SimilarityOptions similarity;  // "-similarity"; its threads are set by the run
  ClusteringOptions clustering;  // "-maxsize", "-minsize", "-noverlap", "-cap"; threads as above
  CoverageOptions coverage;      // "-coverage" (the target); cap and minimum size set by the run
  bool coveragePass = false;     // "-coverage" given
  PmvsOptions pmvs;
  OutputOptions output;
  int threads = 0;    // "-threads": at least 1; 0 means all hardware threads
  int partition = 0;  // "-partition": largest part, at least 2; 0 means no partitioning
  // "-memory": bytes no cluster's estimated pmvs2 peak may exceed; 0 means no budget.
  std::uint64_t memory = 0;
  bool quiet = false;    // "-quiet": only the warnings, the errors and the closing line
  bool verbose = false;  // "-verbose": the per-camera lines on a terminal too
  // Not options: set by main from the two above and where the streams go. The
  // updating progress lines on standard error:
  bool progressLines = false;
  // The lines per camera and per part on standard output:
  bool unitLines = true;
};

enum class Action { Run, Usage, Help, Version };

struct CommandLine {
  Action action = Action::Run;
  Options options;
  std::vector<std::string> warnings;  // one line each, without the "korvane: " prefix
};

// The options recommended for collections of thousands of cameras: parts of a size
// that keeps blind clusters rare, the similarity whose cost grows with the shared
// points, the cap and coverage of the dense runs, and no dumps (whose matrix grows with
// the cameras squared). The README's recommended line and the refusal of a run too
// large for the memory both give this text.
inline constexpr const char* kLargeCollectionOptions =
    "-similarity shared -partition 2000 -cap 54 -coverage 0.97 -dumps none";

// The usage text, written with a line feed when korvane is called without arguments:
// the program's name as invoked (the last part of `programPath`, argv[0]; "korvane"
// when that is empty), then its main options.
std::string usageText(std::string_view programPath);

// What "-h" and "--help" print after the usage text and a line feed: a line on what
// korvane does, then every option with its default, made from the option table.
// Ends with a line feed.
const std::string& helpText();

// An option word that takes a value, and its lines of --help.
struct OptionHelp {
  std::string name;  // "-maxsize"
  std::string help;  // "  -maxsize N   ...\n", one or more lines
};

// Every option word that takes a value, in the order --help lists them.
std::vector<OptionHelp> optionHelp();

// The same words in the order an unknown word's suggestion tries them.
std::vector<std::string> suggestedOptionWords();

// Reads the arguments in (option word, value) pairs, "-quiet" and "-verbose"
// standing alone; "--name" stands for "-name",
// and a repeated word takes its last value. Throws Error, before anything is
// read from disk, for an unknown option word (naming the closest known one), a
// word without a value, a number without digits or outside the signed 32-bit
// range, a value out of its bounds, -minsize above -maxsize, a missing "-i" (or
// "-colmap"), "-colmap" with "-i" or "-l" or without "-o", an empty "-colmap"
// or "-o", and "-quiet" with "-verbose".
// A whole number followed by other characters ("12abc") counts as its digits,
// with a warning.
CommandLine parseInputs(int argc, const char* const* argv);

// The run stamp: 16 hex digits hashing the version, the input files' bytes (a
// carriage return before a line feed of the bundle file and image list left out,
// as the reader leaves it), the clusters' members and the stereo settings of the
// option files. Not the thread count, the rank count or the output folder: what
// gives the same clusters of the same inputs gives the same stamp.
std::string runStamp(const Options& options, const Clusters& clusters);

// The number of threads that `threads` = 0 stands for.
int defaultThreadCount();

// The threads a run uses: -threads, at most defaultThreadCount(); all of those for 0.
int runThreads(const Options& options);

}  // namespace korvane
