#pragma once

namespace korvane {

// Holds OpenBLAS at one thread: its own split of a product changes the last bits
// of the result. Cheap; call before any product.
void pinBlasThreads();

// Kept for callers that do not pass their thread count yet: the count that the
// clustering functions without a thread argument use (values below 1 count as
// 1). Both pin OpenBLAS as pinBlasThreads does.
void setLinearAlgebraThreads(int threads);

// The count last set by setLinearAlgebraThreads, 1 before any call.
int linearAlgebraThreads();

}  // namespace korvane
