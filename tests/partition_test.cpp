// Partitioned runs: one part is the plain run byte for byte, several parts stay within
// their bound and write the same bytes for every thread count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <utility>

#include "app/options.h"
#include "e2e_support.h"
#include "util/memory.h"
#include "util/output_names.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

// A generated scene in a folder of its own, or an empty path when the generator is absent.
fs::path generate(const fs::path& dir, const std::string& arguments) {
  const fs::path generator = fs::path(KORVANE_SOURCE_DIR) / "tools" / "make_scene.py";
  if (!fs::exists(generator)) return {};
  const std::string command = "python3 '" + generator.string() + "' " + arguments +
                              " --quiet --out '" + dir.string() + "' > /dev/null";
  if (std::system(command.c_str()) != 0) return {};
  return dir;
}

// Runs korvane on a fresh copy of `scene` (its bundle file and list) in `dir` and returns
// every file of the folder afterwards with the run's console.
Outcome run(const fs::path& scene, const std::string& bundle, const fs::path& dir,
            const std::vector<std::string>& extra, int expectedStatus = 0) {
  fs::create_directories(dir);
  fs::copy_file(scene / bundle, dir / bundle);
  std::vector<std::string> args{"-i", bundle};
  if (fs::exists(scene / "list.txt")) {
    fs::copy_file(scene / "list.txt", dir / "list.txt");
    args.insert(args.end(), {"-l", "list.txt"});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  Outcome files = runAndSnapshot(args, dir);
  EXPECT_EQ(files.at("<status>"), std::to_string(expectedStatus)) << files.at("<stderr>");
  return files;
}

// The same run twice in one folder (its path is part of the outputs): the files and
// lines of a run with `first`, then, with the outputs removed, of one with `second`.
std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> runTwice(
    const fs::path& scene, const std::string& bundle, const fs::path& dir,
    const std::vector<std::string>& first, const std::vector<std::string>& second) {
  auto a = run(scene, bundle, dir, first);
  fs::remove_all(dir);
  auto b = run(scene, bundle, dir, second);
  return {a, b};
}

void expectSameFiles(const std::map<std::string, std::string>& a,
                     const std::map<std::string, std::string>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [name, content] : a) {
    const auto other = b.find(name);
    ASSERT_NE(other, b.end()) << name << " is missing";
    EXPECT_TRUE(content == other->second) << name << " differs";
  }
}

std::vector<int> readParts(const std::string& text) {
  std::vector<int> parts;
  std::istringstream in(text);
  for (int p; in >> p;) parts.push_back(p);
  return parts;
}

TEST(Partition, OnePartIsThePlainRunByteForByte) {
  TempDir dir;
  struct Case {
    fs::path scene;
    std::string bundle;
    std::string size;  // the -partition value: the camera count or more
  };
  std::vector<Case> cases{{exampleDir(), "bundle.rd.out", "1000000"}};
  const fs::path mixed =
      generate(dir.path / "mixed", "--cameras 160 --groups 4 --obs-per-camera 200 --seed 3");
  if (!mixed.empty()) cases.push_back({mixed, "bundle.rd.out", "160"});
  const fs::path apart =
      generate(dir.path / "buildings", "--cameras 120 --groups 4 --layout buildings --seed 5");
  if (!apart.empty()) cases.push_back({apart, "bundle.rd.out", "120"});
  const fs::path dronarch = realDataDir() / "real-dronarch";
  if (fs::exists(dronarch / "bundle.rd.out")) cases.push_back({dronarch, "bundle.rd.out", "134"});

  int k = 0;
  for (const Case& c : cases) {
    for (const std::string mode : {"union", "shared"}) {
      SCOPED_TRACE(c.scene.string() + " " + mode);
      const fs::path out = dir.path / ("run" + std::to_string(k++));
      const auto [plain, one] = runTwice(c.scene, c.bundle, out, {"-similarity", mode},
                                         {"-similarity", mode, "-partition", c.size});
      EXPECT_GT(plain.size(), 8u);
      expectSameFiles(plain, one);
    }
  }
}

class Partitioned : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // One large connected scene: METIS has to cut it.
    scene_ =
        generate(dir_->path / "scene",
                 "--cameras 360 --groups 6 --obs-per-camera 200 --views-per-point 6 --seed 11");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
  static fs::path scene_;
};

TempDir* Partitioned::dir_ = nullptr;
fs::path Partitioned::scene_;

