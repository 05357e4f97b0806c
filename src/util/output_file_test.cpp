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
#include <functional>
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

// An output written in several goes, closed in between, is whole once committed; one
// set aside and dropped leaves nothing; one whose temporary went or was replaced
// meanwhile is not written to.
TEST(OutputFile, SetAsideBetweenGoesAndTakenUpAgain) {
  TempDir dir;
  const std::string path = (dir.path / "a.txt").string();
  {
    OutputFile file = createOutput(path);
    for (const std::string& piece :
         {std::string("one "), std::string(std::size_t{5} << 20, 'x'), std::string(" three")}) {
      resumeOutput(file);
      writeOutput(file, piece);
      suspendOutput(file);
      EXPECT_TRUE(isSuspended(file));
      EXPECT_FALSE(fs::exists(path));
    }
    commitOutput(file);
  }
  EXPECT_EQ(readText(path), "one " + std::string(std::size_t{5} << 20, 'x') + " three");
  fs::remove(path);
  {
    OutputFile file = createOutput(path);
    writeOutput(file, "never committed");
    suspendOutput(file);
  }
  EXPECT_TRUE(snapshot(dir.path).empty());

  const std::pair<const char*, std::function<void(const std::string&)>> changes[] = {
      {"No such file or directory", [](const std::string& temp) { fs::remove(temp); }},
      {"its temporary file was replaced",
       [](const std::string& temp) {
         writeText(temp + ".new", "other");
         fs::rename(temp + ".new", temp);
       }},
  };
  for (const auto& [reason, change] : changes) {
    OutputFile file = createOutput(path);
    writeOutput(file, "first go");
    suspendOutput(file);
    change(file.tempPath);
    try {
      resumeOutput(file);
      ADD_FAILURE() << reason << ": taken up again";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(path + ": cannot write: ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(fs::exists(path));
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

// The earlier run's set, to be replaced as a whole or not at all.
std::map<std::string, std::string> writeEarlierSet(const fs::path& dir) {
  const std::map<std::string, std::string> files{
      {"a.txt", "earlier a\n"}, {"b.txt", "earlier b\n"}, {"old-3.txt", "earlier 3\n"}};
  for (const auto& [name, text] : files) std::ofstream(dir / name) << text;
  return files;
}

// Held outputs stay under their temporary names until the commit, which puts all
// of them in place and removes the named leftovers; without a commit they vanish.
TEST(HeldOutputs, AppearTogetherOrNotAtAll) {
  TempDir dir;
  const auto earlier = writeEarlierSet(dir.path);
  {
    HeldOutputs held(dir.prefix());
    writeWholeOutput((dir.path / "a.txt").string(), "new a\n");
    writeWholeOutput((dir.path / "run.sh").string(), "true\n", 0755);
    const auto during = snapshot(dir.path);
    EXPECT_EQ(during.size(), earlier.size() + 2);
    for (const auto& [name, text] : earlier) EXPECT_EQ(during.at(name), text) << name;
    const std::size_t removed =
        held.commit({(dir.path / "old-3.txt").string(), (dir.path / "absent.txt").string()});
    EXPECT_EQ(removed, 1u);
  }
  EXPECT_EQ(snapshot(dir.path),
            (std::map<std::string, std::string>{
                {"a.txt", "new a\n"}, {"b.txt", "earlier b\n"}, {"run.sh", "true\n"}}));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Outside a held run every commit renames at once again.
  writeWholeOutput((dir.path / "b.txt").string(), "direct\n");
  EXPECT_EQ(snapshot(dir.path).at("b.txt"), "direct\n");

  // A failed run: destroyed without a commit.
  TempDir failed;
  const auto before = writeEarlierSet(failed.path);
  {
    HeldOutputs held(failed.prefix());
    writeWholeOutput((failed.path / "a.txt").string(), "new a\n");
    writeWholeOutput((failed.path / "c.txt").string(), "new c\n");
  }
  EXPECT_EQ(snapshot(failed.path), before);
}

// A final name taken by a folder is found before the first rename.
TEST(HeldOutputs, FolderInTheWayStopsTheCommitBeforeAnyRename) {
  TempDir dir;
  const auto earlier = writeEarlierSet(dir.path);
  fs::create_directory(dir.path / "z.txt");
  std::string message;
  {
    HeldOutputs held(dir.prefix());
    writeWholeOutput((dir.path / "a.txt").string(), "new a\n");
    writeWholeOutput((dir.path / "z.txt").string(), "new z\n");
    try {
      held.commit({(dir.path / "old-3.txt").string()});
    } catch (const Error& e) {
      message = e.what();
    }
  }
  EXPECT_EQ(message, (dir.path / "z.txt").string() + ": cannot replace: Is a directory");
  fs::remove(dir.path / "z.txt");
  EXPECT_EQ(snapshot(dir.path), earlier);
}

// In a child: more finished outputs than the handler has slots for, then the
// signal. The earlier set must be all that is left.
TEST(HeldOutputs, SignalLeavesTheEarlierSet) {
  for (int sig : {SIGINT, SIGTERM}) {
    TempDir dir;
    const auto earlier = writeEarlierSet(dir.path);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      removeTemporariesOnSignal();
      HeldOutputs held(dir.prefix());
      writeWholeOutput((dir.path / "a.txt").string(), "new a\n");
      for (int i = 0; i < 600; ++i) {
        writeWholeOutput((dir.path / ("n" + std::to_string(i) + ".txt")).string(), "x\n");
      }
      OutputFile open = createOutput((dir.path / "b.txt").string());
      writeOutput(open, "half");
      ::raise(sig);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << ": status " << status;
    EXPECT_EQ(snapshot(dir.path), earlier) << sig;
  }
}

TEST(HeldOutputs, ProbeCreatesNothingAndNamesTheBlockedOutput) {
  TempDir dir;
  fs::create_directory(dir.path / "taken.txt");
  const std::string free = (dir.path / "free.txt").string();
  EXPECT_NO_THROW(probeOutputs({free}));
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {(dir.path / "taken.txt").string(),
       (dir.path / "taken.txt").string() + ": cannot replace: Is a directory"},
      {(dir.path / "no" / "x.txt").string(),
       (dir.path / "no" / "x.txt").string() + ": cannot create: No such file or directory"},
  };
  for (const Case& c : cases) {
    try {
      probeOutputs({free, c.path});
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(snapshot(dir.path), (std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace korvane
