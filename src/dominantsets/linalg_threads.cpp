#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "dominantsets/dominantsets.h"

namespace korvane {

namespace {

std::atomic<int> clusteringThreads{1};
std::once_flag libraryPinned;

// OpenBLAS splits a product over its threads at boundaries that depend on the
// thread count, and the kernels round the columns at a boundary differently, so
// it is held at one thread; the extraction splits its products itself. Looked up
// at run time, so any BLAS links.
void pinLibraryThreads() {
  std::call_once(libraryPinned, [] {
    using SetThreads = void (*)(int);
    if (void* symbol = dlsym(RTLD_DEFAULT, "openblas_set_num_threads")) {
      reinterpret_cast<SetThreads>(symbol)(1);
    }
  });
}

}  // namespace

void setLinearAlgebraThreads(int threads) {
  pinLibraryThreads();
  clusteringThreads.store(std::max(threads, 1), std::memory_order_relaxed);
}

int linearAlgebraThreads() {
  pinLibraryThreads();
  return clusteringThreads.load(std::memory_order_relaxed);
}

}  // namespace korvane
