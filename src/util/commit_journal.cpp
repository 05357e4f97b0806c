/*
 * Puts a finished set of output files in place as one step, and undoes a set that was cut short.
 * commitWithJournal turns its entries into records, writes them as a journal and then renames;
 * rollBack works from the same records, taken from memory after a failed rename or decoded by
 * recoverOutputFolder in a later process. The journal must be in place before the first file moves
 * and gone before an earlier file is deleted. Set-aside files and journal temporaries carry the
 * process id in their names, by which the sweep tells a dead run's files from a live one's.
 */
#include "util/commit_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "util/error.h"

namespace korvane {
namespace {

std::atomic<RenameFunction> renameFunction{nullptr};
// Shared by the set-aside names and the journal's temporary, so that no two names made by this
// process get the same number.
std::atomic<unsigned> backupCounter{0};

constexpr std::string_view kJournalHeader = "korvane commit journal 1\n";
constexpr std::string_view kJournalEnd = "end\n";

// Leaves errno as the rename set it; callers read it right after a failure.
int renameFile(const std::string& from, const std::string& to) {
  RenameFunction rename = renameFunction.load();
  if (rename == nullptr) rename = ::rename;
  return rename(from.c_str(), to.c_str());
}

// lstat looks at the name itself, so a link whose target is gone still counts as present.
bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A journal record; the paths are relative to the output folder, so that the
// journal still reads when the next run names the folder another way.
struct Record {
  char kind = 'R';  // 'R' replaces an earlier file, 'N' puts a new name, 'D' removes
  std::string finalName;
  std::string backupName;
  std::string newName;  // empty for 'D'
};

// The dot goes before the last path component, which keeps the set-aside file in the same folder
// as its original. With process 42 and counter 3, "sub/a.txt" becomes
// "sub/.a.txt.korvane-42-3.old".
std::string backupNameOf(const std::string& finalName) {
  const std::size_t slash = finalName.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  return finalName.substr(0, start) + "." + finalName.substr(start) + ".korvane-" +
         std::to_string(::getpid()) + "-" + std::to_string(backupCounter++) + ".old";
}

// Each name ends in a zero byte, the one byte a path cannot hold, so names with line breaks or
// spaces survive. An empty newName is just that byte.
std::string encode(const std::vector<Record>& records) {
  std::string text(kJournalHeader);
  text += "pid " + std::to_string(::getpid()) + "\n";
  for (const Record& r : records) {
    text += r.kind;
    for (const std::string* s : {&r.finalName, &r.backupName, &r.newName}) {
      text += *s;
      text += '\0';
    }
  }
  text += kJournalEnd;
  return text;
}

// Reads back what encode wrote. On false, `records` and `pid` may be partly filled and must not be
// used.
bool decode(std::string_view text, std::vector<Record>& records, long& pid) {
  if (text.substr(0, kJournalHeader.size()) != kJournalHeader) return false;
  text.remove_prefix(kJournalHeader.size());
  if (text.substr(0, 4) != "pid ") return false;
  text.remove_prefix(4);
  const std::size_t eol = text.find('\n');
  if (eol == std::string_view::npos || eol == 0) return false;
  pid = 0;
  for (char c : text.substr(0, eol)) {
    // The bound is checked before the multiplication, so the largest result is 10,000,000,009,
    // which fits a 64-bit long.
    if (c < '0' || c > '9' || pid > 1'000'000'000) return false;
    pid = pid * 10 + (c - '0');
  }
  text.remove_prefix(eol + 1);
  // The whole remainder must equal the end mark. A journal cut short runs out of text, and bytes
  // after the mark fail too, since 'e' is no record kind.
  while (text != kJournalEnd) {
    if (text.empty()) return false;
    Record r;
    r.kind = text[0];
    if (r.kind != 'R' && r.kind != 'N' && r.kind != 'D') return false;
    text.remove_prefix(1);
    for (std::string* s : {&r.finalName, &r.backupName, &r.newName}) {
      const std::size_t end = text.find('\0');
      if (end == std::string_view::npos) return false;
      *s = std::string(text.substr(0, end));
      text.remove_prefix(end + 1);
    }
    if (r.finalName.empty() || r.backupName.empty() || (r.kind == 'D') != r.newName.empty())
      return false;
    // Every name stays inside the folder, whatever the journal holds.
    for (const std::string* s : {&r.finalName, &r.backupName, &r.newName})
      if (s->starts_with('/') || s->starts_with("../") || s->find("/../") != std::string::npos)
        return false;
    records.push_back(std::move(r));
  }
  return true;
}

void writeJournalFile(const std::string& path, const std::string& text) {
  // O_EXCL refuses a name that already exists, so no other file is overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    throw Error(printable(path) + ": cannot create: " + std::strerror(err));
  }
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so a full disk is reported in its place. The cause
      // is saved before close and unlink can change it.
      const int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(path.c_str());
      throw Error(printable(path) + ": cannot write: " + std::strerror(err));
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    throw Error(printable(path) + ": cannot write: " + std::strerror(err));
  }
}

// Moves the earlier files back in reverse order and drops the new ones. Each
// step looks at what is on disk, so it holds wherever a commit stopped, and
// again after a rollback that itself stopped. Returns the first failure as
// "<file>: <cause>", or an empty text.
std::string rollBack(const std::string& folder, const std::vector<Record>& records) {
  std::string failure;
  // A failure does not stop the loop: the other files are still moved back, and the first cause is
  // kept.
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    const std::string finalPath = folder + r->finalName, backupPath = folder + r->backupName;
    if (r->kind != 'D' && ::unlink((folder + r->newName).c_str()) != 0 && errno != ENOENT &&
        failure.empty())
      failure = printable(folder + r->newName) + ": " + std::strerror(errno);
    // A set-aside file on disk means the earlier file had been moved, and the rename puts it back
    // over any new one. Without it, an 'R' or 'D' file never moved or is already back, so its
    // final name is left alone.
    if (exists(backupPath)) {
      if (renameFile(backupPath, finalPath) != 0 && failure.empty())
        failure = printable(finalPath) + ": " + std::strerror(errno);
    } else if (r->kind == 'N') {
      // The name was free before; whatever holds it now is the new file.
      if (::unlink(finalPath.c_str()) != 0 && errno != ENOENT && failure.empty())
        failure = printable(finalPath) + ": " + std::strerror(errno);
    }
  }
  return failure;
}

