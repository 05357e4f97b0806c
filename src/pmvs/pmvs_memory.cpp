#include "pmvs/pmvs_memory.h"

#include <algorithm>
#include <cmath>

namespace korvane {
namespace {

// Peak resident memory of pmvs2, in MB (MiB), fitted by least squares to 32 measured
// runs of an unmodified pmvs2 build (pmoulon/CMVS-PMVS) on rendered workspaces of
// 5 to 80 images of 0.3 to 4.9 MP, level 0 to 2, csize 1 to 4, wsize 7 and 11, CPU 1
// and 4 (the project's pmvs-memory measurements, 56 runs, the other 24 held out):
//   peak = 16.2 + 4.21 P0 + 98.1 C + 21.9 CPU I
// P0: the images' megapixels at full resolution (pmvs2 loads every image whole and
// keeps its pyramid whatever the level); C: millions of patch-grid cells at the
// working level, P0 / 4^level / csize^2; I: the largest image's megapixels at the
// working level (each thread's buffers). On the held-out runs the fit is off by a
// median 5.3 %, at worst 34 % over and 16.7 % under (level 2, csize 1); the margin
// 1.21 lifts that worst underestimate above the measurement. wsize 11 took 6.5 to 10 %
// more than 7, within the margin; larger windows add 2.5 % per pixel beyond 11.
constexpr double kFixedMb = 16.2;
constexpr double kPerMegapixelMb = 4.21;
constexpr double kPerMegacellMb = 98.1;
constexpr double kPerThreadMegapixelMb = 21.9;
constexpr double kMargin = 1.21;
constexpr double kWindowStep = 0.025;

double scale(const PmvsOptions& pmvs) {
  const double window = 1.0 + kWindowStep * std::max(0, pmvs.wsize - 11);
  return kMargin * window * 1024.0;  // MiB to KiB
}

std::uint64_t kib(double value) { return static_cast<std::uint64_t>(std::ceil(value)); }

}  // namespace

PmvsImageCost pmvsImageCost(double pixels, const PmvsOptions& pmvs) {
  const double megapixels = pixels / 1e6;
  const double working = megapixels / std::pow(4.0, pmvs.level);
  const double cells = working / (static_cast<double>(pmvs.csize) * pmvs.csize);
  PmvsImageCost cost;
  cost.perImage = kib((kPerMegapixelMb * megapixels + kPerMegacellMb * cells) * scale(pmvs));
  cost.perThread = kib(kPerThreadMegapixelMb * pmvs.cpu * working * scale(pmvs));
  return cost;
}

std::uint64_t pmvsFixedCost(const PmvsOptions& pmvs) { return kib(kFixedMb * scale(pmvs)); }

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
