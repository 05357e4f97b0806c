/*
 * Sorts a range of points into the hashed buckets of a grid of cubic cells, and measures the box
 * around them. boundsOf gives buildGrid its origin, the box's low corner, and gives largestExtent
 * the sides it compares. Origin, cell size and bucketMask must be set before the first
 * bucketOfPoint call, since the hash reads them. Threads share the arrays without locks because
 * each block, chunk or range writes only slots of its own.
 */
#include "merge/grid.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/parallel.h"

namespace korvane::merge {

// Each block folds its points into its own entry of parts, and the calling thread folds the
// entries at the end. An empty range still gets one block, so its result is the starting box, with
// low at infinity and high at minus infinity.
Bounds boundsOf(const std::vector<CloudPoint>& points, std::uint64_t lo, std::uint64_t hi,
                int threads) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::size_t n = static_cast<std::size_t>(hi - lo);
  const std::size_t blocks = std::max<std::size_t>(1, (n + kBlock - 1) / kBlock);
  std::vector<Bounds> parts(blocks, Bounds{{inf, inf, inf}, {-inf, -inf, -inf}});
  parallelFor(blocks, threads, [&](std::size_t b) {
    Bounds& part = parts[b];
    const std::uint64_t end = std::min<std::uint64_t>(hi, lo + (b + 1) * kBlock);
    for (std::uint64_t i = lo + b * kBlock; i < end; ++i)
      for (int a = 0; a < 3; ++a) {
        part.low[a] = std::min(part.low[a], points[i].position[a]);
        part.high[a] = std::max(part.high[a], points[i].position[a]);
      }
  });
  Bounds all = parts[0];
  for (const Bounds& part : parts)
    for (int a = 0; a < 3; ++a) {
      all.low[a] = std::min(all.low[a], part.low[a]);
      all.high[a] = std::max(all.high[a], part.high[a]);
    }
  return all;
}

Grid buildGrid(const std::vector<CloudPoint>& points, std::uint64_t lo, std::uint64_t hi,
               double cell, int threads) {
  Grid grid;
  // A hair wider than asked: the product with 1 / cell may round either way, and
  // two points `cell` apart must never land two cells apart.
  grid.cell = cell * (1 + 1e-9);
  grid.perCell = 1 / grid.cell;
  const std::size_t n = static_cast<std::size_t>(hi - lo);
  const Bounds bounds = boundsOf(points, lo, hi, threads);
  // The low corner of an empty range is infinite, so the origin falls back to 0.
  for (int a = 0; a < 3; ++a) grid.origin[a] = n == 0 ? 0 : bounds.low[a];
  int bucketBits = 0;
  while ((std::uint64_t{1} << bucketBits) < n) ++bucketBits;
  const std::uint64_t buckets = std::uint64_t{1} << bucketBits;
  grid.bucketMask = buckets - 1;
  // At least 1024 ranges, and few enough buckets per range that a bucket's
  // number within its range fits 16 bits.
  const int rangeBits = std::min(bucketBits, std::max(10, bucketBits - 16));
  // With 5000000 points there are 2^23 buckets in 1024 ranges, so the shift is 13 and a range
  // holds 8192 buckets. With 100 points there are 128 buckets, each a range of its own.
  const int rangeShift = bucketBits - rangeBits;
  const std::size_t ranges = std::size_t{1} << rangeBits;
  const std::uint64_t localMask = (std::uint64_t{1} << rangeShift) - 1;
  const std::size_t chunks = std::max<std::size_t>(1, std::min<std::size_t>(256, n / kBlock));
  const std::size_t chunkSize = (n + chunks - 1) / chunks;

  // Pass 1: each chunk's count per range, then where each chunk's share of each
  // range goes; each point is placed with its bucket's number within the range.
  std::vector<std::uint32_t> offsets(chunks * ranges, 0);
  parallelFor(chunks, threads, [&](std::size_t c) {
    std::uint32_t* count = offsets.data() + c * ranges;
    const std::size_t end = std::min(n, (c + 1) * chunkSize);
    for (std::size_t k = c * chunkSize; k < end; ++k)
      ++count[bucketOfPoint(grid, points[lo + k].position) >> rangeShift];
  });
  std::vector<std::uint32_t> rangeStart(ranges + 1, 0);
  std::uint32_t running = 0;
  for (std::size_t r = 0; r < ranges; ++r) {
    rangeStart[r] = running;
    // Chunks are visited inside each range, so the points of an earlier chunk land first and the
    // order is kept. If two chunks count 3 and 2 points in range 0, they start at 0 and 3, and
    // range 1 starts at 5.
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::uint32_t count = offsets[c * ranges + r];
      offsets[c * ranges + r] = running;
      running += count;
    }
  }
  rangeStart[ranges] = running;
  std::vector<std::uint32_t> byRange(n);
  std::vector<std::uint16_t> localBucket(n);
  parallelFor(chunks, threads, [&](std::size_t c) {
    std::uint32_t* next = offsets.data() + c * ranges;
    const std::size_t end = std::min(n, (c + 1) * chunkSize);
    for (std::size_t k = c * chunkSize; k < end; ++k) {
      const std::uint64_t b = bucketOfPoint(grid, points[lo + k].position);
      const std::uint32_t at = next[b >> rangeShift]++;
      // Stores the number within points, not within the range, so that a visitor can index points
      // with it; it must fit 32 bits.
      byRange[at] = static_cast<std::uint32_t>(lo + k);
      localBucket[at] = static_cast<std::uint16_t>(b & localMask);
    }
  });

  // Pass 2: each range counts, places and sorts its own buckets.
  grid.start.assign(buckets + 1, 0);
  grid.items.resize(n);
  parallelFor(ranges, threads, [&](std::size_t r) {
    const std::uint64_t first = std::uint64_t{r} << rangeShift;
    const std::uint64_t last = first + (std::uint64_t{1} << rangeShift);
    std::uint32_t* start = grid.start.data() + first;
    for (std::uint32_t k = rangeStart[r]; k < rangeStart[r + 1]; ++k) ++start[localBucket[k]];
    std::uint32_t at = rangeStart[r];
    for (std::uint64_t b = 0; b < last - first; ++b) {
      const std::uint32_t count = start[b];
      // Counts 2, 0, 3 in a range that starts at 10 become starts 10, 12, 12. Placing the points
      // moves them to 12, 12, 15, and the shift below brings back 10, 12, 12.
      start[b] = at;
      at += count;
    }
    for (std::uint32_t k = rangeStart[r]; k < rangeStart[r + 1]; ++k)
      grid.items[start[localBucket[k]]++] = byRange[k];
    // Each start now holds its bucket's end: move them back by one bucket.
    for (std::uint64_t b = last - first - 1; b > 0; --b) start[b] = start[b - 1];
    start[0] = rangeStart[r];
  });
  grid.start[buckets] = static_cast<std::uint32_t>(n);
  return grid;
}

double largestExtent(const std::vector<CloudPoint>& points, std::uint64_t lo, std::uint64_t hi,
                     int threads) {
  // A hi below lo would wrap to a huge count in boundsOf.
  if (hi <= lo) return 0;
  const Bounds bounds = boundsOf(points, lo, hi, threads);
  double extent = 0;
  for (int a = 0; a < 3; ++a) extent = std::max(extent, double(bounds.high[a]) - bounds.low[a]);
  return extent;
}

}  // namespace korvane::merge
