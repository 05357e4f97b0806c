#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// An output file that appears under its final name only once it is complete.
// Data goes to a temporary file beside the final one, through a large buffer;
// commitOutput closes it and renames it over the final name. An output that is
// destroyed without a commit removes its temporary file, so a failed run leaves
// neither a truncated file nor a stray temporary behind, and the file of an
// earlier run under the same name stays as it was.
struct OutputFile {
  std::string path;      // final name
  std::string tempPath;  // where the data goes until the commit
  int fd = -1;
  std::string buffer;
  bool committed = false;
  int signalSlot = -1;  // where the signal cleanup finds tempPath, or -1
  // The temporary file while it is set aside (suspendOutput), so that reopening it
  // meets the very file written so far.
  dev_t device = 0;
  ino_t inode = 0;

  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();
};

// Creates the temporary file for `path`. Throws Error naming `path` and the
// reason when it cannot be created (missing directory, no permission).
OutputFile createOutput(const std::string& path);

// Writers hand their text to an output in pieces of about this size: few writes
// per file, and never a large file's whole text in memory (the matrix dump holds
// two pieces per thread, so they stay small next to the matrix itself).
constexpr std::size_t kOutputPieceBytes = std::size_t{1} << 18;

// Appends data; the buffer is written out whenever it passes a few megabytes, and
// a piece of kOutputPieceBytes or more meeting an empty buffer is written at once.
// Throws Error naming the file when a write fails.
void writeOutput(OutputFile& file, std::string_view data);

// Writes the rest, sets the permission bits to `mode` when it is not 0 (otherwise
// the file keeps the bits of a newly created file), closes and renames the file
// into place. Throws Error naming the file when any step fails.
void commitOutput(OutputFile& file, mode_t mode = 0);

// Sets an output aside: writes the rest and closes its temporary file, which stays
// uncommitted (removed when the output is destroyed, on a signal and by a failed
// run's HeldOutputs, exactly as an open one), for resumeOutput to append to later.
// A writer of many files in several goes keeps only one open at a time this way.
// Throws Error naming the file when a write fails.
void suspendOutput(OutputFile& file);

// Reopens an output set aside by suspendOutput for appending; nothing for one that is
// open. Throws Error naming the file when its temporary cannot be opened or is no
// longer the file written so far.
void resumeOutput(OutputFile& file);

// Whether the output is set aside.
inline bool isSuspended(const OutputFile& file) {
  return file.fd < 0 && !file.tempPath.empty() && !file.committed;
}

// Checks, before any work, that each of `paths` can be written: a probe
// temporary is created beside it and removed. Throws the Error that its output
// would meet ("cannot create: Permission denied"; "cannot replace: Is a
// directory" when a folder holds the name).
void probeOutputs(const std::vector<std::string>& paths);

// Makes the outputs of a run appear together. While one lives, commitOutput
// finishes each file (data written, mode set, closed) but keeps it under its
// temporary name; commit() renames them all in one short step with SIGINT,
// SIGTERM and SIGHUP held, after checking that no final name is a folder. An
// object destroyed without a commit (a failed run) removes every held
// temporary, and a signal removes them too, so the earlier run's files stay as
// they were. The temporaries must all lie in `folder` (an output prefix: empty
// for the current folder, else ending in "/"). One at a time; any thread may
// commit outputs meanwhile.
struct HeldOutputs {
  explicit HeldOutputs(const std::string& folder);
  ~HeldOutputs();
  HeldOutputs(const HeldOutputs&) = delete;
  HeldOutputs& operator=(const HeldOutputs&) = delete;

  // Puts every held output in place and removes the files `remove` names, all
  // or nothing, through the folder's commit journal (util/commit_journal.h); a
  // name ending in "/" is a folder, removed only when empty by then. Returns how
  // many of those were removed. Throws Error naming a file that
  // cannot be put in place; the earlier files are then back and every held
  // temporary is gone.
  std::size_t commit(const std::vector<std::string>& remove = {});

 private:
  std::string folder_;
};

// Writes `data` as the whole content of `path` in one go.
void writeWholeOutput(const std::string& path, std::string_view data, mode_t mode = 0);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files of every output
// not yet committed, then end the process by the same signal. A signal that is
// ignored when this is called (nohup) stays ignored. Call once, early in main.
void removeTemporariesOnSignal();

// Test hook: replaces the system write call of every output file (nullptr
// restores it), so that tests can make a write fail midway.
using WriteFunction = ssize_t (*)(int fd, const void* data, std::size_t size);
void setOutputWriteFunctionForTesting(WriteFunction write);

}  // namespace korvane
