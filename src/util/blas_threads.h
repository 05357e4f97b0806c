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

// OpenBLAS maps a buffer of kBlasBufferBytes for every call in progress at once
// and retries for ever when the mapping fails. Under an address-space limit: how
// many of `wanted` calls at once fit in what is left (0: not even one, and the
// failure is noted for the out-of-memory line); `wanted` when there is no limit.
inline constexpr double kBlasBufferBytes = 128.0 * 1024 * 1024;
int blasCallsThatFit(int wanted);

}  // namespace korvane
