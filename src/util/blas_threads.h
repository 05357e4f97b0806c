#pragma once

namespace korvane {

// Holds OpenBLAS at one thread: its own split of a product changes the last bits
// of the result. Cheap; call before any product.
void pinBlasThreads();

}  // namespace korvane
