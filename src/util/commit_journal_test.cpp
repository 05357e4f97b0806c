#include "util/commit_journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "util/error.h"
#include "util/output_file.h"
#include "util/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// The rename seam: counts the calls and, from call `failAt` on (only at it when
// `once`), fails with EIO or kills the process before or after renaming.
enum class Fault { Fail, KillBefore, KillAfter };
int renameCalls = 0;
int failAt = 0;
bool once = true;
Fault fault = Fault::Fail;
int pauseMicroseconds = 0;

int faultyRename(const char* from, const char* to) {
  ++renameCalls;
  const bool hit = renameCalls == failAt || (!once && failAt > 0 && renameCalls > failAt);
  if (hit && fault == Fault::Fail) {
    errno = EIO;
    return -1;
  }
  if (hit && fault == Fault::KillBefore) ::raise(SIGKILL);
  const int result = ::rename(from, to);
  if (hit && fault == Fault::KillAfter) ::raise(SIGKILL);
  if (pauseMicroseconds > 0)
    std::this_thread::sleep_for(std::chrono::microseconds(pauseMicroseconds));
  return result;
}

struct RenameHook {
  RenameHook(int at, bool onlyOnce, Fault kind) {
    renameCalls = 0;
    failAt = at;
    once = onlyOnce;
    fault = kind;
    setRenameFunctionForTesting(faultyRename);
  }
  ~RenameHook() { setRenameFunctionForTesting(nullptr); }
};

// An earlier run's set: files that are replaced, one that is removed as stale,
// one that stays, and a model file in a subfolder.
Files writeEarlierSet(const fs::path& dir) {
  const Files files{{"a.txt", "earlier a\n"},
                    {"b.txt", "earlier b\n"},
                    {"old-3.txt", "earlier 3\n"},
                    {"sub/m.bin", "earlier m\n"}};
  fs::create_directories(dir / "sub");
  for (const auto& [name, text] : files) writeText(dir / name, text);
  return files;
}

// The new run's set once committed over the earlier one.
const Files kNewSet{
    {"a.txt", "new a\n"}, {"b.txt", "earlier b\n"}, {"c.txt", "new c\n"}, {"sub/m.bin", "new m\n"}};

// Writes the new run's files as a run does and commits them, removing old-3.txt.
// The renames: the journal, three earlier files aside, three new ones in place.
std::size_t commitNewSet(const fs::path& dir, int extraFiles = 0) {
  const std::string d = dir.string() + "/";
  HeldOutputs held(d);
  writeWholeOutput(d + "a.txt", "new a\n");
  writeWholeOutput(d + "c.txt", "new c\n");
  writeWholeOutput(d + "sub/m.bin", "new m\n");
  for (int i = 0; i < extraFiles; ++i) writeWholeOutput(d + "n" + std::to_string(i), "n\n");
  return held.commit({d + "old-3.txt", d + "absent.txt"});
}

constexpr int kRenames = 7;

// An injected EIO at any one rename: the commit fails naming the file and the
// cause, and the folder is the earlier set again, without journal or temporary.
TEST(CommitJournal, FailureAtAnyRenameLeavesTheEarlierSet) {
  for (int at = 1; at <= kRenames + 1; ++at) {
    TempDir dir;
    const Files earlier = writeEarlierSet(dir.path);
    std::string message;
    std::size_t removed = 0;
    try {
      RenameHook hook(at, true, Fault::Fail);
      removed = commitNewSet(dir.path);
    } catch (const Error& e) {
      message = e.what();
    }
    if (at > kRenames) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(removed, 1u);
      EXPECT_EQ(snapshot(dir.path), kNewSet);
      break;
    }
    EXPECT_NE(message.find(at == 1 ? ": cannot create: Input/output error"
                                   : ": cannot replace: Input/output error"),
              std::string::npos)
        << at << ": " << message;
    EXPECT_EQ(message.find("moved back"), std::string::npos) << at << ": " << message;
    EXPECT_EQ(snapshot(dir.path), earlier) << "rename " << at;
  }
}

