// Every mode of a run keeps the same promises: a table of option sets run whole, with
// one part, with several parts, and on a COLMAP model whole and by parts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "util/output_names.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

struct Mode {
  std::string name;
  bool colmap = false;
  std::vector<std::string> args;
  bool parts = false;  // the cameras are split in more than one part
};

const std::vector<Mode> kModes = {
    {"whole", false, {}},
    {"one part", false, {"-partition", "1000"}},
    {"parts", false, {"-partition", "10"}, true},
    {"COLMAP whole", true, {}},
    {"COLMAP parts", true, {"-partition", "10"}, true},
};

// The example scene as a bundle file and list, and as a COLMAP text model.
class Modes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir;
    fs::create_directories(root_->path / "model");
    const fs::path tools = fs::path(KORVANE_SOURCE_DIR) / "tools";
    const std::string command = "python3 '" + (tools / "bundler_to_colmap.py").string() + "' '" +
                                (exampleDir() / "bundle.rd.out").string() + "' '" +
                                (exampleDir() / "list.txt").string() + "' '" +
                                (root_->path / "model").string() + "' > /dev/null 2>&1";
    converted_ = std::system(command.c_str()) == 0;
  }
  static void TearDownTestSuite() { delete root_; }

  // A fresh folder `name` with the inputs of `mode`; returns the arguments of its run.
  static std::vector<std::string> prepare(const Mode& mode, const fs::path& dir) {
    fs::create_directories(dir);
    std::vector<std::string> args;
    if (mode.colmap) {
      args = {"-colmap", (root_->path / "model").string(), "-o", "out"};
    } else {
      for (const char* name : {"bundle.rd.out", "list.txt"})
        fs::copy_file(exampleDir() / name, dir / name);
      args = {"-i", "bundle.rd.out", "-l", "list.txt"};
    }
    args.insert(args.end(), mode.args.begin(), mode.args.end());
    return args;
  }

  static Outcome run(const Mode& mode, const fs::path& dir, std::vector<std::string> args) {
    return runAndSnapshot(args, dir, mode.colmap ? dir / "out" : dir,
                          {"bundle.rd.out", "list.txt"});
  }

  static TempDir* root_;
  static bool converted_;
};

TempDir* Modes::root_ = nullptr;
bool Modes::converted_ = false;

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

bool hasLine(const std::string& text, const std::string& start) {
  for (const std::string& line : lines(text)) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

// What every mode promises for `set`, read from the files and lines of one run.
void expectPromisesKept(const Mode& mode, const OptionSet& set, const Outcome& files) {
  ASSERT_EQ(files.at("<status>"), "0") << files.at("<stderr>");
  const std::vector<std::string> matrix = lines(files.at(kClustersMatrixName));
  const std::size_t clusters = matrix.size();
  ASSERT_GT(clusters, 0u);
  std::vector<int> held;
  for (const std::string& row : matrix) {
    std::size_t size = 0;
    for (std::size_t c = 0; c < row.size(); c += 2) {
      if (held.size() <= c / 2) held.resize(c / 2 + 1, 0);
      held[c / 2] += row[c] == '1';
      size += row[c] == '1';
    }
    if (set.cap > 0) {
      EXPECT_LE(size, static_cast<std::size_t>(set.cap)) << row;
    }
  }
  EXPECT_EQ(held.size(), 24u);
  for (std::size_t q = 0; q < held.size(); ++q) EXPECT_GE(held[q], 1) << "camera " << q;

  const std::string& summary = files.at(kSummaryName);
  EXPECT_EQ(hasLine(summary, "cap "), set.cap > 0) << summary;
  EXPECT_EQ(hasLine(summary, "coverage pass"), set.coverage) << summary;
  EXPECT_EQ(hasLine(summary, "parts "), mode.parts) << summary;
  if (set.coverage) {
    EXPECT_TRUE(summary.find(" reached\n") != std::string::npos ||
                summary.find(" missed by ") != std::string::npos)
        << summary;
  }

  // The per-cluster outputs of exactly the clusters of this run, and parts.txt only
  // with parts.
  EXPECT_EQ(files.count(kPartsName), mode.parts ? 1u : 0u);
  const auto perCluster = [&](std::size_t i) {
    if (mode.colmap) return std::vector<std::string>{colmapClusterFolderName(i) + "/images.txt"};
    return std::vector<std::string>{clusterBundleName(i), clusterListName(i),
                                    clusterOverlapsName(i), optionFileName(i)};
  };
  for (std::size_t i = 0; i <= clusters; ++i) {
    for (const std::string& name : perCluster(i)) {
      EXPECT_EQ(files.count(name), i < clusters ? 1u : 0u) << name;
    }
  }
}

TEST_F(Modes, EveryModeKeepsThePromisesOfEveryOptionSet) {
  if (!converted_) GTEST_SKIP() << "tools/bundler_to_colmap.py did not run";
  int folder = 0;
  for (const Mode& mode : kModes) {
    for (const OptionSet& set : optionSets()) {
      SCOPED_TRACE(mode.name + ", " + set.name);
      const auto dir = [&] { return root_->path / std::to_string(folder++); };
      const fs::path one = dir(), four = dir(), rerun = dir();
      const Outcome a = run(mode, one, with(prepare(mode, one), with(set.args, {"-threads", "1"})));
      expectPromisesKept(mode, set, a);
      // ... and with the views' places read back from the file, as from a large one.
      if (!mode.colmap) setenv("KORVANE_PLACES_IN_FILE_BYTES", "0", 1);
      const Outcome b =
          run(mode, four, with(prepare(mode, four), with(set.args, {"-threads", "4"})));
      unsetenv("KORVANE_PLACES_IN_FILE_BYTES");
      EXPECT_TRUE(a == b) << "-threads 4, reading the places back, writes other bytes";
      // ... and a range of points at a time, each of the file's runs of points a range.
      if (!mode.colmap) {
        setenv("KORVANE_PLACES_IN_FILE_BYTES", "0", 1);
        setenv("KORVANE_PLACES_PASS_BYTES", "1", 1);
        const fs::path three = dir();
        const Outcome d =
            run(mode, three, with(prepare(mode, three), with(set.args, {"-threads", "3"})));
        unsetenv("KORVANE_PLACES_IN_FILE_BYTES");
        unsetenv("KORVANE_PLACES_PASS_BYTES");
        EXPECT_TRUE(a == d) << "-threads 3, reading the places back in ranges, writes other bytes";
      }

      // Over the outputs of a run with a cluster per camera, the files are those of a
      // fresh run; only the line on the removed ones tells them apart.
      const std::vector<std::string> args = prepare(mode, rerun);
      ASSERT_EQ(run(mode, rerun, with(args, {"-maxsize", "1", "-minsize", "1"})).at("<status>"),
                "0");
      Outcome c = run(mode, rerun, with(args, with(set.args, {"-threads", "1"})));
      EXPECT_TRUE(hasLine(c.at("<stderr>"), "korvane: removed ")) << c.at("<stderr>");
      Outcome fresh = a;
      for (Outcome* o : {&c, &fresh}) o->erase("<stderr>");
      EXPECT_TRUE(c == fresh) << "a rerun leaves other files than a fresh run";
    }
  }
}

}  // namespace
}  // namespace korvane::e2e
