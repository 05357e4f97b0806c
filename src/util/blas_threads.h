#pragma once

namespace korvane {

// Sets how many threads the clustering may use (values below 1 count as 1, which
// runs everything on the calling thread). OpenBLAS itself is kept at one thread:
// its own split of a product changes the last bits of the result.
void setLinearAlgebraThreads(int threads);

// The count last set by setLinearAlgebraThreads, 1 before any call; on a thread
// inside a ScopedLinearAlgebraThreads, that scope's count.
int linearAlgebraThreads();

// Gives the constructing thread its own count (at least 1) until destroyed, so that
// clusterings running side by side on several threads each use a share of them.
struct ScopedLinearAlgebraThreads {
  explicit ScopedLinearAlgebraThreads(int threads);
  ~ScopedLinearAlgebraThreads();
  ScopedLinearAlgebraThreads(const ScopedLinearAlgebraThreads&) = delete;
  ScopedLinearAlgebraThreads& operator=(const ScopedLinearAlgebraThreads&) = delete;
  int previous = 0;
};

}  // namespace korvane
