// The thread count changes the speed of a run, never its bytes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e_support.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

// Above 512 cameras the extraction splits its matrix-vector products over a team
// of threads and the cluster driver gathers its sub-matrices in parallel (the
// linear-algebra library itself is held at one thread); the first extractions of
// this scene take that path. Few observations per camera keep the run short.
constexpr int kCameras = 700;

class Threads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scene_ = new TempDir;
    const fs::path generator = fs::path(KORVANE_SOURCE_DIR) / "tools" / "make_scene.py";
    if (!fs::exists(generator)) return;
    const std::string command =
        "python3 '" + generator.string() + "' --cameras " + std::to_string(kCameras) +
        " --groups 8 --obs-per-camera 300 --views-per-point 6 --seed 7 --quiet "
        "--out '" +
        scene_->path.string() + "/scene' > /dev/null";
    generator_ = std::system(command.c_str());
  }
  static void TearDownTestSuite() {
    delete scene_;
    scene_ = nullptr;
  }

  // Runs korvane on a fresh copy of the scene and returns its stdout, stderr and
  // every file of the folder afterwards.
  static std::map<std::string, std::string> run(const fs::path& dir,
                                                const std::vector<std::string>& extra) {
    fs::create_directories(dir);
    for (const char* name : {"bundle.rd.out", "list.txt"})
      fs::copy_file(scene_->path / "scene" / name, dir / name);
    std::vector<std::string> args{"-i", "bundle.rd.out", "-l", "list.txt"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = runBinary(args, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    auto files = snapshot(dir);
    forgetWorkspacePath(files, dir);
    files["<stdout>"] = r.out;
    files["<stderr>"] = r.err;
    return files;
  }

  static TempDir* scene_;
  static int generator_;  // the generator's exit status; -1 when it is not there
};

TempDir* Threads::scene_ = nullptr;
int Threads::generator_ = -1;

TEST_F(Threads, OneAndFourThreadsWriteTheSameBytes) {
  if (generator_ == -1) GTEST_SKIP() << "tools/make_scene.py is not there";
  ASSERT_EQ(generator_, 0) << "tools/make_scene.py failed";
  for (const std::string mode : {"union", "shared"}) {
    SCOPED_TRACE(mode);
    TempDir out;
    const auto one = run(out.path / "one", {"-similarity", mode, "-threads", "1"});
    const auto four = run(out.path / "four", {"-similarity", mode, "-threads", "4"});
    ASSERT_GT(one.size(), 10u) << "the run wrote too few files";
    ASSERT_EQ(one.size(), four.size());
    for (const auto& [name, content] : one) {
      const auto other = four.find(name);
      ASSERT_NE(other, four.end()) << name << " is missing with 4 threads";
      EXPECT_TRUE(content == other->second) << name << " differs between 1 and 4 threads";
    }
  }
}

// The cap and the coverage pass keep to a fixed order too; a cap at -maxsize
// makes overlap cameras move, and the pass open clusters.
TEST_F(Threads, CapAndCoverageWriteTheSameBytes) {
  if (generator_ == -1) GTEST_SKIP() << "tools/make_scene.py is not there";
  ASSERT_EQ(generator_, 0) << "tools/make_scene.py failed";
  for (const std::string mode : {"union", "shared"}) {
    SCOPED_TRACE(mode);
    TempDir out;
    const std::vector<std::string> args{"-similarity", mode, "-maxsize",  "30",
                                        "-cap",        "30", "-coverage", "0.995"};
    auto withThreads = [&](const char* t) {
      std::vector<std::string> a = args;
      a.insert(a.end(), {"-threads", t});
      return a;
    };
    const auto one = run(out.path / "one", withThreads("1"));
    const auto four = run(out.path / "four", withThreads("4"));
    ASSERT_NE(one.at("<stderr>").find("coverage pass"), std::string::npos);
    ASSERT_EQ(one.size(), four.size());
    for (const auto& [name, content] : one) {
      const auto other = four.find(name);
      ASSERT_NE(other, four.end()) << name << " is missing with 4 threads";
      EXPECT_TRUE(content == other->second) << name << " differs between 1 and 4 threads";
    }
  }
}

}  // namespace
}  // namespace korvane::e2e
