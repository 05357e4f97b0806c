#pragma once

// The spatial hash grid of the duplicate search and the blocks its loops run in.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "merge/ply.h"

namespace korvane::merge {

// Work items of this many points keep every thread busy without a per-point cost.
constexpr std::size_t kBlock = 1 << 14;

// All hardware threads for 0; never more than there are, as in korvane.
inline int threadCount(int threads) {
  const unsigned n = std::thread::hardware_concurrency();
  const int hardware = n == 0 ? 1 : static_cast<int>(n);
  return threads > 0 ? std::min(threads, hardware) : hardware;
}

// A spatial hash grid over a range of points: cubic cells of side `cell`, hashed
// into a power-of-two number of buckets, each bucket's points in ascending order.
// Cells that share a bucket are told apart by the distance test of the caller.
struct Grid {
  double cell = 1;
  double perCell = 1;  // 1 / cell, so that finding a cell takes no division
  double origin[3] = {0, 0, 0};
  std::uint64_t bucketMask = 0;
  std::vector<std::uint32_t> start;  // bucket b holds items[start[b], start[b + 1])
  std::vector<std::uint32_t> items;  // point numbers
};

// The grid's own points lie at or above its origin, where truncation is floor.
inline std::int64_t cellIndex(const Grid& grid, const float* p, int axis) {
  const double at = (p[axis] - grid.origin[axis]) * grid.perCell;
  return at >= 0 ? static_cast<std::int64_t>(at) : static_cast<std::int64_t>(std::floor(at));
}

inline std::uint64_t bucketOf(const Grid& grid, std::int64_t x, std::int64_t y, std::int64_t z) {
  std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull;
  h ^= static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
  h ^= static_cast<std::uint64_t>(z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
  h ^= h >> 29;
  return h & grid.bucketMask;
}

struct Bounds {
  float low[3], high[3];
};

// The bounding box of points [lo, hi), from blocks side by side (min and max do
// not depend on the order they are taken in).
Bounds boundsOf(const std::vector<CloudPoint>& points, std::uint64_t lo, std::uint64_t hi,
                int threads);

inline std::uint64_t bucketOfPoint(const Grid& grid, const float* p) {
  return bucketOf(grid, cellIndex(grid, p, 0), cellIndex(grid, p, 1), cellIndex(grid, p, 2));
}

// Builds the grid over points [lo, hi). The cell must be small enough against
// the points' extent that cell numbers fit 53 bits; callers check that.
// A two-pass counting sort that runs on all threads: the points go to ranges of
// buckets first, chunk by chunk, then each range sorts its points into its
// buckets. Both passes keep the points' order, so each bucket lists its points
// in ascending order whatever the number of threads.
Grid buildGrid(const std::vector<CloudPoint>& points, std::uint64_t lo, std::uint64_t hi,
               double cell, int threads);

// Calls visit(j) for every point j in the buckets of the 27 cells around p; stops
// early when visit returns true, and then returns true.
template <typename Visit>
bool forNeighbours(const Grid& grid, const float* p, Visit&& visit) {
  const std::int64_t cx = cellIndex(grid, p, 0), cy = cellIndex(grid, p, 1),
                     cz = cellIndex(grid, p, 2);
  for (std::int64_t dx = -1; dx <= 1; ++dx)
    for (std::int64_t dy = -1; dy <= 1; ++dy)
      for (std::int64_t dz = -1; dz <= 1; ++dz) {
        const std::uint64_t b = bucketOf(grid, cx + dx, cy + dy, cz + dz);
        for (std::uint32_t k = grid.start[b]; k < grid.start[b + 1]; ++k)
          if (visit(grid.items[k])) return true;
      }
  return false;
}

inline double squaredDistance(const float* a, const float* b) {
  const double dx = double(a[0]) - b[0], dy = double(a[1]) - b[1], dz = double(a[2]) - b[2];
  return dx * dx + dy * dy + dz * dz;
}

// The largest side of the bounding box of points [lo, hi); 0 for no point.
double largestExtent(const std::vector<CloudPoint>& points, std::uint64_t lo, std::uint64_t hi,
                     int threads);

// Cell numbers stay exact in a double and in 64 bits below this many cells per axis.
constexpr double kMaxCellsPerAxis = 1e15;

}  // namespace korvane::merge
