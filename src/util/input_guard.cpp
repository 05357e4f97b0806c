/*
 * Reduces files to what the stat calls report and compares those records instead of paths or
 * contents. A caller can take a file's identity twice and have identityChange put the first
 * difference into words. The check of outputs against inputs works on its own: it indexes the
 * inputs by device and inode, then looks up each output and throws at the first match.
 */
#include "util/input_guard.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/error.h"

namespace korvane {

namespace {

FileIdentity identityOf(const struct stat& info) {
  FileIdentity id;
  id.device = info.st_dev;
  id.inode = info.st_ino;
  id.size = info.st_size;
  id.modified = info.st_mtim;
  return id;
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

FileIdentity fileIdentity(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    throw Error(printable(path) + ": cannot read its state: " + std::strerror(errno));
  return identityOf(info);
}

FileIdentity fileIdentity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    throw Error(printable(path) + ": cannot read its state: " + std::strerror(errno));
  return identityOf(info);
}

// Device and inode come first because a replacement usually has another size and time too, and
// would otherwise be reported as a mere change of size.
std::string identityChange(const FileIdentity& before, const FileIdentity& after) {
  if (before.device != after.device || before.inode != after.inode)
    return "another file took its name";
  if (before.size != after.size) return "its size changed";
  if (!sameTime(before.modified, after.modified)) return "its modification time changed";
  return "";
}

void checkOutputsAreNotInputs(const std::vector<std::string>& inputs,
                              const std::vector<std::string>& outputs) {
  // (device, inode) of every input, sorted for the look-ups of many outputs.
  std::vector<std::pair<std::pair<dev_t, ino_t>, std::size_t>> known;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    struct stat info {};
    // The index is stored with the key because sorting and skipped inputs break the match between
    // positions in `known` and in `inputs`.
    if (::stat(inputs[i].c_str(), &info) == 0) known.push_back({{info.st_dev, info.st_ino}, i});
  }
  std::sort(known.begin(), known.end());
  for (const std::string& output : outputs) {
    struct stat info {};
    // With stat instead of lstat, an output name that is a symbolic link to an input would count
    // as a clash.
    if (::lstat(output.c_str(), &info) != 0) continue;
    const std::pair<dev_t, ino_t> id{info.st_dev, info.st_ino};
    // Index 0 sorts before or equal to any stored index, so the search lands on the first entry of
    // this file. If inputs 2 and 5 are the same file, input 2 is named.
    const auto at =
        std::lower_bound(known.begin(), known.end(), std::make_pair(id, std::size_t{0}));
    if (at == known.end() || at->first != id) continue;
    throw Error(printable(inputs[at->second]) + ": this input file is also an output of the run (" +
                printable(output) +
                "), which would replace or remove it; write the outputs elsewhere (-o)");
  }
}

}  // namespace korvane
