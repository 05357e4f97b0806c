// Runs sized by memory (-memory): clusters whose estimated pmvs2 peak stays within the
// budget whatever the mix of image sizes, and what is reported and refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "e2e_support.h"
#include "pmvs/pmvs_memory.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

// Single quotes keep the shell from splitting the path at spaces or expanding characters such as $
// in it.
std::string quote(const fs::path& p) {
  std::string quoted = "'";
  quoted += p.string();
  quoted += '\'';
  return quoted;
}

// True only for exit status 0. Output is dropped, so a missing python3 and a failing script look
// alike to the callers, which skip their test in both cases.
bool shell(const std::string& command) {
  return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
}

// Reads whitespace-separated integers until extraction fails, at the end of the text or at the
// first thing that is not a number. The position in the result is the camera index, the value its
// group.
std::vector<int> readGroups(const fs::path& file) {
  std::vector<int> groups;
  std::istringstream in(readText(file));
  for (int g = 0; in >> g;) groups.push_back(g);
  return groups;
}

// A PPM header alone: all the size reader looks at.
void writeImage(const fs::path& path, int width, int height) {
  writeText(path, "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n");
}

// A generated scene of 160 cameras in 4 groups; the cameras of groups 0 and 1 take
// 12 MP images, the others 0.75 MP ones.
class Memory : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so all of them share one scene and must leave it
  // unchanged. If the generator fails, ok_ stays false and groups_ empty, which is why each test
  // checks ok_ before it touches either.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    scene_ = dir_->path / "scene";
    const fs::path tools = fs::path(KORVANE_SOURCE_DIR) / "tools";
    // The fixed seed asks for the same scene every time; the fill threshold checked further down
    // was chosen for this scene.
    ok_ = shell("python3 " + quote(tools / "make_scene.py") + " --out " + quote(scene_) +
                " --cameras 160 --groups 4 --obs-per-camera 150 --views-per-point 5 --seed 7 "
                "--quiet");
    if (!ok_) return;
    groups_ = readGroups(scene_ / "groups.txt");
    fs::create_directory(scene_ / "visualize");
    // Image files are named by camera index padded to eight digits: camera 7 gets 00000007.ppm.
    for (std::size_t q = 0; q < groups_.size(); ++q) {
      char name[32];
      std::snprintf(name, sizeof name, "%08zu.ppm", q);
      // 4000 x 3000 is 12,000,000 pixels and 1000 x 750 is 750,000. pixelsOf() repeats these
      // figures and the group limit of 2, so change both together.
      const bool large = groups_[q] < 2;
      writeImage(scene_ / "visualize" / name, large ? 4000 : 1000, large ? 3000 : 750);
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  static double pixelsOf(std::size_t q) { return groups_[q] < 2 ? 12e6 : 0.75e6; }

  // Runs korvane on the scene with `extra` into a folder of its own.
  static RunResult run(const fs::path& out, const std::vector<std::string>& extra) {
    std::vector<std::string> args{"-i",     (scene_ / "bundle.rd.out").string(),
                                  "-l",     (scene_ / "list.txt").string(),
                                  "-o",     out.string(),
                                  "-dumps", "none"};
    // The extra options go after the fixed ones, so a test passes only what differs from the
    // common command line.
    args.insert(args.end(), extra.begin(), extra.end());
    return runBinary(args);
  }

  // Static because SetUpTestSuite() runs without a fixture object and googletest builds a new
  // object for each test; inline lets them be defined inside the class.
  static inline TempDir* dir_ = nullptr;
  static inline fs::path scene_;
  static inline bool ok_ = false;
  static inline std::vector<int> groups_;
};

// The cameras of every option file, from its timages line.
std::vector<std::vector<std::size_t>> optionFileCameras(const fs::path& out, std::size_t k) {
  // The number after "timages " (8 characters) is the camera count, followed by that many indices:
  // "timages 3 4 7 9" gives {4, 7, 9}. Entry i of the result belongs to option-cluster i.
  std::vector<std::vector<std::size_t>> clusters;
  for (std::size_t i = 0; i < k; ++i) {
    const std::string text = readText(out / ("option-cluster" + std::to_string(i)));
    std::istringstream in(text.substr(text.find("timages ") + 8));
    std::size_t m = 0;
    in >> m;
    // Creates the entry with m zeros to be overwritten. The reference stays valid because nothing
    // is appended to the outer vector until the next round.
    std::vector<std::size_t>& members = clusters.emplace_back(m);
    for (std::size_t& q : members) in >> q;
  }
  return clusters;
}

