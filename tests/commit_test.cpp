// Whole runs against the output folder's promises: a run never writes over its
// own input, and a run killed at any moment leaves a folder that the next run
// turns back into one whole run's set.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "e2e_support.h"
#include "util/commit_journal.h"
#include "util/output_file.h"

namespace korvane {
namespace {

using e2e::runBinary;
using e2e::RunResult;
namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// The example scene in `dir` and a run of 6 clusters beside it (-maxsize 4).
void sceneWithEarlierRun(const fs::path& dir) {
  fs::copy_file(e2e::exampleDir() / "bundle.rd.out", dir / "bundle.rd.out");
  fs::copy_file(e2e::exampleDir() / "list.txt", dir / "list.txt");
  const RunResult r = runBinary({"-i", "bundle.rd.out", "-l", "list.txt", "-maxsize", "4"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fs::exists(dir / "bundler_cluster5.rd.out"));
}

// A run reading one of an earlier run's outputs, or a hard link to it, stops
// before it reads anything, naming the input and the output that is that file.
TEST(Commit, AnInputThatIsAnOutputIsRefusedBeforeAnyWork) {
  TempDir dir;
  sceneWithEarlierRun(dir.path);
  if (HasFatalFailure()) return;
  fs::create_directories(dir.path / "other");
  fs::copy_file(dir.path / "bundler_cluster0.rd.out",
                dir.path / "other" / "bundler_cluster0.rd.out");
  fs::create_hard_link(dir.path / "bundle.rd.out", dir.path / "other" / "points.txt");
  const Files before = snapshot(dir.path);
  struct Case {
    std::vector<std::string> args;
    std::string input, output;
  };
  const Case cases[] = {
      // A smaller run from cluster 4 would remove cluster 4's files as stale.
      {{"-i", "bundler_cluster4.rd.out", "-l", "list_cluster4.txt"},
       "bundler_cluster4.rd.out",
       "bundler_cluster4.rd.out"},
      {{"-i", "bundle.rd.out", "-l", "list_cluster4.txt", "-maxsize", "30"},
       "list_cluster4.txt",
       "list_cluster4.txt"},
      // The new cluster 0 would overwrite it.
      {{"-i", "other/bundler_cluster0.rd.out"},
       "other/bundler_cluster0.rd.out",
       "other/bundler_cluster0.rd.out"},
      // The dump of the points would replace the bundle file's other name,
      {{"-i", "bundle.rd.out", "-o", "other"}, "bundle.rd.out", "other/points.txt"},
      // and without dumps, as an earlier run's dump, remove it.
      {{"-i", "bundle.rd.out", "-o", "other", "-dumps", "none"},
       "bundle.rd.out",
       "other/points.txt"},
  };
  for (const Case& c : cases) {
    const RunResult r = runBinary(c.args, dir.path);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
    EXPECT_EQ(r.err, "korvane: " + c.input + ": this input file is also an output of the run (" +
                         c.output +
                         "), which would replace or remove it; write the outputs elsewhere (-o)\n");
    EXPECT_EQ(snapshot(dir.path), before) << c.args[1];
  }
}

// One stale cluster file is one file.
TEST(Commit, OneStaleFileIsCountedInTheSingular) {
  TempDir dir;
  fs::copy_file(e2e::exampleDir() / "bundle.rd.out", dir.path / "bundle.rd.out");
  fs::copy_file(e2e::exampleDir() / "list.txt", dir.path / "list.txt");
  dir.write("option-cluster7", "an earlier run's\n");
  const RunResult r = runBinary({"-i", "bundle.rd.out", "-l", "list.txt"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.err).at(0),
            "korvane: removed 1 file of clusters numbered 2 and above, left by an earlier run");
  EXPECT_FALSE(fs::exists(dir.path / "option-cluster7"));
}

// A run killed (SIGKILL) at a random moment, then a run that stops at its image
// list, so that only its first step, the recovery of the folder, acts: the folder
// is the earlier run's whole set or the killed run's, with no temporary left.
TEST(Commit, KilledRunsLeaveOneWholeRun) {
  // The runner script names its folder: compared without it.
  const auto snapshotOf = [](const fs::path& dir) {
    Files files = snapshot(dir);
    e2e::forgetWorkspacePath(files, dir);
    return files;
  };
  TempDir nextDir;
  sceneWithEarlierRun(nextDir.path);
  if (HasFatalFailure()) return;
  const Files earlier = snapshotOf(nextDir.path);
  const std::vector<std::string> nextArgs{KORVANE_BINARY, "-i", "bundle.rd.out", "-l", "list.txt"};
  ASSERT_EQ(runBinary({nextArgs.begin() + 1, nextArgs.end()}, nextDir.path).status, 0);
  const Files next = snapshotOf(nextDir.path);
  ASSERT_NE(earlier, next);

  std::mt19937 random(7);
  for (int round = 0; round < 12; ++round) {
    TempDir dir;
    sceneWithEarlierRun(dir.path);
    if (HasFatalFailure()) return;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::chdir(dir.path.c_str()) != 0) ::_exit(127);
      std::vector<char*> argv;
      for (const std::string& a : nextArgs) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::freopen("/dev/null", "w", stdout);
      ::freopen("/dev/null", "w", stderr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 120000));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    const bool journal = fs::exists(dir.path / kCommitJournalName);
    const RunResult r = runBinary({"-i", "bundle.rd.out", "-l", "missing.txt"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("moved back the files of an earlier run") != std::string::npos, journal)
        << r.err;
    const Files after = snapshotOf(dir.path);
    EXPECT_TRUE(after == earlier || after == next) << "round " << round;
  }
}

// A commit killed after some of the earlier files went aside: the next run moves
// them back first and says so in one line, then runs as usual.
TEST(Commit, TheNextRunUndoesAKilledCommitAndSaysSo) {
  TempDir dir;
  sceneWithEarlierRun(dir.path);
  if (HasFatalFailure()) return;
  const Files earlier = snapshot(dir.path);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The renames: the journal, then bundler_cluster0.rd.out aside, then the kill.
    static int calls = 0;
    setRenameFunctionForTesting([](const char* from, const char* to) {
      if (++calls == 3) ::raise(SIGKILL);
      return ::rename(from, to);
    });
    HeldOutputs held(dir.prefix());
    writeWholeOutput(dir.prefix() + "bundler_cluster0.rd.out", "new\n");
    writeWholeOutput(dir.prefix() + "list_cluster0.txt", "new\n");
    held.commit({dir.prefix() + "option-cluster5"});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_FALSE(fs::exists(dir.path / "bundler_cluster0.rd.out"));

  const RunResult r = runBinary({"-i", "bundle.rd.out", "-l", "missing.txt"}, dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "korvane: the current folder: moved back the files of an earlier run whose commit "
            "was cut short (process " +
                std::to_string(pid) +
                " was killed while putting its files in place)\n"
                "korvane: missing.txt: cannot read image list: No such file or directory\n");
  EXPECT_EQ(snapshot(dir.path), earlier);
  const RunResult again = runBinary({"-i", "bundle.rd.out", "-l", "list.txt"}, dir.path);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err.find("moved back"), std::string::npos);
}

}  // namespace
}  // namespace korvane