bool processAlive(long pid) {
  // Zero and negative ids would make kill address process groups. This process's own id counts as
  // dead, as an earlier run may have had the same one; the sweep therefore also takes this run's
  // own temporaries and must come before they are made.
  if (pid <= 0 || pid == static_cast<long>(::getpid())) return false;
  // Signal 0 only asks whether the process exists; EPERM means that it does, but belongs to
  // another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::size_t removeDeadTemporaries(const std::string& folder) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return 0;
  // The names are gathered first, so that no entry is deleted while the folder is being read.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  std::size_t removed = 0;
  for (const std::string& name : names) {
    long pid = 0;
    if (!isKorvaneTemporary(name, pid) || processAlive(pid)) continue;
    const std::string path = folder + name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    removed += ::unlink(path.c_str()) == 0;
  }
  return removed;
}

}  // namespace

std::unordered_set<std::string> folderEntryNames(const std::string& folder, bool& listed) {
  std::unordered_set<std::string> names;
  listed = false;
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return names;
  // readdir returns null both at the end and on an error; only errno tells them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) names.insert(entry->d_name);
  listed = errno == 0;
  ::closedir(dir);
  // A partial list would make an existing file look like a free name, so it is dropped.
  if (!listed) names.clear();
  return names;
}

std::size_t commitWithJournal(const std::string& folder, const std::vector<CommitEntry>& entries) {
  // A commit that fails before the first file moves leaves no new file behind.
  const auto dropNewFiles = [&] {
    for (const CommitEntry& e : entries)
      if (!e.newPath.empty()) ::unlink(e.newPath.c_str());
  };
  std::vector<Record> records;
  std::vector<std::string> folders;  // to remove once the commit is done, when empty by then
  std::size_t removed = 0;
  // Only a set this large is worth listing the folder for.
  bool listed = false;
  const std::unordered_set<std::string> present =
      entries.size() >= 64 ? folderEntryNames(folder, listed) : std::unordered_set<std::string>{};
  // The listing holds only direct entries, so a name in a subfolder is looked up on disk. The path
  // must already be known to start with `folder`.
  const auto existing = [&](const std::string& path) {
    const std::string_view name = std::string_view(path).substr(folder.size());
    if (!listed || name.empty() || name.find('/') != std::string_view::npos) return exists(path);
    return present.count(std::string(name)) > 0;
  };
  for (const CommitEntry& e : entries) {
    if (e.finalPath.compare(0, folder.size(), folder) != 0 ||
        (!e.newPath.empty() && e.newPath.compare(0, folder.size(), folder) != 0)) {
      dropNewFiles();
      throw InternalError("commitWithJournal: " + e.finalPath + " lies outside " + folder);
    }
    // Folders get no record in the journal; they wait until the commit is complete.
    if (e.newPath.empty() && e.finalPath.ends_with('/')) {
      folders.push_back(e.finalPath);
      continue;
    }
    Record r;
    const bool earlier = existing(e.finalPath);
    // Removing a file that is not there needs no record and is not counted.
    if (e.newPath.empty() && !earlier) continue;
    r.kind = e.newPath.empty() ? 'D' : earlier ? 'R' : 'N';
    removed += r.kind == 'D';
    r.finalName = e.finalPath.substr(folder.size());
    r.backupName = backupNameOf(r.finalName);
    if (!e.newPath.empty()) r.newName = e.newPath.substr(folder.size());
    records.push_back(std::move(r));
  }
  const std::string journal = folder + kCommitJournalName;
  // Overwriting that journal would lose the only record of where its earlier files went.
  if (exists(journal)) {
    dropNewFiles();
    throw Error(printable(journal) + ": cannot commit: the journal of another commit is in place");
  }
  // Written under a temporary name and then renamed, so that a reader never finds half a journal.
  // If the run dies in between, the name is one the sweep recognises.
  const std::string journalTemp = folder + "." + kCommitJournalName + ".korvane-" +
                                  std::to_string(::getpid()) + "-" +
                                  std::to_string(backupCounter++) + ".tmp";
  try {
    writeJournalFile(journalTemp, encode(records));
  } catch (const Error&) {
    dropNewFiles();
    throw;
  }
  if (renameFile(journalTemp, journal) != 0) {
    const int err = errno;
    ::unlink(journalTemp.c_str());
    dropNewFiles();
    throw Error(printable(journal) + ": cannot create: " + std::strerror(err));
  }

  std::string failed;
  int cause = 0;
  // Every earlier file is moved aside before the first new one takes its name; 'N' records have
  // none to move.
  for (const Record& r : records) {
    if (r.kind == 'N') continue;
    if (renameFile(folder + r.finalName, folder + r.backupName) != 0) {
      cause = errno;
      failed = folder + r.finalName;
      break;
    }
  }
  if (failed.empty()) {
    for (const Record& r : records) {
      if (r.kind == 'D') continue;
      if (renameFile(folder + r.newName, folder + r.finalName) != 0) {
        cause = errno;
        failed = folder + r.finalName;
        break;
      }
    }
  }
  if (!failed.empty()) {
    const std::string message = printable(failed) + ": cannot replace: " + std::strerror(cause);
    const std::string undo = rollBack(folder, records);
    // The journal stays here on purpose, as the next run needs it to finish the rollback.
    if (!undo.empty()) {
      throw Error(message + "; the earlier files could not all be moved back (" + undo +
                  "); the next run in this folder moves them back from " + printable(journal));
    }
    ::unlink(journal.c_str());
    throw Error(message);
  }
  // The journal gone, the new set is the folder's; the earlier files go after it.
  ::unlink(journal.c_str());
  // A set-aside file that cannot be deleted does not fail the commit; its name lets a later sweep
  // remove it.
  for (const Record& r : records)
    if (r.kind != 'N') ::unlink((folder + r.backupName).c_str());
  // rmdir refuses a folder that still holds something, which then stays uncounted. The entries'
  // order is kept, so a nested folder must be listed before its parent.
  for (const std::string& path : folders) removed += ::rmdir(path.c_str()) == 0;
  return removed;
}

