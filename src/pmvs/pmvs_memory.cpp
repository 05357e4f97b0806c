#include "pmvs/pmvs_memory.h"

#include <algorithm>
#include <cmath>

namespace korvane {
namespace {

// Peak resident memory of pmvs2, in MB (MiB), fitted to the project's pmvs-memory
// measurements: 56 runs of an unmodified pmvs2 build (pmoulon/CMVS-PMVS) on rendered
// workspaces of 5 to 80 images of 0.3 to 4.9 MP, level 0 to 2, csize 1 to 4, wsize 7
// and 11, CPU 1 and 4:
//   peak = 6.86 + 5.36 P0 + (90.53 + 15.38 level) C + 2.07 W (wsize - 7) / 4 + 25.21 CPU I
// P0: the images' megapixels at full resolution (pmvs2 loads every image whole and
// keeps its pyramid whatever the level); C: millions of patch-grid cells at the
// working level, P0 / 4^level / csize^2, each dearer at a higher level, where more
// patches land per cell; W: the working level's megapixels, P0 / 4^level (the
// patches' windows); I: the largest image's megapixels at the working level (each
// thread's buffers). The coefficients minimise the largest relative error over the
// 56 runs and are then raised until no run lies above its estimate: the estimate is
// 0 to 29 % above each measured peak (median 16 %). What is left is content: the
// share of cells that get a patch, which a pixel count cannot see. Fitted the same
// way on 32 of the runs only, the other 24 came out at -0.8 % to +32 % (median
// +12 %); this model on 121 further runs of korvane clusters at the default level 1,
// csize 2 (a second renderer, 5 to 33 images of 0.27 to 4.4 MP), none used here,
// lies 5.8 % to 26 % above (median 19 %).
constexpr double kFixedMb = 6.86;
constexpr double kPerMegapixelMb = 5.36;
constexpr double kPerMegacellMb = 90.53;
constexpr double kPerMegacellLevelMb = 15.38;
constexpr double kPerWindowMegapixelMb = 2.07;  // per working megapixel and 4 window pixels
constexpr double kPerThreadMegapixelMb = 25.21;
constexpr double kMibToKib = 1024.0;

std::uint64_t kib(double megabytes) {
  return static_cast<std::uint64_t>(std::ceil(megabytes * kMibToKib));
}

}  // namespace

PmvsImageCost pmvsImageCost(double pixels, const PmvsOptions& pmvs) {
  const double megapixels = pixels / 1e6;
  const double working = megapixels / std::pow(4.0, pmvs.level);
  const double cells = working / (static_cast<double>(pmvs.csize) * pmvs.csize);
  PmvsImageCost cost;
  const double window = std::max(0, pmvs.wsize - 7) / 4.0;
  cost.perImage = kib(kPerMegapixelMb * megapixels +
                      (kPerMegacellMb + kPerMegacellLevelMb * pmvs.level) * cells +
                      kPerWindowMegapixelMb * working * window);
  cost.perThread = kib(kPerThreadMegapixelMb * pmvs.cpu * working);
  return cost;
}

std::uint64_t pmvsFixedCost(const PmvsOptions& /*pmvs*/) { return kib(kFixedMb); }

std::uint64_t estimatePmvsPeak(const std::vector<double>& pixels, const PmvsOptions& pmvs) {
  std::uint64_t sum = pmvsFixedCost(pmvs);
  std::uint64_t thread = 0;
  for (double p : pixels) {
    const PmvsImageCost cost = pmvsImageCost(p, pmvs);
    sum += cost.perImage;
    thread = std::max(thread, cost.perThread);
  }
  return sum + thread;
}

}  // namespace korvane
