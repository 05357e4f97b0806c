#include "util/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

namespace korvane {

namespace {

thread_local const char* threadStage = nullptr;

struct FailureRecord {
  std::mutex mutex;
  bool noted = false;
  std::size_t bytes = 0;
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
    if (word == key) return (in >> value) ? value : -1.0;
  }
  return -1.0;
}

double limitLeft(int resource, const char* usedKey) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<double>::infinity();
  const double used = std::max(0.0, kilobytesOf("/proc/self/status", usedKey)) * 1024.0;
  return std::max(0.0, static_cast<double>(limit.rlim_cur) - used);
}

// The cgroup v2 folder of this process, from /proc/self/cgroup ("0::/path").
std::string cgroupFolder() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) return "/sys/fs/cgroup" + line.substr(3);
  }
  return {};
}

double readNumber(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word == "max") return std::numeric_limits<double>::infinity();
  try {
    return std::stod(word);
  } catch (...) {
    return std::numeric_limits<double>::infinity();
  }
}

double cgroupLeft() {
  const std::string folder = cgroupFolder();
  if (folder.empty()) return std::numeric_limits<double>::infinity();
  const double max = readNumber(folder + "/memory.max");
  if (max == std::numeric_limits<double>::infinity()) return max;
  const double current = readNumber(folder + "/memory.current");
  return current == std::numeric_limits<double>::infinity() ? max : std::max(0.0, max - current);
}

}  // namespace

double addressSpaceLeft() { return limitLeft(RLIMIT_AS, "VmSize:"); }

MemoryAllowance memoryAllowance() {
  MemoryAllowance best;
  const double available = kilobytesOf("/proc/meminfo", "MemAvailable:");
  if (available >= 0) {
    best = {available * 1024.0, "MemAvailable"};
  } else {
    best = {
        static_cast<double>(sysconf(_SC_AVPHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE)),
        "free memory"};
  }
  const struct {
    double bytes;
    const char* source;
  } limits[] = {
      {addressSpaceLeft(), "RLIMIT_AS"},
      {limitLeft(RLIMIT_DATA, "VmData:"), "RLIMIT_DATA"},
      {cgroupLeft(), "cgroup memory.max"},
  };
  for (const auto& limit : limits) {
    if (limit.bytes < best.bytes) best = {limit.bytes, limit.source};
  }
  return best;
}

StageScope::StageScope(std::string stage) : text(std::move(stage)), outer(threadStage) {
  threadStage = text.c_str();
}

StageScope::~StageScope() { threadStage = outer; }

const char* currentStage() { return threadStage; }

void adoptStage(const char* stage) { threadStage = stage; }

void noteFailedAllocation(std::size_t bytes) {
  FailureRecord& record = failureRecord();
  std::lock_guard<std::mutex> lock(record.mutex);
  if (record.noted) return;
  record.noted = true;
  record.bytes = bytes;
  if (threadStage != nullptr) std::strncpy(record.stage, threadStage, sizeof record.stage - 1);
}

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
