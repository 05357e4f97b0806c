#include "util/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/commit_journal.h"
#include "util/error.h"

namespace korvane {
namespace {

constexpr std::size_t kFlushSize = std::size_t{4} << 20;

std::atomic<WriteFunction> writeFunction{nullptr};
std::atomic<unsigned> tempCounter{0};

// The temporaries a signal handler may have to remove, kept where it can read
// them without allocating or locking. A slot is free, being filled, or live; the
// handler copies a live path and uses the copy only if the slot's generation did
// not move meanwhile (a seqlock), so a slot reused under it is skipped, never torn.
constexpr unsigned kSlotFree = 0, kSlotFilling = 1, kSlotLive = 2;
constexpr std::size_t kSignalSlots = 256;  // far more than are open at once, even with many threads
constexpr std::size_t kSlotPathSize = 4096;

struct SignalSlot {
  std::atomic<unsigned> state{kSlotFree};
  std::atomic<unsigned> generation{0};
  char path[kSlotPathSize];
};

SignalSlot signalSlots[kSignalSlots];

// A slot holding `path`, or -1 when the path is too long or every slot is taken;
// such a temporary is then only removed by the destructor, not on a signal.
int registerTemporary(const std::string& path) {
  if (path.size() >= kSlotPathSize) return -1;
  for (std::size_t i = 0; i < kSignalSlots; ++i) {
    SignalSlot& slot = signalSlots[i];
    unsigned expected = kSlotFree;
    if (!slot.state.compare_exchange_strong(expected, kSlotFilling, std::memory_order_acquire))
      continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.generation.fetch_add(1, std::memory_order_release);
    slot.state.store(kSlotLive, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void unregisterTemporary(OutputFile& file) {
  if (file.signalSlot < 0) return;
  SignalSlot& slot = signalSlots[file.signalSlot];
  slot.generation.fetch_add(1, std::memory_order_release);
  slot.state.store(kSlotFree, std::memory_order_release);
  file.signalSlot = -1;
}

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Finished temporaries held for the run's commit are too many for the slots (four
// per cluster), so the handler finds them by name instead: every hidden file of
// the output folder whose name holds this process's marker.
std::atomic<int> heldFolderFd{-1};
constexpr std::size_t kMarkerSize = 64;
char heldMarker[kMarkerSize];  // ".korvane-<pid>-", set before heldFolderFd

// While the held set is renamed, a signal that reaches another thread waits for
// the end of the renames instead of cutting them short.
std::atomic<bool> committing{false};
std::atomic<int> deferredSignal{0};

void removeTemporariesAndDie(int sig);

void installHandler(int sig) {
  struct sigaction action {};
  action.sa_handler = removeTemporariesAndDie;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int s : kCleanupSignals) sigaddset(&action.sa_mask, s);
  ::sigaction(sig, &action, nullptr);
}

bool holdsMarker(const char* name) {
  if (name[0] != '.') return false;
  std::size_t n = 0;
  while (name[n] != '\0') ++n;
  if (n < 4 || std::strcmp(name + n - 4, ".tmp") != 0) return false;
  const std::size_t m = std::strlen(heldMarker);
  for (std::size_t i = 0; i + m <= n; ++i) {
    if (std::memcmp(name + i, heldMarker, m) == 0) return true;
  }
  return false;
}

// Async-signal-safe: a raw directory read into a stack buffer and unlinkat.
void removeHeldTemporaries() {
  const int fd = heldFolderFd.load(std::memory_order_acquire);
  if (fd < 0) return;
  // Removing entries while reading may skip some; a pass that removes none ends it.
  for (int pass = 0; pass < 8; ++pass) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return;
    bool removed = false;
    alignas(8) char buffer[8192];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        if (holdsMarker(entry->d_name) && ::unlinkat(fd, entry->d_name, 0) == 0) removed = true;
        at += entry->d_reclen;
      }
    }
    if (!removed) return;
  }
}

// Async-signal-safe: only atomics, a copy on the stack and unlink.
void removeTemporariesAndDie(int sig) {
  const int savedErrno = errno;
  if (committing.load(std::memory_order_acquire)) {
    deferredSignal.store(sig, std::memory_order_release);
    installHandler(sig);
    errno = savedErrno;
    return;
  }
  char path[kSlotPathSize];
  for (SignalSlot& slot : signalSlots) {
    if (slot.state.load(std::memory_order_acquire) != kSlotLive) continue;
    const unsigned generation = slot.generation.load(std::memory_order_acquire);
    std::size_t n = 0;
    while (n + 1 < kSlotPathSize && slot.path[n] != '\0') {
      path[n] = slot.path[n];
      ++n;
    }
    path[n] = '\0';
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.state.load(std::memory_order_relaxed) != kSlotLive ||
        slot.generation.load(std::memory_order_relaxed) != generation)
      continue;
    ::unlink(path);
  }
  removeHeldTemporaries();
  errno = savedErrno;
  // SA_RESETHAND has restored the default action, and the signal stays blocked
  // until this handler returns: then it ends the process as if never caught.
  ::raise(sig);
}

[[noreturn]] void fail(const OutputFile& file, const char* what, int err) {
  throw Error(file.path + ": cannot " + what + ": " + std::strerror(err));
}

