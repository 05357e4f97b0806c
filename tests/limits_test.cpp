// Runs under an address-space limit: the memory check counts the limit, and a run
// that runs out of memory ends at once with one line naming the stage and the
// size asked for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "app/options.h"
#include "e2e_support.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

// The sanitizers' runtime maps terabytes of shadow memory and cannot start under
// such a limit.
#ifdef KORVANE_SANITIZE
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "no address-space limit under the sanitizers"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

constexpr unsigned long long kMegabyte = 1024ull * 1024;

// `text` matched as it is inside a regular expression.
std::string escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST(Limits, MemoryCheckNamesTheAddressSpaceLimit) {
  SKIP_UNDER_SANITIZERS();
  // 20,000 cameras and two points: a small file whose dense matrices need 6.4 GB.
  TempDir dir;
  constexpr int kCameras = 20000;
  std::string text = "# Bundle file v0.3\n" + std::to_string(kCameras) + " 2\n";
  for (int c = 0; c < kCameras; ++c) text += "1 0 0\n1 0 0\n0 1 0\n0 0 1\n0 0 0\n";
  for (int p = 0; p < 2; ++p) text += "0 0 -5\n255 255 255\n2 0 0 1 1 1 0 2 2\n";
  writeText(dir.path / "bundle.rd.out", text);
  const RunResult r =
      runLimited(KORVANE_BINARY, {"-i", "bundle.rd.out"}, dir.path, {1024 * kMegabyte, 60});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::vector<std::string> all = lines(r.err);
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(std::regex_match(
      all.back(), std::regex("korvane: bundle\\.rd\\.out: 20000 cameras need about 6\\.4 GB of "
                             "memory without -partition, this run may take [0-9.]+ (MB|GB) "
                             "\\(RLIMIT_AS\\); use " +
                             escaped(kLargeCollectionOptions))))
      << all.back();
}

class LimitedRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scene_ = new TempDir;
    const fs::path generator = fs::path(KORVANE_SOURCE_DIR) / "tools" / "make_scene.py";
    const std::string command = "python3 '" + generator.string() +
                                "' --cameras 2000 --obs-per-camera 100 --seed 11 --quiet --out '" +
                                scene_->path.string() + "' > /dev/null";
    generated_ = fs::exists(generator) && std::system(command.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete scene_;
    scene_ = nullptr;
  }
  void SetUp() override {
    SKIP_UNDER_SANITIZERS();
    if (!generated_) GTEST_SKIP() << "tools/make_scene.py did not run";
  }
  static TempDir* scene_;
  static bool generated_;
};

TempDir* LimitedRun::scene_ = nullptr;
bool LimitedRun::generated_ = false;

// OpenBLAS's thread pool used to take the room at load time (status 130 before
// main) or retry its 128 MB buffers for ever; a failing allocation said only "out
// of memory". Now every limit gives an answer within seconds.
TEST_F(LimitedRun, RunOutOfMemoryEndsAtOnceNamingStageAndSize) {
  const std::regex outOfMemory(
      "korvane: out of memory while [a-z ]+( part [0-9]+)? \\([0-9.]+ (GB|MB|kB|bytes) "
      "requested\\)|korvane: .*bundle\\.rd\\.out: 2000 cameras need about 0\\.1 GB of memory "
      "without -partition, this run may take [0-9.]+ (kB|MB) \\(RLIMIT_AS\\); use " +
      escaped(kLargeCollectionOptions));
  for (const unsigned long long megabytes : {160ull, 300ull, 450ull}) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB");
    TempDir out;
    const RunResult r = runLimited(KORVANE_BINARY,
                                   {"-i", (scene_->path / "bundle.rd.out").string(), "-l",
                                    (scene_->path / "list.txt").string(), "-o", out.path.string()},
                                   ".", {megabytes * kMegabyte, 90});
    ASSERT_NE(r.status, -1) << "killed after 90 s, or by a signal\n" << r.err;
    // A machine with fewer cores maps less and may get through the larger limits.
    if (r.status == 0 && megabytes > 160) continue;
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<std::string> all = lines(r.err);
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(std::regex_match(all.back(), outOfMemory)) << r.err;
    std::size_t ours = 0;
    for (const std::string& line : all) ours += line.rfind("korvane: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(ours, 1u) << r.err;
  }
}

}  // namespace
}  // namespace korvane::e2e
