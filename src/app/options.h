#pragma once

#include <string>
#include <vector>

#include "similarity/similarity.h"

namespace korvane {

// Everything the command line sets. The three cluster settings keep the names
// they have throughout the tool's documentation.
struct Options {
  std::string bundlePath;   // "-i": the bundle file
  std::string listPath;     // "-l": the image list; empty when not given
  std::string colmapDir;    // "-colmap": a COLMAP sparse model folder, read in place of "-i"
  std::string outputDir;    // "-o" ending in "/", else "-i" up to and including its last "/"
  int maxClusterSize = 50;  // "-maxsize": at least 1
  int minClusterSize = 3;   // "-minsize": at least 1
  int overlapSize = 2;      // "-noverlap": overlap cameras per cluster, at least 0
  int threads = 0;          // "-threads": at least 1; 0 means all hardware threads
  SimilarityMode similarity = SimilarityMode::Union;  // "-similarity": union or shared
};

enum class Action { Run, Usage, Help, Version };

struct CommandLine {
  Action action = Action::Run;
  Options options;
  std::vector<std::string> warnings;  // one line each, without the "korvane: " prefix
};

// The usage text, written with a line feed when korvane is called without arguments.
extern const char* const kUsageText;

// What "-h" and "--help" print after the usage text and a line feed: a line on what
// korvane does, then every option with its default. Ends with a line feed.
extern const char* const kHelpText;

// Reads the arguments in (option word, value) pairs. Throws Error for an option
// word without a value, a number outside the signed 32-bit range, a value out of
// its bounds, a missing "-i" (or "-colmap"), "-colmap" with "-i" or "-l" or without
// "-o", and an empty "-o". Unknown option words are skipped with a warning.
CommandLine parseInputs(int argc, const char* const* argv);

// The number of threads that `threads` = 0 stands for.
int defaultThreadCount();

}  // namespace korvane
