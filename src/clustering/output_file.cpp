/*
 * Writes a file under a temporary name and renames it to its final path on commit, so a reader of
 * that path does not see half-written content. Data gathers in a buffer that is written out in
 * large blocks. An output goes through createOutput, writeOutput and commitOutput in that order;
 * one destroyed before a successful commit removes its temporary file and leaves the target as it
 * was.
 */
#include "clustering/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "clustering/error.h"

namespace korvane {
namespace {

constexpr std::size_t kFlushSize = std::size_t{4} << 20;

std::atomic<WriteFunction> writeFunction{nullptr};
std::atomic<unsigned> tempCounter{0};

[[noreturn]] void fail(const OutputFile& file, const char* what, int err) {
  throw Error(file.path + ": cannot " + what + ": " + std::strerror(err));
}

void writeAll(OutputFile& file, const char* data, std::size_t size) {
  WriteFunction write = writeFunction.load();
  if (write == nullptr) write = ::write;
  while (size > 0) {
    const ssize_t n = write(file.fd, data, size);
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same bytes are tried again.
      if (errno == EINTR) continue;
      fail(file, "write", errno);
    }
    // Zero bytes written would repeat this loop without end, so it is reported as a full disk.
    if (n == 0) fail(file, "write", ENOSPC);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void flushBuffer(OutputFile& file) {
  writeAll(file, file.buffer.data(), file.buffer.size());
  file.buffer.clear();
}

void discard(OutputFile& file) {
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  if (!file.committed && !file.tempPath.empty()) ::unlink(file.tempPath.c_str());
  file.tempPath.clear();
}

}  // namespace

// Emptying tempPath and fd in the source keeps its destructor from closing the descriptor or
// unlinking the file that now belongs here.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : path(std::move(other.path)),
      tempPath(std::exchange(other.tempPath, {})),
      fd(std::exchange(other.fd, -1)),
      buffer(std::move(other.buffer)),
      committed(other.committed) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard(*this);
    path = std::move(other.path);
    tempPath = std::exchange(other.tempPath, {});
    fd = std::exchange(other.fd, -1);
    buffer = std::move(other.buffer);
    committed = other.committed;
  }
  return *this;
}

OutputFile::~OutputFile() { discard(*this); }

OutputFile createOutput(const std::string& path) {
  OutputFile file;
  file.path = path;
  const std::size_t slash = path.rfind('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // A hidden name in the same directory, so that the final rename never crosses a file system.
  file.tempPath = path.substr(0, nameStart) + "." + path.substr(nameStart) + ".korvane-" +
                  std::to_string(::getpid()) + "-" + std::to_string(tempCounter++) + ".tmp";
  file.fd = ::open(file.tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (file.fd < 0) {
    const int err = errno;
    // The name may belong to a file that already existed (O_EXCL), so the destructor must not
    // unlink it.
    file.tempPath.clear();
    fail(file, "create", err);
  }
  // writeOutput appends before it flushes; 5 MiB lets a last piece of up to 1 MiB in without
  // reallocation.
  file.buffer.reserve(kFlushSize + (kFlushSize >> 2));
  return file;
}

void writeOutput(OutputFile& file, std::string_view data) {
  file.buffer.append(data);
  if (file.buffer.size() >= kFlushSize) flushBuffer(file);
}

void commitOutput(OutputFile& file, mode_t mode) {
  flushBuffer(file);
  if (mode != 0 && ::fchmod(file.fd, mode) != 0) fail(file, "set the permissions of", errno);
  // Gives up the descriptor first, so that discard does not close it again if close reports an
  // error.
  const int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) fail(file, "write", errno);
  if (::rename(file.tempPath.c_str(), file.path.c_str()) != 0) fail(file, "replace", errno);
  file.committed = true;
  file.tempPath.clear();
}

void writeWholeOutput(const std::string& path, std::string_view data, mode_t mode) {
  OutputFile file = createOutput(path);
  writeOutput(file, data);
  commitOutput(file, mode);
}

void setOutputWriteFunctionForTesting(WriteFunction write) { writeFunction.store(write); }

}  // namespace korvane
