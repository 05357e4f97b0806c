// The whole run on small scenes, written into a private folder: a broken file
// must end the run with an Error and leave no output or temporary behind; a
// valid one must run to the end and give well-formed clusters.
//
// Input: an optional first line "!a b c d" choosing the cluster sizes and, with an
// odd d, the shared-points similarity; then the bundle file; then optionally a
// line "@list" followed by the image list.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/run.h"
#include "clustering/clustering.h"
#include "fuzz_checks.h"
#include "scene/bundle_reader.h"
#include "util/blas_threads.h"
#include "util/error.h"
#include "util/test_support.h"

namespace fs = std::filesystem;
using namespace korvane;
using korvane::fuzz::check;

namespace {

// Enough for a few clusters with overlap, small enough for thousands of runs a second.
constexpr std::size_t kMaxCameras = 40;
constexpr std::size_t kMaxPoints = 80;
constexpr std::size_t kMaxViews = 600;

// The folder of every run, removed with its contents when the fuzzer exits.
std::optional<TempDir> work;
fs::path workDir;

std::vector<std::string> listDir() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(workDir))
    names.push_back(entry.path().filename().string());
  return names;
}

// Every file but the inputs is removed, so that each run starts from the same folder.
void clearOutputs() {
  for (const auto& entry : fs::directory_iterator(workDir)) {
    const std::string name = entry.path().filename().string();
    if (name != "bundle.rd.out" && name != "list.txt") fs::remove_all(entry.path());
  }
}

int smallValue(std::string_view& line, int modulus, int offset) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  unsigned value = 0;
  bool any = false;
  while (!line.empty() && line.front() >= '0' && line.front() <= '9') {
    value = (value * 10 + static_cast<unsigned>(line.front() - '0')) % 1000;
    line.remove_prefix(1);
    any = true;
  }
  return any ? static_cast<int>(value % static_cast<unsigned>(modulus)) + offset : -1;
}

void checkClusters(std::size_t nCameras) {
  std::istringstream matrix(readText(workDir / "clusters_matrix.txt"));
  std::vector<unsigned> columnSums(nCameras, 0);
  std::size_t rows = 0;
  for (std::string line; std::getline(matrix, line); ++rows) {
    std::istringstream entries(line);
    std::size_t q = 0;
    for (unsigned v; entries >> v; ++q) {
      check(v <= 1, "membership entry above 1");
      check(q < nCameras, "more membership columns than cameras");
      columnSums[q] += v;
    }
    check(q == nCameras, "fewer membership columns than cameras");
  }
  check(rows >= 1, "no cluster");
  for (std::size_t q = 0; q < nCameras; ++q)
    check(columnSums[q] == 1 || columnSums[q] == 2,
          "camera " + std::to_string(q) + " is in " + std::to_string(columnSums[q]) + " clusters");

  for (std::size_t i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    for (const std::string& file : {"bundler_cluster" + n + ".rd.out", "list_cluster" + n + ".txt",
                                    "overlaps_indices_cluster" + n + ".txt", "option-cluster" + n})
      check(fs::exists(workDir / file), "missing " + file);
    const std::string bundle = readText(workDir / ("bundler_cluster" + n + ".rd.out"));
    std::istringstream counts(bundle.substr(bundle.find('\n') + 1));
    long m = 0, p = 0;
    counts >> m >> p;
    if (m < 2 || p < 2) continue;
    Scene scene;
    try {
      parseBundle(bundle, "cluster", scene);
    } catch (const Error& e) {
      fuzz::failCheck(std::string("a cluster bundle does not read back: ") + e.what());
    }
  }
  check(!fs::exists(workDir / ("option-cluster" + std::to_string(rows))),
        "an option file too many");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  work.emplace();
  workDir = work->path;
  pinBlasThreads();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Options options;
  options.threads = 1;
  options.clustering.maxSize = 5;
  options.clustering.minSize = 2;
  options.clustering.overlap = 1;
  if (!input.empty() && input.front() == '!') {
    const std::size_t end = std::min(input.find('\n'), input.size());
    std::string_view line = input.substr(1, end - 1);
    if (int v = smallValue(line, 16, 1); v >= 0) options.clustering.maxSize = v;
    if (int v = smallValue(line, 6, 1); v >= 0) options.clustering.minSize = v;
    if (int v = smallValue(line, 5, 0); v >= 0) options.clustering.overlap = v;
    if (smallValue(line, 2, 0) == 1) options.similarity.mode = SimilarityMode::Shared;
    input.remove_prefix(std::min(end + 1, input.size()));
  }
  std::string_view bundle = input, list;
  const std::size_t marker = input.find("\n@list\n");
  if (marker != std::string_view::npos) {
    bundle = input.substr(0, marker + 1);
    list = input.substr(marker + 7);
  }

  // Only small scenes run through the pipeline; the reader target covers the rest.
  Scene scene;
  bool valid = true;
  try {
    parseBundle(bundle, "bundle.rd.out", scene);
  } catch (const Error&) {
    valid = false;
  }
  if (valid) {
    const std::size_t views = scene.views.size();
    if (scene.cameras.size() > kMaxCameras || scene.points.size() > kMaxPoints || views > kMaxViews)
      return -1;
  }

  clearOutputs();
  writeText(workDir / "bundle.rd.out", std::string(bundle));
  options.read.bundlePath = (workDir / "bundle.rd.out").string();
  options.output.folder = workDir.string() + "/";
  if (marker != std::string_view::npos) {
    writeText(workDir / "list.txt", std::string(list));
    options.read.listPath = (workDir / "list.txt").string();
  } else {
    fs::remove(workDir / "list.txt");
  }

  // A list that looks like a bundle file is refused, as -i and -l swapped.
  const bool listRefused = marker != std::string_view::npos && looksLikeBundleFile(list);
  std::ostringstream out, err;
  try {
    runKorvane(options, out, err);
  } catch (const Error& e) {
    check(!valid || listRefused, std::string("a valid scene ended in an error: ") + e.what());
    // The list is read before the bundle file is parsed, so its refusal comes first.
    fuzz::checkMessage(e.what(),
                       (listRefused ? options.read.listPath : options.read.bundlePath) + ": ");
    std::vector<std::string> left = listDir();
    std::erase(left, "bundle.rd.out");
    std::erase(left, "list.txt");
    if (!left.empty()) fuzz::failCheck("a refused file left outputs behind: " + left.front());
    return 0;
  }
  check(valid && !listRefused, "a refused file ran to the end");
  for (const std::string& name : listDir())
    check(name.front() != '.', "a temporary is left behind: " + name);
  check(fs::exists(workDir / "clusters_matrix.txt"), "a finished run without clusters_matrix.txt");
  checkClusters(scene.cameras.size());
  return 0;
}
