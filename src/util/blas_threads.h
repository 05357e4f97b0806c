#pragma once

namespace korvane {

// Holds OpenBLAS at one thread: its own split of a product changes the last bits
// of the result. Cheap; call before any product.
void pinBlasThreads();

// OpenBLAS maps a buffer of kBlasBufferBytes for every call in progress at once
// and retries for ever when the mapping fails. Under an address-space limit: how
// many of `wanted` calls at once fit in what is left (0: not even one, and the
// failure is noted for the out-of-memory line); `wanted` when there is no limit.
inline constexpr double kBlasBufferBytes = 128.0 * 1024 * 1024;
int blasCallsThatFit(int wanted);

}  // namespace korvane