TEST_F(Partitioned, SameBytesForEveryThreadCountAndNoPartAboveTheBound) {
  if (scene_.empty()) GTEST_SKIP() << "tools/make_scene.py is not there or failed";
  for (const std::string mode : {"union", "shared"}) {
    SCOPED_TRACE(mode);
    TempDir out;
    const auto [one, four] = runTwice(scene_, "bundle.rd.out", out.path / "run",
                                      {"-similarity", mode, "-partition", "100", "-threads", "1"},
                                      {"-similarity", mode, "-partition", "100", "-threads", "4"});
    expectSameFiles(one, four);
    EXPECT_EQ(one.count("camerasimilaritymatrix.txt"), 0u);
    // A matrix of an earlier run must not survive next to this run's outputs.
    writeText(out.path / "run" / "camerasimilaritymatrix.txt", "stale");
    const RunResult again = runBinary(
        {"-i", "bundle.rd.out", "-l", "list.txt", "-similarity", mode, "-partition", "100"},
        out.path / "run");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(fs::exists(out.path / "run" / "camerasimilaritymatrix.txt"));
    EXPECT_NE(one.at("<stdout>").find("camerasimilaritymatrix.txt is not written"),
              std::string::npos);

    // The same set of files as a run in one part: the runner script too.
    EXPECT_EQ(one.count(kRunnerName), 1u);
    EXPECT_EQ(one.count("pmvs-clusters.sh"), 1u);
    EXPECT_NE(one.at("clusters.svg").find("parts (shaded by part)"), std::string::npos);

    const std::vector<int> parts = readParts(one.at("parts.txt"));
    ASSERT_EQ(parts.size(), 360u);
    std::map<int, int> sizes;
    for (int p : parts) ++sizes[p];
    EXPECT_GE(sizes.size(), 4u);
    for (const auto& [p, size] : sizes) EXPECT_LE(size, 100) << "part " << p;
    // Parts are numbered by their lowest camera.
    int seen = -1;
    for (int p : parts) {
      if (p > seen) {
        EXPECT_EQ(p, seen + 1);
        seen = p;
      }
    }

    // Every camera in one cluster at least; overlap cameras link neighbouring parts.
    const std::vector<std::string> rows = lines(one.at("clusters_matrix.txt"));
    std::vector<int> memberships(360, 0);
    bool crossesParts = false;
    for (const std::string& row : rows) {
      std::istringstream in(row);
      std::set<int> rowParts;
      int q = 0;
      for (int v; in >> v; ++q) {
        if (v == 0) continue;
        ++memberships[static_cast<std::size_t>(q)];
        rowParts.insert(parts[static_cast<std::size_t>(q)]);
      }
      EXPECT_EQ(q, 360);
      crossesParts = crossesParts || rowParts.size() > 1;
    }
    for (int m : memberships) EXPECT_TRUE(m == 1 || m == 2);
    EXPECT_TRUE(crossesParts) << "no overlap camera joined a cluster of another part";
  }
}

// Inside parts the cap holds as in the whole run: no cluster above it, and its line in
// the summary (parts once made clusters of 8 here and left the line out).
TEST(Partition, PartsKeepTheCap) {
  TempDir dir;
  const Outcome files =
      run(exampleDir(), "bundle.rd.out", dir.path,
          {"-maxsize", "6", "-minsize", "4", "-cap", "6", "-noverlap", "0", "-partition", "10"});
  EXPECT_NE(files.at("<stdout>").find("into 3 parts"), std::string::npos) << files.at("<stdout>");
  for (const std::vector<int>& row : readIntRows(dir.path / kClustersMatrixName)) {
    int size = 0;
    for (int entry : row) size += entry;
    EXPECT_LE(size, 6);
  }
  EXPECT_NE(files.at(kSummaryName).find("\ncap              6 cameras per cluster; "),
            std::string::npos)
      << files.at(kSummaryName);
}

