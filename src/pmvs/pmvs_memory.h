#pragma once

#include <cstdint>
#include <vector>

#include "pmvs/option_files.h"

namespace korvane {

// What one image adds to the estimated peak memory of a pmvs2 run, in KiB, and the
// part of the estimate that does not depend on the images. A run's estimate is
//   fixed + the sum of its images' `perImage` + the largest of their `perThread`,
// every term rounded up to whole KiB, so that sums do not depend on their order.
struct PmvsImageCost {
  std::uint64_t perImage = 0;   // full-resolution pyramid and patch grid of the image
  std::uint64_t perThread = 0;  // the working buffers of CPU threads on an image this large
};

// The cost of an image of `pixels` pixels under `pmvs` (see pmvs_memory.cpp for the
// model, its data and its margin).
PmvsImageCost pmvsImageCost(double pixels, const PmvsOptions& pmvs);

// The part of every run's estimate that no image adds, in KiB.
std::uint64_t pmvsFixedCost(const PmvsOptions& pmvs);

// The estimated peak memory, in KiB, of pmvs2 on images of the given pixel counts.
std::uint64_t estimatePmvsPeak(const std::vector<double>& pixels, const PmvsOptions& pmvs);

}  // namespace korvane
