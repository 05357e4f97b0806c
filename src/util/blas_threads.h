#pragma once

namespace korvane {

// Sets how many threads the clustering may use (values below 1 count as 1, which
// runs everything on the calling thread). OpenBLAS itself is kept at one thread:
// its own split of a product changes the last bits of the result.
void setLinearAlgebraThreads(int threads);

// The count last set by setLinearAlgebraThreads, 1 before any call.
int linearAlgebraThreads();

}  // namespace korvane
