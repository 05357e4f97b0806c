#include "util/blas_threads.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "util/memory.h"

namespace korvane {

namespace {

using SetThreads = void (*)(int);

// OpenBLAS splits a product over its threads at boundaries that depend on the
// thread count, and the kernels round the columns at a boundary differently, so
// it is held at one thread (again on every use, in case anything else set it);
// the extraction splits its products itself. Looked up at run time, so that any
// BLAS links.
void pinLibraryThreads() {
  static std::once_flag lookedUp;
  static SetThreads setThreads = nullptr;
  std::call_once(lookedUp, [] {
    setThreads = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
  });
  if (setThreads) setThreads(1);
}

}  // namespace

void pinBlasThreads() { pinLibraryThreads(); }

int blasCallsThatFit(int wanted) {
  // Buffers stay mapped once made and are reused by later calls.
  static std::atomic<int> mapped{0};
  wanted = std::max(wanted, 1);
  const double left = addressSpaceLeft();
  if (std::isinf(left)) return wanted;
  // A thread's stack beside each buffer, and room for the vectors of the products.
  constexpr double kPerCall = kBlasBufferBytes + 8.0 * 1024 * 1024;
  constexpr double kSlack = 32.0 * 1024 * 1024;
  for (int calls = wanted; calls >= 1; --calls) {
    const int extra = calls - std::min(calls, mapped.load());
    // The buffers stay until the end: more threads than one may take at most
    // half of what is left, so that the stages after the clustering still fit.
    const double room = calls == 1 ? left - kSlack : (left - kSlack) / 2;
    if (extra * kPerCall > room) continue;
    int seen = mapped.load();
    while (seen < calls && !mapped.compare_exchange_weak(seen, calls)) {
    }
    return calls;
  }
  noteFailedAllocation(static_cast<std::size_t>(kBlasBufferBytes));
  return 0;
}

}  // namespace korvane