// A set large enough for the folder to be listed once instead of each name looked
// up: the same replacements, removals and stale file, and a folder in the way is
// still found before the first rename.
TEST(CommitJournal, LargeSetsCommitAsSmallOnes) {
  TempDir dir;
  writeEarlierSet(dir.path);
  EXPECT_EQ(commitNewSet(dir.path, 100), 1u);
  Files expected = kNewSet;
  for (int i = 0; i < 100; ++i) expected[std::string("n").append(std::to_string(i))] = "n\n";
  EXPECT_EQ(snapshot(dir.path), expected);

  TempDir blocked;
  const Files earlier = writeEarlierSet(blocked.path);
  fs::create_directory(blocked.path / "n50");
  std::string message;
  try {
    commitNewSet(blocked.path, 100);
  } catch (const Error& e) {
    message = e.what();
  }
  EXPECT_EQ(message, blocked.prefix() + "n50: cannot replace: Is a directory");
  fs::remove(blocked.path / "n50");
  EXPECT_EQ(snapshot(blocked.path), earlier);
}

// Another commit's journal in the folder (a second run writing there at the same
// time): nothing moves and the new files go.
TEST(CommitJournal, AJournalInPlaceStopsTheCommitBeforeAnyRename) {
  TempDir dir;
  Files earlier = writeEarlierSet(dir.path);
  dir.write(kCommitJournalName, "theirs");
  earlier[kCommitJournalName] = "theirs";
  try {
    commitNewSet(dir.path);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), dir.prefix() + kCommitJournalName +
                            ": cannot commit: the journal of another commit is in place");
  }
  EXPECT_EQ(snapshot(dir.path), earlier);
}

// A folder to remove goes after the commit once the removals have emptied it; one
// that holds anything else stays.
TEST(CommitJournal, FoldersGoOnlyOnceEmptied) {
  TempDir dir;
  const std::string d = dir.prefix();
  fs::create_directories(dir.path / "m5");
  fs::create_directories(dir.path / "m6");
  dir.write("m5/cameras.bin", "earlier");
  dir.write("m6/cameras.bin", "earlier");
  dir.write("m6/notes.txt", "the user's");
  const std::string fresh = d + ".a.txt.korvane-1-1.tmp";
  writeText(fresh, "new a\n");
  const std::size_t removed = commitWithJournal(d, {{d + "a.txt", fresh},
                                                    {d + "m5/cameras.bin", ""},
                                                    {d + "m5/", ""},
                                                    {d + "m6/cameras.bin", ""},
                                                    {d + "m6/", ""},
                                                    {d + "m7/", ""}});
  EXPECT_EQ(removed, 3u);
  EXPECT_FALSE(fs::exists(dir.path / "m5"));
  EXPECT_EQ(snapshot(dir.path), (Files{{"a.txt", "new a\n"}, {"m6/notes.txt", "the user's"}}));
}

// A disk that fails every rename from some point on cannot move the earlier files
// back either: the journal stays, the error says so, and the next run's recovery
// restores the earlier set.
TEST(CommitJournal, FailedRollbackIsFinishedByTheNextRun) {
  for (int at = 1; at <= kRenames; ++at) {
    TempDir dir;
    const Files earlier = writeEarlierSet(dir.path);
    std::string message;
    try {
      RenameHook hook(at, false, Fault::Fail);
      commitNewSet(dir.path);
    } catch (const Error& e) {
      message = e.what();
    }
    const bool journalLeft = fs::exists(dir.path / kCommitJournalName);
    EXPECT_EQ(journalLeft,
              message.find("the next run in this folder moves them back") != std::string::npos)
        << at << ": " << message;
    const FolderRecovery recovery = recoverOutputFolder(dir.prefix(), {dir.prefix() + "sub/"});
    EXPECT_EQ(recovery.rolledBack, journalLeft) << at;
    EXPECT_EQ(snapshot(dir.path), earlier) << "rename " << at;
  }
}

// A child that commits and is killed (SIGKILL, so no handler runs) at the given rename.
void commitAndDie(const fs::path& dir, int at, Fault kind, int extraFiles = 0, int pause = 0) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    pauseMicroseconds = pause;
    RenameHook hook(at, true, kind);
    commitNewSet(dir, extraFiles);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// SIGKILL before or after any rename: the next run's recovery brings back the
