#include "app/options.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>

#include "util/error.h"

namespace korvane {

const char* const kUsageText =
    "./korvane -i bundle.rd.out -l list.txt [-maxsize MAX_CLUSTER_SIZE (Default:50)] [-minsize "
    "MIN_CLUSTER_SIZE (Default:3)] [-noverlap OVERLAP_SIZE (Default:2) ";

const char* const kHelpText =
    "\n"
    "Splits the cameras of a Bundler reconstruction into clusters of bounded size that\n"
    "share a few cameras, and writes for each cluster the files and the command that\n"
    "pmvs2 needs to densify it. Every output is written next to the bundle file, or\n"
    "into the folder of -o. From a COLMAP model (-colmap), each cluster becomes a\n"
    "COLMAP model of its own.\n"
    "\n"
    "Options (each followed by its value):\n"
    "  -i FILE              the bundle file (v0.3); required unless -colmap is given\n"
    "  -colmap DIR          read the COLMAP sparse model in DIR (cameras, images,\n"
    "                       points3D; .bin or .txt) in place of -i and -l, and write a\n"
    "                       COLMAP model per cluster; needs -o\n"
    "  -o DIR               the folder for every output; default: the bundle file's\n"
    "                       folder\n"
    "  -l FILE              the image list naming each camera's image; default: none\n"
    "                       (the image names stay empty)\n"
    "  -maxsize N           largest cluster, in cameras, at least 1; default: 50\n"
    "  -minsize N           smallest cluster, in cameras, at least 1; default: 3\n"
    "  -noverlap N          cameras each cluster shares with a neighbouring one, at\n"
    "                       least 0; default: 2\n"
    "  -threads N           threads to use, at least 1; default: all hardware threads\n"
    "  -similarity MODE     union: compare a camera pair over every point either one\n"
    "                       sees; shared: only over the points both see; default: union\n"
    "  -h, --help           print this help and exit\n"
    "  --version            print the version and exit\n";

namespace {

// Leading blanks, one optional sign, then digits up to the first non-digit; no
// digits give 0. Values beyond the signed 32-bit range are refused.
int toInteger(std::string_view option, std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  std::int64_t magnitude = 0;
  const std::int64_t limit = std::int64_t{std::numeric_limits<int>::max()} + 1;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (value[i] - '0');
    if (magnitude > limit) break;
  }
  const std::int64_t result = negative ? -magnitude : magnitude;
  if (result > std::numeric_limits<int>::max() || result < std::numeric_limits<int>::min()) {
    throw Error(std::string(option) + ": value '" + printable(value) +
                "' is out of range (a signed 32-bit integer)");
  }
  return static_cast<int>(result);
}

void requireAtLeast(std::string_view option, int value, int minimum, const char* why) {
  if (value < minimum) {
    throw Error(std::string(option) + ": " + std::to_string(value) + " is below " +
                std::to_string(minimum) + " (" + why + ")");
  }
}

}  // namespace

CommandLine parseInputs(int argc, const char* const* argv) {
  CommandLine result;
  if (argc <= 1) {
    result.action = Action::Usage;
    return result;
  }
  Options& options = result.options;
  bool threadsGiven = false;
  bool colmapGiven = false;
  std::optional<std::string> outputOption;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view word = argv[i];
    if (word == "-h" || word == "--help") {
      result.action = Action::Help;
      return result;
    }
    if (word == "--version") {
      result.action = Action::Version;
      return result;
    }
    const bool known = word == "-i" || word == "-l" || word == "-maxsize" || word == "-minsize" ||
                       word == "-noverlap" || word == "-threads" || word == "-similarity" ||
                       word == "-colmap" || word == "-o";
    if (!known) {
      result.warnings.push_back("warning: ignoring unknown option '" + printable(word) + "'" +
                                (i + 1 < argc ? " and its value" : ""));
      continue;
    }
    if (i + 1 >= argc) throw Error(std::string(word) + ": missing value");
    const std::string_view value = argv[i + 1];
    if (word == "-i") {
      options.read.bundlePath = value;
      const std::size_t slash = value.rfind('/');
      options.output.folder =
          slash == std::string_view::npos ? "" : std::string(value.substr(0, slash + 1));
    } else if (word == "-colmap") {
      options.colmapDir = value;
      colmapGiven = true;
    } else if (word == "-o") {
      outputOption = value;
    } else if (word == "-l") {
      options.read.listPath = value;
    } else if (word == "-maxsize") {
      options.clustering.maxSize = toInteger(word, value);
    } else if (word == "-minsize") {
      options.clustering.minSize = toInteger(word, value);
    } else if (word == "-noverlap") {
      options.clustering.overlap = toInteger(word, value);
    } else if (word == "-threads") {
      options.threads = toInteger(word, value);
      threadsGiven = true;
    } else if (value == "union") {
      options.similarity.mode = SimilarityMode::Union;
    } else if (value == "shared") {
      options.similarity.mode = SimilarityMode::Shared;
    } else {
      throw Error("-similarity: unknown value '" + printable(value) +
                  "' (accepted: union, shared)");
    }
  }
  requireAtLeast("-maxsize", options.clustering.maxSize, 1, "a cluster holds at least 1 camera");
  requireAtLeast("-minsize", options.clustering.minSize, 1, "a cluster holds at least 1 camera");
  requireAtLeast("-noverlap", options.clustering.overlap, 0, "it counts cameras");
  if (threadsGiven) requireAtLeast("-threads", options.threads, 1, "at least one thread runs");
  if (colmapGiven) {
    if (options.colmapDir.empty()) throw Error("-colmap: empty folder name");
    if (!options.read.bundlePath.empty())
      throw Error("-colmap: give either -colmap or -i, not both");
    if (!options.read.listPath.empty())
      throw Error("-l: not used with -colmap (the model names its images)");
    if (!outputOption) throw Error("-colmap: no output folder given (use -o DIR)");
  } else if (options.read.bundlePath.empty()) {
    throw Error("no bundle file given (use -i bundle.rd.out)");
  }
  if (outputOption) {
    if (outputOption->empty()) throw Error("-o: empty folder name");
    options.output.folder = *outputOption;
    if (options.output.folder.back() != '/') options.output.folder += '/';
  }
  return result;
}

int defaultThreadCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace korvane
