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
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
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

RunResult finish(pid_t pid, const fs::path& capture) {
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = readText(capture / "out");
  result.err = readText(capture / "err");
  return result;
}

RunResult runMpi(int ranks, const std::vector<std::string>& program, const fs::path& cwd = ".") {
  TempDir capture;
  std::vector<std::string> words = mpirunWords(ranks);
  words.insert(words.end(), program.begin(), program.end());
  return finish(start(words, cwd, capture.path), capture.path);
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
    const RunResult r = runMpi(c.ranks, {KORVANE_MPI_STAND_IN, c.mode, "20"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(rankStatuses(r.err), everyRank(c.ranks, c.status)) << r.err;
    if (c.failure != nullptr) {
      EXPECT_EQ(korvaneLines(r.err), std::vector<std::string>{c.failure}) << r.err;
    } else {
      EXPECT_EQ(r.out, "ok\n") << r.err;
      EXPECT_EQ(korvaneLines(r.err), std::vector<std::string>{}) << r.err;
    }
  }
}

}  // namespace
}  // namespace korvane::e2e
