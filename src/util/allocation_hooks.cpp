// Linked into the korvane programs (not the sanitized builds, whose runtime owns
// allocation): every failing allocation notes its size and the stage of the
// thread that asked, so that the run ends with "out of memory while clustering
// part 3 (1.2 GB requested)". The programs are linked with
// -Wl,--wrap=posix_memalign, which armadillo allocates its matrices through.
#include <cstdlib>
#include <new>

#include "util/memory.h"

// The linker names these (--wrap).
extern "C" int __real_posix_memalign(  // NOLINT(readability-identifier-naming)
    void** out, std::size_t alignment, std::size_t bytes);

// With --wrap, calls to posix_memalign in the linked objects land here, and the __real_ name
// reaches the library's own. The status goes back unchanged, because the caller learns of a
// failure from it and not from errno.
extern "C" int __wrap_posix_memalign(  // NOLINT(readability-identifier-naming)
    void** out, std::size_t alignment, std::size_t bytes) {
  const int status = __real_posix_memalign(out, alignment, bytes);
  if (status != 0) korvane::noteFailedAllocation(bytes);
  return status;
}

namespace {

// Serves every operator new below; an alignment of 0 means the ordinary one.
void* allocate(std::size_t bytes, std::size_t alignment) {
  // malloc may answer a request for 0 bytes with null, which would look like a failure here;
  // operator new must return a non-null pointer.
  if (bytes == 0) bytes = 1;
  for (;;) {
    void* p = nullptr;
    // malloc already aligns to max_align_t, so only stricter requests, such as 64, need the other
    // call. It goes to the real function, so that a failure is not noted while the new handler may
    // still free memory.
    if (alignment <= alignof(std::max_align_t)) {
      p = std::malloc(bytes);
    } else if (__real_posix_memalign(&p, alignment, bytes) != 0) {
      p = nullptr;
    }
    if (p != nullptr) return p;
    // Read again on each round, since a handler may install another one or remove itself. It may
    // also throw, which ends the loop.
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      korvane::noteFailedAllocation(bytes);
      throw std::bad_alloc();
    }
    handler();
  }
}

}  // namespace

void* operator new(std::size_t bytes) { return allocate(bytes, 0); }
void* operator new[](std::size_t bytes) { return allocate(bytes, 0); }
void* operator new(std::size_t bytes, std::align_val_t a) {
  return allocate(bytes, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t bytes, std::align_val_t a) {
  return allocate(bytes, static_cast<std::size_t>(a));
}
// The nothrow forms go through the same loop, so the handler runs and the failure is noted before
// null is returned. Catching everything also covers what a handler throws.
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return allocate(bytes, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return allocate(bytes, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return allocate(bytes, static_cast<std::size_t>(a));
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return allocate(bytes, static_cast<std::size_t>(a));
  } catch (...) {
    return nullptr;
  }
}

// Memory from malloc and from posix_memalign both goes back through free, so each form of delete
// can ignore the size and the alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