// earlier set and removes every temporary the killed run left.
TEST(CommitJournal, KillAtAnyRenameIsUndoneByTheNextRun) {
  for (Fault kind : {Fault::KillBefore, Fault::KillAfter}) {
    for (int at = 1; at <= kRenames; ++at) {
      TempDir dir;
      const Files earlier = writeEarlierSet(dir.path);
      commitAndDie(dir.path, at, kind);
      if (::testing::Test::HasFatalFailure()) return;
      const bool journal = fs::exists(dir.path / kCommitJournalName);
      EXPECT_EQ(journal, at > 1 || kind == Fault::KillAfter) << at;
      EXPECT_NE(snapshot(dir.path), earlier) << at;  // temporaries at least
      const FolderRecovery recovery = recoverOutputFolder(dir.prefix(), {dir.prefix() + "sub/"});
      EXPECT_EQ(recovery.rolledBack, journal) << at;
      EXPECT_GT(recovery.temporariesRemoved + (journal ? 1 : 0), 0u) << at;
      EXPECT_EQ(snapshot(dir.path), earlier) << "rename " << at;
    }
  }
}

// SIGKILL from outside at random moments of a slow commit of many files: after
// the recovery the folder is always the whole earlier set or the whole new one.
TEST(CommitJournal, RandomKillsLeaveOneWholeSet) {
  std::mt19937 random(23);
  int earlierSeen = 0, newSeen = 0, rolledBack = 0;
  for (int round = 0; round < 16; ++round) {
    TempDir dir;
    Files earlier = writeEarlierSet(dir.path);
    Files next = kNewSet;
    for (int i = 0; i < 40; ++i) next[std::string("n").append(std::to_string(i))] = "n\n";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      pauseMicroseconds = 300;
      RenameHook hook(0, true, Fault::Fail);
      commitNewSet(dir.path, 40);
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    rolledBack += recoverOutputFolder(dir.prefix(), {dir.prefix() + "sub/"}).rolledBack;
    const Files after = snapshot(dir.path);
    if (after == earlier) {
      ++earlierSeen;
    } else {
      EXPECT_EQ(after, next) << "round " << round;
      ++newSeen;
    }
  }
  EXPECT_GT(earlierSeen + newSeen + rolledBack, 0);
}

// Only names korvane gives its temporaries and set-aside files count, and only
// those of processes that no longer run are removed.
TEST(CommitJournal, RecoveryRemovesOnlyTemporariesOfDeadRuns) {
  long pid = 0;
  const struct {
    const char* name;
    bool ours;
    long pid;
  } names[] = {
      {".a.txt.korvane-123-4.tmp", true, 123},
      {".bundler_cluster0.rd.out.korvane-9-0.old", true, 9},
      {"..korvane-journal.korvane-77-12.tmp", true, 77},
      {"a.txt.korvane-123-4.tmp", false, 0},
      {".a.txt.korvane-123-.tmp", false, 0},
      {".a.txt.korvane--4.tmp", false, 0},
      {".a.txt.korvane-12x-4.tmp", false, 0},
      {".a.txt.korvane-123-4.tmpx", false, 0},
      {".korvane-123-4.tmp", false, 0},
  };
  for (const auto& n : names) {
    pid = 0;
    EXPECT_EQ(isKorvaneTemporary(n.name, pid), n.ours) << n.name;
    if (n.ours) {
      EXPECT_EQ(pid, n.pid) << n.name;
    }
  }

  TempDir dir;
  const pid_t alive = ::fork();
  ASSERT_GE(alive, 0);
  if (alive == 0) {
    ::pause();
    ::_exit(0);
  }
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string live = ".a.txt.korvane-" + std::to_string(alive) + "-1.tmp";
  dir.write(live, "x");
  dir.write(".b.txt.korvane-" + std::to_string(dead) + "-2.tmp", "x");
  dir.write(".c.txt.korvane-" + std::to_string(dead) + "-3.old", "x");
  dir.write("keep.txt", "x");
  const FolderRecovery recovery = recoverOutputFolder(dir.prefix());
  ::kill(alive, SIGKILL);
  ::waitpid(alive, nullptr, 0);
  EXPECT_FALSE(recovery.rolledBack);
  EXPECT_EQ(recovery.temporariesRemoved, 2u);
  EXPECT_EQ(snapshot(dir.path), (Files{{live, "x"}, {"keep.txt", "x"}}));
}

// A journal that does not read is not guessed at: the run stops, naming it.
TEST(CommitJournal, UnreadableJournalStopsTheRun) {
  TempDir dir;
  dir.write(kCommitJournalName, "korvane commit journal 1\npid 12\nRa.txt");
  try {
    recoverOutputFolder(dir.prefix());
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(dir.prefix() + kCommitJournalName + ": cannot read", 0),
              0u)
        << e.what();
  }
}

}  // namespace
}  // namespace korvane
