/*
 * Estimates how many bytes the process can still take, and words the message for a failed
 * allocation. The estimate is the smallest of the system's available memory, two resource limits
 * and the cgroup's remainder, read anew at each call. Apart from that, each thread has a current
 * stage, set by nested StageScope objects. A failed allocation copies the stage and its size into
 * one record shared by all threads under a mutex, and outOfMemoryMessage later builds its text
 * from that record.
 */
#include "util/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

namespace korvane {

namespace {

// Points to text owned elsewhere, usually by a StageScope, and is null in a new thread until a
// stage is set or adopted.
thread_local const char* threadStage = nullptr;

struct FailureRecord {
  std::mutex mutex;
  bool noted = false;
  std::size_t bytes = 0;
  // A fixed array keeps a copy of the stage, so the text outlives the scope that named it and
  // storing it needs no heap.
  char stage[128] = {};
};

FailureRecord& failureRecord() {
  static FailureRecord record;
  return record;
}

// The first number after `key` in /proc/self/status or /proc/meminfo, in kB.
double kilobytesOf(const char* path, const std::string& key) {
  std::ifstream in(path);
  std::string word;
  double value = 0;
  std::string unit;
  while (in >> word) {
    // The whole word must match, so `key` includes the colon, as in "VmSize:". A missing key or an
    // unreadable number gives -1, which callers can tell from a real 0.
    if (word == key) return (in >> value) ? value : -1.0;
  }
  return -1.0;
}

double limitLeft(int resource, const char* usedKey) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<double>::infinity();
  // A failed reading (-1) counts as no use, which leaves the whole limit; a use above the limit
  // gives 0, never a negative remainder.
  const double used = std::max(0.0, kilobytesOf("/proc/self/status", usedKey)) * 1024.0;
  return std::max(0.0, static_cast<double>(limit.rlim_cur) - used);
}

// The folder of this process's cgroup for `controller` ("" for the unified v2
// hierarchy), from /proc/self/cgroup ("0::/path" or "4:memory:/path").
std::string cgroupPath(const std::string& controller) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t first = line.find(':');
    // Only the first two colons separate fields, so a path that contains a colon is returned
    // whole. In "0::/a" the middle field is empty and matches the controller "".
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    if (line.substr(first + 1, second - first - 1) == controller) return line.substr(second + 1);
  }
  return {};
}

double readNumber(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  // A missing or empty file counts as no limit, like the word "max".
  if (!(in >> word) || word == "max") return std::numeric_limits<double>::infinity();
  try {
    const double value = std::stod(word);
    // cgroup v1 writes "no limit" as a number near 2^63.
    return value >= 0x1p62 ? std::numeric_limits<double>::infinity() : value;
  } catch (...) {
    return std::numeric_limits<double>::infinity();
  }
}

bool isFile(const std::string& path) { return std::ifstream(path).good(); }

// What the cgroup leaves: its limit less its use, v2's memory.max or v1's
// memory.limit_in_bytes (a container sees its own cgroup at the mount's root).
struct CgroupRoom {
  double bytes = std::numeric_limits<double>::infinity();
  const char* source = "cgroup memory.max";
};

CgroupRoom cgroupLeft() {
  CgroupRoom room;
  const auto leftIn = [](const std::string& limit, const std::string& usage) {
    const double max = readNumber(limit);
    if (std::isinf(max)) return max;
    const double current = readNumber(usage);
    // When the use cannot be read, the whole limit is taken as free.
    return std::isinf(current) ? max : std::max(0.0, max - current);
  };
  const std::string unified = cgroupPath("");
  // The process's own folder is tried before the mount's root, and an unlimited or missing one
  // lets the search go on to the root and then to v1.
  for (const std::string& folder : {"/sys/fs/cgroup" + unified, std::string("/sys/fs/cgroup")}) {
    if (!unified.empty() && isFile(folder + "/memory.max")) {
      room.bytes = leftIn(folder + "/memory.max", folder + "/memory.current");
      if (!std::isinf(room.bytes)) return room;
    }
  }
  const std::string v1 = cgroupPath("memory");
  if (v1.empty()) return room;
  room.source = "cgroup memory.limit_in_bytes";
  for (const std::string& folder :
       {"/sys/fs/cgroup/memory" + v1, std::string("/sys/fs/cgroup/memory")}) {
    if (!isFile(folder + "/memory.limit_in_bytes")) continue;
    room.bytes = leftIn(folder + "/memory.limit_in_bytes", folder + "/memory.usage_in_bytes");
    // Unlike in the v2 search, the first v1 folder that has the limit file decides, even when it
    // sets no limit.
    return room;
  }
  return room;
}

}  // namespace

