// A run whose bundle file changes between its two readings (the clustering's and
// the cluster bundles') stops with one error line and writes nothing.
#include "app/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/parallel.h"
#include "util/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Every file below `dir` with its bytes.
std::map<std::string, std::string> filesIn(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), dir).string()] = readText(entry.path());
  }
  return files;
}

// Rewrites the file in place with `from` replaced by `to` (the same length), then
// puts its modification time back, so that only what the reading finds tells.
void rewriteKeepingTime(const fs::path& file, const std::string& from, const std::string& to) {
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::string text = readText(file);
  const std::size_t at = text.rfind(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  writeText(file, text);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

struct Change {
  const char* name;
  std::function<void(const fs::path& bundle)> apply;
  const char* reason;  // in the error line
};

TEST(Run, BundleFileChangedBetweenItsTwoReadingsStopsTheRunAndWritesNothing) {
  const fs::path example = fs::path(KORVANE_SOURCE_DIR) / "examples" / "small";
  const std::vector<Change> changes = {
      {"grown", [](const fs::path& b) { writeText(b, readText(b) + "\n"); }, "its size changed"},
      {"replaced by a copy",
       [](const fs::path& b) {
         const fs::path copy = b.string() + ".new";
         fs::copy_file(b, copy);
         fs::rename(copy, b);
       },
       "another file took its name"},
      {"a camera rewritten, time kept",
       [](const fs::path& b) { rewriteKeepingTime(b, "2.0451494270e+03", "3.0451494270e+03"); },
       "camera 0 is not the one read first"},
      {"a view's camera rewritten, time kept",
       [](const fs::path& b) { rewriteKeepingTime(b, "2 18 80 861.6004", "2 19 80 861.6004"); },
       "point 428 is not the one read first"},
  };
  // Every input, however small, takes the two readings of a large one: the second one
  // whole, or a range of points at a time between which the bundles are written.
  ASSERT_EQ(setenv("KORVANE_PLACES_IN_FILE_BYTES", "0", 1), 0);
  for (int k = 0; k < 2 * static_cast<int>(changes.size()); ++k) {
    const Change& change = changes[static_cast<std::size_t>(k) % changes.size()];
    const bool ranges = k >= static_cast<int>(changes.size());
    SCOPED_TRACE(change.name + std::string(ranges ? ", a range at a time" : ", whole"));
    if (ranges) {
      ASSERT_EQ(setenv("KORVANE_PLACES_PASS_BYTES", "1", 1), 0);
    } else {
      unsetenv("KORVANE_PLACES_PASS_BYTES");
    }
    TempDir dir;
    const fs::path bundle = dir.path / "bundle.rd.out";
    fs::copy_file(example / "bundle.rd.out", bundle);
    fs::copy_file(example / "list.txt", dir.path / "list.txt");
    const fs::path outputs = dir.path / "out";
    const std::string i = bundle.string(), l = (dir.path / "list.txt").string(),
                      o = outputs.string() + "/";
    const std::vector<const char*> argv = {"korvane", "-i",      i.c_str(),    "-l", l.c_str(),
                                           "-o",      o.c_str(), "-partition", "10"};
    const Options options = parseInputs(static_cast<int>(argv.size()), argv.data()).options;
    // An earlier run's outputs, which the failed run must leave as they are.
    std::ostringstream out, err;
    runKorvane(options, out, err);
    const std::map<std::string, std::string> earlier = filesIn(outputs);
    ASSERT_FALSE(earlier.empty());

    // The parts are clustered here, and the file changes after the first reading.
    bool changed = false;
    const PartRunner changeThenCluster = [&](const Scene& scene, const Partition& partition,
                                             const PartOptions& partOptions,
                                             const PartDone& partDone, std::span<PartCounters>) {
      change.apply(bundle);
      changed = true;
      std::vector<PartClustering> results(partition.parts.size());
      for (std::size_t p = 0; p < partition.parts.size(); ++p) {
        results[p] = clusterPart(
            makePartInput(scene.cameras, scene.points, partition.parts[p], static_cast<int>(p)),
            partOptions);
        partDone(p, results[p]);
      }
      return results;
    };
    try {
      runKorvane(options, out, err, changeThenCluster);
      ADD_FAILURE() << "the run went through";
    } catch (const Error& e) {
      const std::string line = e.what();
      EXPECT_EQ(line.rfind(i + ": the file changed during the run (" + change.reason + ")", 0), 0u)
          << line;
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
    EXPECT_TRUE(changed);
    EXPECT_TRUE(filesIn(outputs) == earlier) << "the earlier run's outputs changed";
  }
  unsetenv("KORVANE_PLACES_IN_FILE_BYTES");
  unsetenv("KORVANE_PLACES_PASS_BYTES");
}

}  // namespace
}  // namespace korvane
