#pragma once

// The all-or-nothing commit of a run's outputs, kept as a rollback journal in the
// output folder, and the recovery of a commit that a killed run left unfinished.
//
// A commit first writes the journal (every final name, where its earlier file
// goes aside, and the new file's temporary), then moves every earlier file that
// is replaced or removed aside, then renames every new file into place. Removing
// the journal completes the commit; only then are the earlier files deleted. A
// failure before that moves everything back; a process killed before that leaves
// the journal, and the next run moves everything back from it. Files are not
// forced to disk: a crash of the machine itself is not covered.

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

namespace korvane {

// One final name of a commit: `newPath` (a finished temporary beside it) takes
// its place, or, when `newPath` is empty, the file is removed; a name ending in
// "/" is a folder, removed after the commit when the removals have emptied it.
struct CommitEntry {
  std::string finalPath;
  std::string newPath;
};

// The journal's name in an output folder.
inline constexpr const char* kCommitJournalName = ".korvane-journal";

// Commits `entries`, all of whose paths lie in `folder` (an output prefix: empty
// for the current folder, else ending in "/") or below it. Returns how many of
// the files to remove existed and how many of the folders went. Throws Error
// naming the failed file and the cause; the folder then holds the earlier files again (or, if even
// moving them back failed, the journal, and the error says that the next run finishes it). New
// files that are not put in place are removed. Signals are the caller's concern.
std::size_t commitWithJournal(const std::string& folder, const std::vector<CommitEntry>& entries);

// The names of the entries in `folder` (an output prefix as above), any kind, read
// in one pass; `listed` false (and the set empty) when it cannot be listed. Finding
// many names here is far cheaper than looking each one up.
std::unordered_set<std::string> folderEntryNames(const std::string& folder, bool& listed);

// What recoverOutputFolder found and did.
struct FolderRecovery {
  bool rolledBack = false;  // a killed run's commit was undone
  long journalPid = 0;      // the process that wrote that journal
  std::size_t temporariesRemoved = 0;
};

// Undoes the commit of a killed run from its journal in `folder`, then removes
// the temporaries and set-aside files that runs which no longer live left in
// `folder` and in each of `moreFolders` (recognised by their names; those of a
// run still alive stay). Throws Error naming the journal when it cannot be read
// or a file cannot be moved back (the journal then stays for the next try).
FolderRecovery recoverOutputFolder(const std::string& folder,
                                   const std::vector<std::string>& moreFolders = {});

// Removes the temporaries and set-aside files that runs which no longer live
// left in each of `folders` (prefixes, as above). Returns how many went.
std::size_t removeTemporariesOfDeadRuns(const std::vector<std::string>& folders);

// True for the name (no folder) of a temporary or set-aside file of a korvane
// run: ".<name>.korvane-<pid>-<n>.tmp" or ".<name>.korvane-<pid>-<n>.old".
// Sets `pid` to the run's process id.
bool isKorvaneTemporary(const std::string& name, long& pid);

// Test hook: replaces the system rename call of the commit and the recovery
// (nullptr restores it), so that tests can fail or kill a commit at any rename.
using RenameFunction = int (*)(const char* from, const char* to);
void setRenameFunctionForTesting(RenameFunction rename);

}  // namespace korvane
