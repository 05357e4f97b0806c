#pragma once

// How much memory a run may take, and what it was doing when an allocation
// failed: the stage and the size asked for, for the one line that ends the run.

#include <cstddef>
#include <string>

namespace korvane {

// The smallest of the limits that bind this process: the machine's MemAvailable,
// the address-space and data limits (RLIMIT_AS, RLIMIT_DATA) less what the
// process already maps, and its cgroup's memory.max (v1: memory.limit_in_bytes)
// less what the cgroup uses.
struct MemoryAllowance {
  double bytes = 0.0;
  // "MemAvailable", "RLIMIT_AS", "RLIMIT_DATA", "cgroup memory.max" or
  // "cgroup memory.limit_in_bytes"
  std::string source;
};
MemoryAllowance memoryAllowance();

// The address-space limit less what the process maps now; a very large number
// when there is no limit.
double addressSpaceLeft();

// What the calling thread is doing ("clustering part 3"), for the out-of-memory
// line; the threads of parallelFor take on their caller's. Nested scopes restore
// the outer one.
struct StageScope {
  explicit StageScope(std::string stage);
  ~StageScope();
  StageScope(const StageScope&) = delete;
  StageScope& operator=(const StageScope&) = delete;
  std::string text;
  const char* outer = nullptr;
};

// The calling thread's stage, or nullptr; and setting it without owning the text
// (for worker threads, while their caller's scope lives).
const char* currentStage();
void adoptStage(const char* stage);

// Records a failed allocation of `bytes` on the calling thread with its stage; the
// first one of the run is kept. Allocates nothing.
void noteFailedAllocation(std::size_t bytes);

// "out of memory while <stage> (<size> requested)" for the first failure noted,
// with the parts that are known; "out of memory" when none was noted.
std::string outOfMemoryMessage();

// "1.2 GB", "134.2 MB", "260.0 kB", "512 bytes".
std::string byteSize(double bytes);

}  // namespace korvane