FolderRecovery recoverOutputFolder(const std::string& folder,
                                   const std::vector<std::string>& moreFolders) {
  FolderRecovery recovery;
  const std::string journal = folder + kCommitJournalName;
  const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::string text;
    char buffer[65536];
    // Outlives the loop, so that a read error (negative) can be told from the end of the file (0).
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    ::close(fd);
    std::vector<Record> records;
    long pid = 0;
    if (n < 0 || !decode(text, records, pid))
      throw Error(printable(journal) +
                  ": cannot read this commit journal of an earlier run; move it away after "
                  "checking the folder");
    // A run that is committing right now needs a moment, not a rollback.
    for (int wait = 0; wait < 100 && processAlive(pid) && exists(journal); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The wait lasts at most about 100 times 20 ms, or two seconds. A journal gone by now means
    // that its run finished or undid its own commit.
    if (exists(journal)) {
      const std::string undo = rollBack(folder, records);
      if (!undo.empty())
        throw Error(printable(journal) + ": cannot move back the earlier files of a killed run (" +
                    undo + ")");
      ::unlink(journal.c_str());
      recovery.rolledBack = true;
      recovery.journalPid = pid;
    }
  }
  std::vector<std::string> folders{folder};
  folders.insert(folders.end(), moreFolders.begin(), moreFolders.end());
  // Must follow the rollback: the sweep deletes ".old" files, which until then may be the only
  // copies of the earlier outputs. A failed rollback throws before reaching it.
  recovery.temporariesRemoved = removeTemporariesOfDeadRuns(folders);
  return recovery;
}