double addressSpaceLeft() { return limitLeft(RLIMIT_AS, "VmSize:"); }

MemoryAllowance memoryAllowance() {
  MemoryAllowance best;
  const double available = kilobytesOf("/proc/meminfo", "MemAvailable:");
  if (available >= 0) {
    best = {available * 1024.0, "MemAvailable"};
  } else {
    // Without a MemAvailable figure, the free physical pages times the page size serve as the
    // starting value.
    best = {
        static_cast<double>(sysconf(_SC_AVPHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE)),
        "free memory"};
  }
  const CgroupRoom cgroup = cgroupLeft();
  const struct {
    double bytes;
    const char* source;
  } limits[] = {
      {addressSpaceLeft(), "RLIMIT_AS"},
      {limitLeft(RLIMIT_DATA, "VmData:"), "RLIMIT_DATA"},
      {cgroup.bytes, cgroup.source},
  };
  for (const auto& limit : limits) {
    // An infinite limit can never win, and on a tie the earlier source stays. With 8 GB available
    // and 2 GB left in the cgroup, the result is 2 GB with the cgroup's source name.
    if (limit.bytes < best.bytes) best = {limit.bytes, limit.source};
  }
  return best;
}

// The thread's pointer refers to the text held in this object, and the previous stage is kept for
// the destructor. Scopes must therefore end on the thread that opened them, innermost first, or
// the pointer would refer to a destroyed string.
StageScope::StageScope(std::string stage) : text(std::move(stage)), outer(threadStage) {
  threadStage = text.c_str();
}

StageScope::~StageScope() { threadStage = outer; }

const char* currentStage() { return threadStage; }

// Lets a thread show a stage that currentStage returned on another one. Only the pointer is kept,
// so the scope that owns the text must outlive its use here.
void adoptStage(const char* stage) { threadStage = stage; }

void noteFailedAllocation(std::size_t bytes) {
  FailureRecord& record = failureRecord();
  std::lock_guard<std::mutex> lock(record.mutex);
  // The first failure is kept, so later ones, perhaps in other threads, cannot replace its size
  // and stage.
  if (record.noted) return;
  record.noted = true;
  record.bytes = bytes;
  // The array starts zeroed and its last byte is never written, so a stage longer than 127
  // characters is cut but still terminated.
  if (threadStage != nullptr) std::strncpy(record.stage, threadStage, sizeof record.stage - 1);
}

// Units are decimal: 1500000 gives "1.5 MB" and 999 gives "999 bytes".
std::string byteSize(double bytes) {
  char text[48];
  if (bytes >= 1e9) {
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
  } else if (bytes >= 1e6) {
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  } else if (bytes >= 1e3) {
    std::snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.0f bytes", bytes);
  }
  return text;
}

// The stage is that of the thread whose allocation failed, not of the caller. A stage "reading"
// with 2000000000 bytes gives "out of memory while reading (2.0 GB requested)"; with nothing
// noted, only the first three words remain.
std::string outOfMemoryMessage() {
  FailureRecord& record = failureRecord();
  std::lock_guard<std::mutex> lock(record.mutex);
  std::string message = "out of memory";
  if (record.stage[0] != '\0') message += std::string(" while ") + record.stage;
  if (record.noted && record.bytes > 0)
    message += " (" + byteSize(static_cast<double>(record.bytes)) + " requested)";
  return message;
}

}  // namespace korvane
