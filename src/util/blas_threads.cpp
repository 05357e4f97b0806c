#include "util/blas_threads.h"

#include <dlfcn.h>

#include <mutex>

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

}  // namespace korvane
