#pragma once

// The check that a run never writes over what it reads: before any work, every
// file the run may write, replace or remove is compared with its input files by
// device and inode, so that a hard link, another spelling of the path or a
// symbolic link to the input are all caught.

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

namespace korvane {

// What tells one state of an input file from another without reading it: a file
// replaced, rewritten or touched between two readings differs in one of these.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
};

// The identity of the open file `fd`, or of the file at `path` (followed); throws
// Error naming `path` when it cannot be had.
FileIdentity fileIdentity(int fd, const std::string& path);
FileIdentity fileIdentity(const std::string& path);

// Empty when both are the same state of the same file, else what differs ("its
// size changed", ...).
std::string identityChange(const FileIdentity& before, const FileIdentity& after);

// Throws Error naming both files when one of `outputs` (as a name in its folder:
// a symbolic link there is replaced, not followed) is the same file as one of
// `inputs` (followed to the file they name). Paths that do not exist are skipped.
void checkOutputsAreNotInputs(const std::vector<std::string>& inputs,
                              const std::vector<std::string>& outputs);

}  // namespace korvane