std::size_t removeTemporariesOfDeadRuns(const std::vector<std::string>& folders) {
  std::size_t removed = 0;
  for (const std::string& folder : folders) removed += removeDeadTemporaries(folder);
  return removed;
}

// For ".a.txt.korvane-42-3.old" the suffix goes first, the marker is found at 6, and "42-3"
// remains, giving 42. `pid` has a meaning only when the result is true.
bool isKorvaneTemporary(const std::string& name, long& pid) {
  if (name.size() < 2 || name[0] != '.') return false;
  std::string_view rest(name);
  if (!rest.ends_with(".tmp") && !rest.ends_with(".old")) return false;
  rest.remove_suffix(4);
  // The last marker counts, since the journal's own temporary,
  // "..korvane-journal.korvane-42-7.tmp", holds the text twice.
  const std::size_t marker = rest.rfind(".korvane-");
  if (marker == std::string_view::npos || marker == 0) return false;
  rest.remove_prefix(marker + 9);
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return false;
  pid = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Only the first dash is skipped; a second one fails the digit test.
    if (i == dash) continue;
    if (rest[i] < '0' || rest[i] > '9') return false;
    if (i < dash) {
      if (pid > 1'000'000'000) return false;
      pid = pid * 10 + (rest[i] - '0');
    }
  }
  return true;
}

void setRenameFunctionForTesting(RenameFunction rename) { renameFunction.store(rename); }

}  // namespace korvane
