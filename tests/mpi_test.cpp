// Runs under mpirun: the job queue with a stand-in job, and korvane's partitioned run
// over 1, 2 and 3 ranks against the same run in one process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "e2e_support.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

// mpirun with what a test machine needs: more ranks than cores, and root in CI.
std::vector<std::string> mpirunWords(int ranks) {
  std::vector<std::string> words{KORVANE_MPIEXEC, "--oversubscribe"};
  if (geteuid() == 0) words.push_back("--allow-run-as-root");
  words.insert(words.end(), {"-np", std::to_string(ranks)});
  return words;
}

// Every rank runs `program` under a shell that reports its exit status on standard
// error as "rank R status S", so that the status of every rank can be checked.
std::vector<std::string> withRankStatus(const std::vector<std::string>& program) {
  std::vector<std::string> words{
      "/bin/sh", "-c",
      "\"$0\" \"$@\"; s=$?; echo \"rank $OMPI_COMM_WORLD_RANK status $s\" >&2; exit $s"};
  words.insert(words.end(), program.begin(), program.end());
  return words;
}

// Starts `words` in `cwd` with standard output and error going to files in `capture`.
pid_t start(const std::vector<std::string>& words, const fs::path& cwd, const fs::path& capture) {
  std::vector<std::string> argv = words;
  std::vector<char*> cargv = execArguments(argv);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // mpirun and its ranks in a group of their own, to end them all on a hang
    const int out = open((capture / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((capture / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  return pid;
}

// A run that has not ended within `limit` is a hang: it is killed and has status -2.
RunResult finish(pid_t pid, const fs::path& capture,
                 std::chrono::seconds limit = std::chrono::seconds(300)) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool hung = false;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      hung = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  RunResult result;
  result.status = hung ? -2 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = readText(capture / "out");
  result.err = withoutRunTime(readText(capture / "err"));
  return result;
}

// waitForEveryRank: mpirun lets every rank end by itself instead of ending the job
// when the first one exits with a nonzero status, so that each rank's own status shows.
RunResult runMpi(int ranks, const std::vector<std::string>& program, const fs::path& cwd = ".",
                 bool waitForEveryRank = false,
                 std::chrono::seconds limit = std::chrono::seconds(300)) {
  TempDir capture;
  std::vector<std::string> words = mpirunWords(ranks);
  if (waitForEveryRank) words.insert(words.end(), {"--mca", "orte_abort_on_non_zero_status", "0"});
  words.insert(words.end(), program.begin(), program.end());
  return finish(start(words, cwd, capture.path), capture.path, limit);
}

// The lines of `err` that korvane wrote (mpirun adds its own).
std::vector<std::string> korvaneLines(const std::string& err) {
  std::vector<std::string> result;
  for (const std::string& line : lines(err))
    if (line.rfind("korvane: ", 0) == 0) result.push_back(line);
  return result;
}

// Each rank's "rank R status S" line, in rank order.
std::vector<std::string> rankStatuses(const std::string& err) {
  std::vector<std::string> result;
  for (const std::string& line : lines(err))
    if (line.rfind("rank ", 0) == 0) result.push_back(line);
  std::sort(result.begin(), result.end());
  return result;
}

std::vector<std::string> everyRank(int ranks, int status) {
  std::vector<std::string> result;
  for (int r = 0; r < ranks; ++r)
    result.push_back("rank " + std::to_string(r) + " status " + std::to_string(status));
  return result;
}

// ---- the job queue --------------------------------------------------------------

struct QueueCase {
  const char* mode;
  int ranks;
  int status;
  const char* failure;  // rank 0's one line on standard error, or nullptr
};

TEST(MpiJobs, EveryJobRunsOnceAndFailuresEndEveryRank) {
  const QueueCase cases[] = {
      {"ok", 1, 0, nullptr},
      {"ok", 3, 0, nullptr},
      {"fail", 3, 1, "korvane: job 5 failed"},
      {"out-of-memory", 2, 1, "korvane: out of memory"},
      {"early", 3, 1, "korvane: input.txt: cannot be read"},
  };
  for (const QueueCase& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " over " + std::to_string(c.ranks));
    const RunResult r = runMpi(c.ranks, {KORVANE_MPI_STAND_IN, c.mode, "20"}, ".", true);
    if (c.status == 0) {
      EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(rankStatuses(r.err), everyRank(c.ranks, c.status)) << r.err;
    if (c.failure != nullptr) {
      EXPECT_EQ(korvaneLines(r.err), std::vector<std::string>{c.failure}) << r.err;
    } else {
      EXPECT_EQ(r.out, "ok\n") << r.err;
      EXPECT_EQ(korvaneLines(r.err), std::vector<std::string>{}) << r.err;
    }
  }
}

// Rank 0 sends a rank its next job while that rank sends back a result, both far
// above the eager limit of any transport (8 MB each): neither may wait for the
// other to receive.
TEST(MpiJobs, LargeMessagesCrossingEachOtherDoNotHang) {
  for (int ranks : {2, 3}) {
    SCOPED_TRACE(std::to_string(ranks) + " ranks");
    const RunResult r =
        runMpi(ranks, {KORVANE_MPI_STAND_IN, "crossing", "8"}, ".", true, std::chrono::seconds(60));
    ASSERT_NE(r.status, -2) << "no end within 60 s\n" << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n") << r.err;
    EXPECT_EQ(rankStatuses(r.err), everyRank(ranks, 0)) << r.err;
  }
}

// ---- korvane over the ranks ---------------------------------------------------------

// 2,000 cameras with few observations each: the split into parts of at most 500 gives
// six parts of 131 to 498 cameras, and a whole run takes about a second.
constexpr const char* kPartition = "500";

class MpiRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scene_ = new TempDir;
    const fs::path generator = fs::path(KORVANE_SOURCE_DIR) / "tools" / "make_scene.py";
    const std::string command = "python3 '" + generator.string() +
                                "' --cameras 2000 --obs-per-camera 100 --seed 11 --quiet --out '" +
                                scene_->path.string() + "/scene' > /dev/null";
    generated_ = fs::exists(generator) && std::system(command.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete scene_;
    scene_ = nullptr;
  }
  void SetUp() override {
    if (!generated_) GTEST_SKIP() << "tools/make_scene.py did not run";
  }

  // A fresh folder `name` holding the scene's bundle file and image list.
  static fs::path freshCopy(const TempDir& root, const std::string& name) {
    const fs::path dir = root.path / name;
    fs::create_directories(dir);
    for (const char* file : {"bundle.rd.out", "list.txt"})
      fs::copy_file(scene_->path / "scene" / file, dir / file);
    return dir;
  }

  static std::vector<std::string> korvane(const std::vector<std::string>& extra) {
    std::vector<std::string> words{KORVANE_BINARY, "-i",         "bundle.rd.out", "-l",
                                   "list.txt",     "-partition", kPartition};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  }

  static TempDir* scene_;
  static bool generated_;
};

TempDir* MpiRun::scene_ = nullptr;
bool MpiRun::generated_ = false;

std::vector<std::string> tail(const std::vector<std::string>& words) {
  return std::vector<std::string>(words.begin() + 1, words.end());
}

TEST_F(MpiRun, SameBytesAsOneProcessForEveryRankAndThreadCount) {
  TempDir root;
  struct Ranks {
    int ranks;
    const char* threads;
  };
  const Ranks layouts[] = {{1, "2"}, {2, "1"}, {3, "2"}};
  for (const char* mode : {"union", "shared"}) {
    SCOPED_TRACE(mode);
    const fs::path alone = freshCopy(root, std::string(mode) + "-alone");
    const RunResult single =
        runBinary(tail(korvane({"-similarity", mode, "-threads", "3"})), alone);
    ASSERT_EQ(single.status, 0) << single.err;
    const Outcome expected = snapshotRun(single, alone);
    ASSERT_TRUE(expected.count("parts.txt")) << "the scene must split into several parts";
    for (const Ranks& layout : layouts) {
      SCOPED_TRACE(std::to_string(layout.ranks) + " ranks of " + layout.threads + " threads");
      const fs::path dir = freshCopy(root, std::string(mode) + "-" + std::to_string(layout.ranks));
      const RunResult r =
          runMpi(layout.ranks, korvane({"-similarity", mode, "-threads", layout.threads}), dir);
      ASSERT_EQ(r.status, 0) << r.err;
      const Outcome files = snapshotRun(r, dir);
      ASSERT_EQ(files.size(), expected.size());
      for (const auto& [name, content] : expected) {
        const auto other = files.find(name);
        ASSERT_NE(other, files.end()) << name << " is missing";
        EXPECT_TRUE(content == other->second) << name << " differs";
      }
    }
  }
}

// Every option set gives over two ranks what it gives in one process: the same
// clusters under the cap (which travels with every part), the same summary lines.
TEST_F(MpiRun, EveryOptionSetAsOneProcess) {
  TempDir root;
  int k = 0;
  for (const OptionSet& set : optionSets()) {
    SCOPED_TRACE(set.name);
    const auto copy = [&] {
      const fs::path dir = root.path / std::to_string(k++);
      fs::create_directories(dir);
      for (const char* file : {"bundle.rd.out", "list.txt"})
        fs::copy_file(exampleDir() / file, dir / file);
      return dir;
    };
    // One thread: mpirun binds each of two ranks to one core.
    std::vector<std::string> words{KORVANE_BINARY, "-i", "bundle.rd.out", "-l", "list.txt",
                                   "-partition",   "10", "-threads",      "1"};
    words.insert(words.end(), set.args.begin(), set.args.end());
    const fs::path alone = copy(), ranks = copy();
    const Outcome expected = snapshotRun(runBinary(tail(words), alone), alone);
    ASSERT_EQ(expected.at("<status>"), "0") << expected.at("<stderr>");
    ASSERT_TRUE(expected.count("parts.txt"));
    const Outcome files = snapshotRun(runMpi(2, words, ranks), ranks);
    EXPECT_TRUE(files == expected) << files.at("<stderr>");
  }
}

// mpirun copies rank 0's standard error to its own as the bytes come: when that is a
// terminal, rank 0 draws the parts stage's line there, unless the lines per part go to
// the same terminal; standard output stays the plain run's.
TEST_F(MpiRun, ProgressLineOnTheLaunchersTerminal) {
  TempDir root;
  const fs::path alone = freshCopy(root, "alone");
  const std::vector<std::string> words = korvane({"-threads", "1"});
  const RunResult single = runBinary(tail(words), alone);
  ASSERT_EQ(single.status, 0) << single.err;
  struct Case {
    bool outToPipe;
    std::vector<std::string> shown, hidden;
  };
  const Case cases[] = {
      {true, {"\rkorvane: parts ", "korvane: clusters "}, {"Part 0: "}},
      {false, {"Part 0: ", "korvane: clusters "}, {"\x1b[K"}},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outToPipe ? "standard output to a pipe" : "both on the terminal");
    const fs::path dir = freshCopy(root, std::to_string(k++));
    std::vector<std::string> program = mpirunWords(2);
    program.insert(program.end(), words.begin(), words.end());
    const TerminalRun r = runProgramOnTerminal(program, dir, c.outToPipe);
    if (r.status == -1) GTEST_SKIP() << "no pseudo-terminal";
    ASSERT_EQ(r.status, 0) << r.terminal;
    for (const std::string& text : c.shown)
      EXPECT_NE(r.terminal.find(text), std::string::npos) << text << "\n" << r.terminal;
    for (const std::string& text : c.hidden)
      EXPECT_EQ(r.terminal.find(text), std::string::npos) << text << "\n" << r.terminal;
    if (c.outToPipe) {
      EXPECT_EQ(r.pipe, single.out);
    }
  }
}

// An input error: rank 0 alone prints the one line of the plain run, every rank ends
// by itself with status 1, none waits for ever.
TEST_F(MpiRun, InputErrorIsReportedOnceAndEndsEveryRank) {
  TempDir root;
  struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* bundleText;  // replaces the bundle file, or nullptr
  };
  const Case cases[] = {
      {"missing file", {KORVANE_BINARY, "-i", "absent.out", "-partition", kPartition}, nullptr},
      {"bad option value", {KORVANE_BINARY, "-i", "bundle.rd.out", "-partition", "1"}, nullptr},
      {"cut bundle", korvane({}), "# Bundle file v0.3\n3 2\n1 0 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path alone = freshCopy(root, std::string(c.name) + " alone");
    const fs::path dir = freshCopy(root, c.name);
    if (c.bundleText != nullptr) {
      writeText(alone / "bundle.rd.out", c.bundleText);
      writeText(dir / "bundle.rd.out", c.bundleText);
    }
    const RunResult single = runBinary(tail(c.words), alone);
    ASSERT_EQ(single.status, 1);
    ASSERT_EQ(korvaneLines(single.err).size(), 1u) << single.err;
    const RunResult r = runMpi(3, c.words, dir);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(korvaneLines(r.err), korvaneLines(single.err)) << r.err;
    EXPECT_EQ(r.out, single.out);
    const RunResult each = runMpi(3, withRankStatus(c.words), dir, true);
    EXPECT_EQ(rankStatuses(each.err), everyRank(3, 1)) << each.err;
    EXPECT_EQ(korvaneLines(each.err), korvaneLines(single.err)) << each.err;
  }
}

// A rank killed while the parts are handed out ends the job with a nonzero status;
// what is left in the folder are the inputs and whole files of the run, no part of one.
TEST_F(MpiRun, KilledRankEndsTheJobWithoutPartialOutput) {
  TempDir root;
  const fs::path alone = freshCopy(root, "alone");
  const RunResult single = runBinary(tail(korvane({"-threads", "1"})), alone);
  ASSERT_EQ(single.status, 0) << single.err;
  auto whole = snapshot(alone);
  forgetWorkspacePath(whole, alone);

  // On a fast or busy machine the job can end before the kill lands; such a try
  // proves only that the outputs are whole, so it is repeated a few times.
  bool killedMidRun = false;
  for (int attempt = 0; attempt < 4 && !killedMidRun; ++attempt) {
    const fs::path dir = freshCopy(root, "killed" + std::to_string(attempt));
    TempDir capture;
    std::vector<std::string> words = mpirunWords(3);
    for (const std::string& w : korvane({"-threads", "1"})) words.push_back(w);
    const pid_t job = start(words, dir, capture.path);
    // Rank 0 prints the split just before it hands out the first part: rank 1 cannot
    // have sent back any result yet, so the run cannot end without it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (readText(capture.path / "out").find("Split ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pid_t rank1 = -1;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path() / "cwd", ec) != dir || ec) continue;
      const std::string environment = readText(entry.path() / "environ");
      if (environment.find(std::string("OMPI_COMM_WORLD_RANK=1") + '\0') != std::string::npos)
        rank1 = std::stoi(entry.path().filename().string());
    }
    const bool killed = rank1 > 0 && kill(rank1, SIGKILL) == 0;
    const RunResult r = finish(job, capture.path);
    auto left = snapshot(dir);
    forgetWorkspacePath(left, dir);
    for (const auto& [name, content] : left) {
      const auto same = whole.find(name);
      ASSERT_NE(same, whole.end()) << name << " is not a file of the run";
      EXPECT_TRUE(content == same->second) << name << " is not whole";
    }
    if (killed && r.status != 0) {
      killedMidRun = true;
      EXPECT_FALSE(fs::exists(dir / "pmvs-clusters.sh"));
    } else if (killed) {
      // The kill came after the last result: the run was complete and wrote its set.
      EXPECT_TRUE(fs::exists(dir / "pmvs-clusters.sh")) << r.err;
    }
  }
  if (!killedMidRun) GTEST_SKIP() << "every run ended before rank 1 could be killed";
}

}  // namespace
}  // namespace korvane::e2e