void writeAll(OutputFile& file, const char* data, std::size_t size) {
  WriteFunction write = writeFunction.load();
  if (write == nullptr) write = ::write;
  while (size > 0) {
    const ssize_t n = write(file.fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(file, "write", errno);
    }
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
  unregisterTemporary(file);
  file.tempPath.clear();
}

// The run's held outputs: (temporary, final name), in commit order.
std::mutex heldMutex;
bool holding = false;
std::vector<std::pair<std::string, std::string>> held;

}  // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path(std::move(other.path)),
      tempPath(std::exchange(other.tempPath, {})),
      fd(std::exchange(other.fd, -1)),
      buffer(std::move(other.buffer)),
      committed(other.committed),
      signalSlot(std::exchange(other.signalSlot, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard(*this);
    path = std::move(other.path);
    tempPath = std::exchange(other.tempPath, {});
    fd = std::exchange(other.fd, -1);
    buffer = std::move(other.buffer);
    committed = other.committed;
    signalSlot = std::exchange(other.signalSlot, -1);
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
  // Registered before it exists, so that no moment leaves it unknown to the handler.
  file.signalSlot = registerTemporary(file.tempPath);
  file.fd = ::open(file.tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (file.fd < 0) {
    const int err = errno;
    unregisterTemporary(file);
    file.tempPath.clear();
    fail(file, "create", err);
  }
  // No buffer is reserved here: most outputs are a few lines, and a block of
  // megabytes per file is mapped and unmapped for each of tens of thousands of files.
  return file;
}

void writeOutput(OutputFile& file, std::string_view data) {
  // A piece of a writer's size goes straight to the file, without a copy.
  if (file.buffer.empty() && data.size() >= kOutputPieceBytes) {
    writeAll(file, data.data(), data.size());
    return;
  }
  file.buffer.append(data);
  if (file.buffer.size() >= kFlushSize) flushBuffer(file);
}

void commitOutput(OutputFile& file, mode_t mode) {
  flushBuffer(file);
  if (mode != 0 && ::fchmod(file.fd, mode) != 0) fail(file, "set the permissions of", errno);
  const int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) fail(file, "write", errno);
  {
    std::lock_guard<std::mutex> lock(heldMutex);
    if (holding) {
      held.emplace_back(file.tempPath, file.path);
      file.committed = true;
      unregisterTemporary(file);
      file.tempPath.clear();
      return;
    }
  }
  if (::rename(file.tempPath.c_str(), file.path.c_str()) != 0) fail(file, "replace", errno);
  file.committed = true;
  unregisterTemporary(file);
  file.tempPath.clear();
}

void writeWholeOutput(const std::string& path, std::string_view data, mode_t mode) {
  OutputFile file = createOutput(path);
  writeOutput(file, data);
  commitOutput(file, mode);
}

void removeTemporariesOnSignal() {
  for (int sig : kCleanupSignals) {
    struct sigaction previous {};
    if (::sigaction(sig, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    installHandler(sig);
  }
}

void probeOutputs(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      throw Error(path + ": cannot replace: " + std::strerror(EISDIR));
    }
    // Created and, as it goes out of scope uncommitted, removed again.
    OutputFile probe = createOutput(path);
  }
}

HeldOutputs::HeldOutputs(const std::string& folder) : folder_(folder) {
  std::lock_guard<std::mutex> lock(heldMutex);
  if (holding) throw std::logic_error("HeldOutputs: a run's outputs are held already");
  holding = true;
  held.clear();
  const std::string marker = ".korvane-" + std::to_string(::getpid()) + "-";
  std::memcpy(heldMarker, marker.c_str(), std::min(marker.size() + 1, kMarkerSize));
  heldMarker[kMarkerSize - 1] = '\0';
  // Without a folder to read, a signal leaves the finished temporaries behind.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  heldFolderFd.store(fd, std::memory_order_release);
}

HeldOutputs::~HeldOutputs() {
  std::lock_guard<std::mutex> lock(heldMutex);
  for (const auto& [temporary, final] : held) ::unlink(temporary.c_str());
  held.clear();
  holding = false;
  const int fd = heldFolderFd.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) ::close(fd);
}

std::size_t HeldOutputs::commit(const std::vector<std::string>& remove) {
  std::lock_guard<std::mutex> lock(heldMutex);
  // A final name taken by a folder is the one rename failure that can be seen
  // coming; found before the first rename, it leaves the earlier set whole.
  bool listed = false;
  const std::unordered_set<std::string> present =
      held.size() >= 64 ? folderEntryNames(folder_, listed) : std::unordered_set<std::string>{};
  for (const auto& [temporary, final] : held) {
    // Absent from the listing: nothing, a folder least of all, is in the way.
    const bool inFolder = final.compare(0, folder_.size(), folder_) == 0;
    const std::string_view name = std::string_view(final).substr(inFolder ? folder_.size() : 0);
    if (listed && inFolder && name.find('/') == std::string_view::npos &&
        !present.count(std::string(name)))
      continue;
    struct stat info {};
    if (::lstat(final.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      throw Error(final + ": cannot replace: " + std::strerror(EISDIR));
    }
  }
  sigset_t block, previous;
  sigemptyset(&block);
  for (int sig : kCleanupSignals) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  committing.store(true, std::memory_order_release);
  std::vector<CommitEntry> entries;
  entries.reserve(held.size() + remove.size());
  for (const auto& [temporary, final] : held) entries.push_back({final, temporary});
  for (const std::string& path : remove) {
    const bool written =
        std::any_of(held.begin(), held.end(), [&](const auto& h) { return h.second == path; });
    if (!written) entries.push_back({path, ""});
  }
  std::size_t removed = 0;
  std::exception_ptr failure;
  try {
    removed = commitWithJournal(folder_, entries);
  } catch (...) {
    failure = std::current_exception();
  }
  // Put in place or removed by the commit either way.
  held.clear();
  committing.store(false, std::memory_order_release);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (const int sig = deferredSignal.exchange(0)) ::raise(sig);
  if (failure) std::rethrow_exception(failure);
  return removed;
}

void setOutputWriteFunctionForTesting(WriteFunction write) { writeFunction.store(write); }

}  // namespace korvane
