#include "util/output_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "util/error.h"
#include "util/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

int writeCalls = 0;
int failAtCall = 0;

// Writes at most 1000 bytes per call, and fails with EIO at call number failAtCall.
ssize_t shortWritesThenFail(int fd, const void* data, std::size_t size) {
  if (++writeCalls == failAtCall) {
    errno = EIO;
    return -1;
  }
  return ::write(fd, data, std::min<std::size_t>(size, 1000));
}

struct WriteHook {
  explicit WriteHook(int failAt) {
    writeCalls = 0;
    failAtCall = failAt;
    setOutputWriteFunctionForTesting(shortWritesThenFail);
  }
  ~WriteHook() { setOutputWriteFunctionForTesting(nullptr); }
};

TEST(OutputFile, ShortWritesStillWriteEverything) {
  TempDir dir;
  std::string data;
  for (int i = 0; data.size() < (std::size_t{9} << 20); ++i) data += std::to_string(i) + "\n";
  {
    WriteHook hook(0);
    OutputFile file = createOutput((dir.path / "big.txt").string());
    for (std::size_t at = 0; at < data.size(); at += 65536)
      writeOutput(file, data.substr(at, 65536));
    commitOutput(file);
  }
  EXPECT_EQ(snapshot(dir.path), (std::map<std::string, std::string>{{"big.txt", data}}));
}

// A write that fails while the file is being filled (a flush of a large file) or
// at its commit: the error names the file, the earlier file of that name stays as
// it was, and no temporary is left once the output is dropped.
TEST(OutputFile, FailedWriteKeepsTheEarlierFile) {
  struct Case {
    std::size_t size;
    int failAt;
  };
  const Case cases[] = {{100, 1}, {std::size_t{6} << 20, 1}, {std::size_t{6} << 20, 2000}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = (dir.path / "clusters_matrix.txt").string();
    { std::ofstream(path) << "earlier run\n"; }
    std::string message;
    try {
      WriteHook hook(c.failAt);
      OutputFile file = createOutput(path);
      writeOutput(file, std::string(c.size, 'x'));
      commitOutput(file);
    } catch (const Error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, path + ": cannot write: Input/output error") << c.size << " " << c.failAt;
    EXPECT_EQ(snapshot(dir.path),
              (std::map<std::string, std::string>{{"clusters_matrix.txt", "earlier run\n"}}));
  }
}

TEST(OutputFile, ModeIsExactWhateverTheUmask) {
  TempDir dir;
  const mode_t saved = ::umask(077);
  writeWholeOutput((dir.path / "run.sh").string(), "pmvs2 ./ option-cluster0\n", 0755);
  writeWholeOutput((dir.path / "plain.txt").string(), "x\n");
  ::umask(saved);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir.path / "plain.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// In a child: two outputs in progress and one committed, then the signal. The
// child must die by that signal and leave only the committed file.
TEST(OutputFile, SignalRemovesLiveTemporaries) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir dir;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      removeTemporariesOnSignal();
      writeWholeOutput((dir.path / "done.txt").string(), "complete\n");
      OutputFile a = createOutput((dir.path / "a.txt").string());
      OutputFile b = createOutput((dir.path / "b.txt").string());
      writeOutput(a, "half");
      commitOutput(a);
      a = createOutput((dir.path / "c.txt").string());
      writeOutput(a, std::string(std::size_t{5} << 20, 'y'));
      ::raise(sig);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << ": status " << status;
    EXPECT_EQ(snapshot(dir.path),
              (std::map<std::string, std::string>{{"a.txt", "half"}, {"done.txt", "complete\n"}}))
        << sig;
  }
}

// nohup sets SIGHUP to be ignored; the run must then go on through a hangup.
TEST(OutputFile, IgnoredSignalStaysIgnored) {
  TempDir dir;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGHUP, SIG_IGN);
    removeTemporariesOnSignal();
    OutputFile file = createOutput((dir.path / "a.txt").string());
    writeOutput(file, "all");
    ::raise(SIGHUP);
    commitOutput(file);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(snapshot(dir.path), (std::map<std::string, std::string>{{"a.txt", "all"}}));
}

}  // namespace
}  // namespace korvane