TEST_F(Memory, NoClusterOverTheBudgetAndLargeImagesMakeSmallerClusters) {
  if (!ok_) GTEST_SKIP() << "tools/make_scene.py is not there or failed";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::uint64_t budgetKib;
  };
  // The budget is given twice, as the option's text and in KiB, the unit the estimate is compared
  // in: 1500M is 1500 * 1024 = 1,536,000 KiB.
  const std::vector<Case> cases{
      {"1500M", {"-memory", "1500M"}, 1500 * 1024},
      {"2G with cap and coverage",
       {"-memory", "2G", "-cap", "40", "-coverage", "0.99", "-noverlap", "3"},
       2048 * 1024},
      {"1500M in parts of 60 cameras",
       {"-memory", "1500M", "-partition", "60", "-similarity", "shared", "-coverage", "0.99"},
       1500 * 1024},
      {"1G at level 2 and CPU 8",
       {"-memory", "1G", "-level", "2", "-CPU", "8", "-coverage", "0.995"},
       1024 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    const RunResult r = run(out.path, c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The matrix has a row per cluster, so its row count tells how many option files to read.
    const std::vector<std::vector<int>> matrix = readIntRows(out.path / "clusters_matrix.txt");
    const std::vector<std::vector<std::size_t>> clusters =
        optionFileCameras(out.path, matrix.size());
    // The estimate depends on these options, so the ones passed to the run are mirrored here;
    // otherwise the test would compute a different peak from the program's. Arguments come in flag
    // and value pairs, hence the step of 2.
    PmvsOptions pmvs;
    for (std::size_t a = 0; a + 1 < c.args.size(); a += 2) {
      if (c.args[a] == "-level") pmvs.level = std::stoi(c.args[a + 1]);
      if (c.args[a] == "-CPU") pmvs.cpu = std::stoi(c.args[a + 1]);
    }
    double largeSizes = 0, smallSizes = 0;
    std::size_t largeClusters = 0, smallClusters = 0;
    std::uint64_t used = 0;
    for (std::size_t i = 0; i < clusters.size(); ++i) {
      std::vector<double> pixels;
      std::size_t large = 0;
      for (std::size_t q : clusters[i]) {
        pixels.push_back(pixelsOf(q));
        large += groups_[q] < 2;
      }
      // Computed again from the cameras in the option file and the known image sizes, not taken
      // from what the run reports.
      const std::uint64_t estimate = estimatePmvsPeak(pixels, pmvs);
      EXPECT_LE(estimate, c.budgetKib) << "cluster " << i;
      used += estimate;
      const std::string head = readText(out.path / ("option-cluster" + std::to_string(i)));
      // The peak is rounded up to whole MB: 1,000,000 KiB is 976.6 MB and prints as 977. As the
      // budget is a whole number of MB, a peak within it never prints as more than the budget.
      std::string comment = "# Generated by ./pellimor; estimated pmvs2 peak ";
      comment += std::to_string((estimate + 1023) / 1024) + " MB of ";
      comment += std::to_string(c.budgetKib / 1024) + " MB";
      EXPECT_EQ(head.substr(0, head.find('\n')), comment);
      // A cluster counts as large only with a strict majority of large images: 6 of 10 is large, 5
      // of 10 is small.
      if (2 * large > clusters[i].size()) {
        largeSizes += static_cast<double>(clusters[i].size());
        ++largeClusters;
      } else {
        smallSizes += static_cast<double>(clusters[i].size());
        ++smallClusters;
      }
    }
    // Both kinds must occur, or the means below would divide by zero and compare nothing.
    ASSERT_GT(largeClusters, 0u);
    ASSERT_GT(smallClusters, 0u);
    // A large image takes more of the budget, so fewer cameras should fit in such a cluster.
    EXPECT_LT(largeSizes / largeClusters, smallSizes / smallClusters);
    // Neighbours are joined while they fit: on this scene no cluster is left far below it.
    EXPECT_GT(static_cast<double>(used) / clusters.size(), 0.6 * c.budgetKib);
    std::string line = "korvane: memory           ";
    line += std::to_string(c.budgetKib / 1024) + " MB per pmvs2 run; estimated peak min ";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    std::cout << c.name << ": " << clusters.size() << " clusters, " << largeClusters
              << " of large images (mean " << largeSizes / largeClusters << " cameras), "
              << smallClusters << " of small ones (mean " << smallSizes / smallClusters
              << "); budget used on average "
              << 100.0 * static_cast<double>(used) / clusters.size() / c.budgetKib << " %\n";
  }
}

TEST_F(Memory, SameBytesForOneAndFourThreads) {
  if (!ok_) GTEST_SKIP() << "tools/make_scene.py is not there or failed";
  TempDir one, four;
  ASSERT_EQ(run(one.path, {"-memory", "800M", "-threads", "1"}).status, 0);
  ASSERT_EQ(run(four.path, {"-memory", "800M", "-threads", "4"}).status, 0);
  // Compares file by file under the same name, so a difference is reported with the file it is in.
  for (const auto& entry : fs::directory_iterator(one.path)) {
    const std::string name = entry.path().filename().string();
    // The scripts name the output folder.
    if (name == "run-pmvs-clusters.sh" || name == "pmvs-clusters.sh") continue;
    EXPECT_EQ(readText(entry.path()), readText(four.path / name)) << name;
  }
}

// An image that cannot be read is named and counted as the largest.
TEST_F(Memory, UnreadableImageIsAWarningAndCountsAsTheLargest) {
  if (!ok_) GTEST_SKIP() << "tools/make_scene.py is not there or failed";
  // Works on a copy, since the test spoils an image and the scene is shared with the other tests.
  TempDir copy;
  fs::copy(scene_, copy.path / "s", fs::copy_options::recursive);
  // Picks the first camera with a 0.75 MP image, so that counting it as the largest really changes
  // its size. The loop relies on the scene having a group above 1.
  std::size_t small = 0;
  while (groups_[small] < 2) ++small;
  char name[32];
  std::snprintf(name, sizeof name, "%08zu.ppm", small);
  writeText(copy.path / "s" / "visualize" / name, "not an image");
  const RunResult r = runBinary(
      {"-i", (copy.path / "s" / "bundle.rd.out").string(), "-memory", "1G", "-dumps", "none"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("korvane: warning: " + (copy.path / "s" / "visualize" / name).string() +
                       ": not a JPEG, PNG or PPM file; -memory counts it as the largest image"),
            std::string::npos)
      << r.err;
}

TEST_F(Memory, RefusedWithoutImagesOrWithABudgetTooSmall) {
  if (!ok_) GTEST_SKIP() << "tools/make_scene.py is not there or failed";
  TempDir bare;
  // Only the bundle file is copied, which leaves the folder without visualize/.
  fs::copy_file(scene_ / "bundle.rd.out", bare.path / "bundle.rd.out");
  const std::string bareBundle = (bare.path / "bundle.rd.out").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The last case also uses the folder without images, yet expects the complaint about the value:
  // the size is parsed before the images are looked for.
  const std::vector<Case> cases{
      {{"-i", bareBundle, "-memory", "1G"},
       "korvane: -memory: " + bare.path.string() +
           "/ has no visualize/ (the images pmvs2 reads), so the image sizes the memory "
           "estimate needs are unknown\n"},
      {{"-i", (scene_ / "bundle.rd.out").string(), "-memory", "700M"},
       "korvane: -memory: 700 MB cannot hold 3 of the largest images (-minsize 3): pmvs2 is "
       "estimated at 741 MB for them; raise -memory, or lower -minsize or -level\n"},
      {{"-i", bareBundle, "-memory", "8X"},
       "korvane: -memory: value '8X' is not a size (such as 8G, 1500M or a number of bytes)\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = runBinary(c.args, bare.path);
    // Each case has the -memory value as its fourth argument, which labels a failure.
    EXPECT_NE(r.status, 0) << c.args[3];
    // Whatever is printed before the message is ignored, but from there on the text must match to
    // the last byte, so nothing may follow it.
    const std::size_t at = r.err.find("korvane: -memory");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(at), c.err);
  }
}

// From a COLMAP model the sizes are the model's cameras, and its script gets COLMAP's
// own limits for the budget.
TEST(MemoryColmap, SizesFromTheModelAndLimitsInTheScript) {
  TempDir dir;
  const fs::path tools = fs::path(KORVANE_SOURCE_DIR) / "tools";
  fs::create_directory(dir.path / "model");
  // The converter reads the generated scene, so it runs only if the generator succeeded.
  if (!shell("python3 " + quote(tools / "make_scene.py") + " --out " + quote(dir.path / "s") +
             " --cameras 40 --groups 2 --obs-per-camera 60 --views-per-point 4 --quiet") ||
      !shell("python3 " + quote(tools / "bundler_to_colmap.py") + " --width 4000 --height 3000 " +
             quote(dir.path / "s" / "bundle.rd.out") + " " + quote(dir.path / "s" / "list.txt") +
             " " + quote(dir.path / "model"))) {
    GTEST_SKIP() << "the scene or model could not be generated";
  }
  const RunResult r = runBinary({"-colmap", (dir.path / "model").string(), "-o",
                                 (dir.path / "out").string(), "-memory", "1G"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string script = readText(dir.path / "out" / "run-colmap-clusters.sh");
  // The newline belongs to the searched text, so that 2000 cannot match the start of a longer
  // number.
  EXPECT_NE(script.find("--PatchMatchStereo.max_image_size 2000\n"), std::string::npos) << script;
  // The 1G budget appears as 1.000 in the script and as 1024 MB in the report.
  EXPECT_NE(script.find("--StereoFusion.cache_size 1.000\n"), std::string::npos) << script;
  EXPECT_NE(r.err.find("korvane: memory           1024 MB per pmvs2 run"), std::string::npos);
}

}  // namespace
}  // namespace korvane::e2e