TEST(Partition, TooLargeForTheMachineWithoutPartsStopsBeforeAllocating) {
  // 200,000 cameras and two points: a 6 MB file whose dense matrices would need 640 GB.
  if (memoryAllowance().bytes > 6.4e11) GTEST_SKIP() << "this machine could hold the matrices";
  TempDir dir;
  constexpr int kCameras = 200000;
  std::string text = "# Bundle file v0.3\n" + std::to_string(kCameras) + " 2\n";
  for (int c = 0; c < kCameras; ++c) text += "1 0 0\n1 0 0\n0 1 0\n0 0 1\n0 0 0\n";
  for (int p = 0; p < 2; ++p) text += "0 0 -5\n255 255 255\n2 0 0 1 1 1 0 2 2\n";
  writeText(dir.path / "bundle.rd.out", text);
  const RunResult r = runBinary({"-i", "bundle.rd.out"}, dir.path);
  EXPECT_EQ(r.status, 1);
  // One line besides the reader's warnings (no image list is given).
  std::vector<std::string> errLines;
  for (const std::string& line : lines(r.err)) {
    if (line.rfind("korvane: warning: ", 0) != 0) errLines.push_back(line);
  }
  ASSERT_EQ(errLines.size(), 1u) << r.err;
  EXPECT_EQ(errLines[0].rfind("korvane: bundle.rd.out: 200000 cameras need about 640.0 GB of "
                              "memory without -partition, this machine has ",
                              0),
            0u)
      << errLines[0];
  EXPECT_TRUE(errLines[0].ends_with(std::string(" GB available; use ") + kLargeCollectionOptions))
      << errLines[0];
  // Nothing but the input is there: the refusal comes before any output.
  EXPECT_EQ(snapshot(dir.path).size(), 1u);
}

// Past its size limit (lowered here) the membership matrix gives way to member lists,
// which hold the same clusters; a run on either side of the limit removes the other
// file, and nothing else changes.
TEST_F(Partitioned, MemberListsTakeTheMatrixsPlacePastItsSize) {
  struct Case {
    fs::path scene;
    std::vector<std::string> args;
  };
  std::vector<Case> cases{{exampleDir(), {}}};
  if (!scene_.empty()) cases.push_back({scene_, {"-similarity", "shared", "-partition", "100"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene.string());
    TempDir out;
    auto matrix = run(c.scene, "bundle.rd.out", out.path, c.args);
    ASSERT_EQ(setenv("KORVANE_CLUSTERS_MATRIX_LIMIT", "50", 1), 0);
    fs::remove(out.path / "bundle.rd.out");
    fs::remove(out.path / "list.txt");
    auto lists = run(c.scene, "bundle.rd.out", out.path, c.args);
    unsetenv("KORVANE_CLUSTERS_MATRIX_LIMIT");
    EXPECT_FALSE(fs::exists(out.path / kClustersMatrixName));
    ASSERT_EQ(lists.count(kClusterMembersName), 1u);
    std::vector<std::vector<int>> fromLists;
    std::istringstream text(lists[kClusterMembersName]);
    for (std::string line; std::getline(text, line);) {
      std::istringstream words(line);
      fromLists.emplace_back();
      for (int q; words >> q;) fromLists.back().push_back(q);
    }
    std::vector<std::vector<int>> fromMatrix;
    TempDir saved;
    for (const std::vector<int>& row :
         readIntRows(saved.write("matrix.txt", matrix[kClustersMatrixName]))) {
      fromMatrix.emplace_back();
      for (std::size_t q = 0; q < row.size(); ++q)
        if (row[q] == 1) fromMatrix.back().push_back(static_cast<int>(q));
    }
    EXPECT_EQ(fromLists, fromMatrix);
    EXPECT_NE(lists["<stdout>"].find("clusters_matrix.txt is not written above 1 GB (it would "
                                     "take "),
              std::string::npos)
        << lists["<stdout>"];
    // The rest is the run below the limit, but for that one line.
    const std::string line =
        lists["<stdout>"].substr(lists["<stdout>"].find("clusters_matrix.txt is not written"));
    lists["<stdout>"].erase(lists["<stdout>"].find(line.substr(0, line.find('\n') + 1)),
                            line.find('\n') + 1);
    lists.erase(kClusterMembersName);
    matrix.erase(kClustersMatrixName);
    expectSameFiles(matrix, lists);
    // Back below the limit: the matrix again, and the lists are gone.
    fs::remove(out.path / "bundle.rd.out");
    fs::remove(out.path / "list.txt");
    run(c.scene, "bundle.rd.out", out.path, c.args);
    EXPECT_TRUE(fs::exists(out.path / kClustersMatrixName));
    EXPECT_FALSE(fs::exists(out.path / kClusterMembersName));
  }
}

}  // namespace
}  // namespace korvane::e2e
