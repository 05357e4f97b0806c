#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "merge/grid.h"
#include "merge/merge.h"
#include "util/error.h"
#include "util/parallel.h"

namespace korvane::merge {
namespace {

constexpr std::size_t kSpacingSamples = 1000;

// Two clusters whose clouds meet in space: for each camera they share, its bit in
// the one cluster's masks and in the other's (none when they share no camera).
struct Neighbour {
  std::size_t cluster = 0;
  std::vector<std::pair<int, int>> bits;
};

// A cluster's bounding box grown by the radius: a point outside it has no
// neighbour in that cluster, which spares most points the grid search.
struct Box {
  float low[3], high[3];
  bool contains(const float* p) const {
    return p[0] >= low[0] && p[0] <= high[0] && p[1] >= low[1] && p[1] <= high[1] &&
           p[2] >= low[2] && p[2] <= high[2];
  }
};

Box grownBox(const std::vector<CloudPoint>& points, std::uint64_t lo, std::uint64_t hi,
             double radius) {
  const Bounds bounds = boundsOf(points, lo, hi, 1);
  const float inf = std::numeric_limits<float>::infinity();
  Box box;
  // Rounded outwards, so that the float box never cuts off a point within the radius.
  for (int a = 0; a < 3; ++a) {
    box.low[a] = std::nextafter(static_cast<float>(bounds.low[a] - radius), -inf);
    box.high[a] = std::nextafter(static_cast<float>(bounds.high[a] + radius), inf);
  }
  return box;
}

bool overlaps(const Box& a, const Box& b) {
  for (int k = 0; k < 3; ++k)
    if (a.high[k] < b.low[k] || b.high[k] < a.low[k]) return false;
  return true;
}

// For each cluster, the other clusters whose grown boxes meet its own, ascending.
std::vector<std::vector<Neighbour>> spatialNeighbours(const Clouds& clouds,
                                                      const std::vector<Box>& boxes) {
  const std::size_t k = clouds.overlapCameras.size();
  std::vector<std::vector<Neighbour>> result(k);
  for (std::size_t c = 0; c < k; ++c) {
    if (clouds.begin[c] == clouds.begin[c + 1]) continue;
    const std::vector<int>& mine = clouds.overlapCameras[c];
    for (std::size_t a = 0; a < k; ++a) {
      if (a == c || clouds.begin[a] == clouds.begin[a + 1] || !overlaps(boxes[a], boxes[c]))
        continue;
      const std::vector<int>& theirs = clouds.overlapCameras[a];
      Neighbour n;
      n.cluster = a;
      std::size_t i = 0, j = 0;
      while (i < mine.size() && j < theirs.size()) {
        if (mine[i] < theirs[j]) {
          ++i;
        } else if (theirs[j] < mine[i]) {
          ++j;
        } else {
          n.bits.emplace_back(static_cast<int>(i % 64), static_cast<int>(j % 64));
          ++i;
          ++j;
        }
      }
      result[c].push_back(std::move(n));
    }
  }
  return result;
}

}  // namespace

double medianSpacing(const Clouds& clouds, int threads) {
  threads = threadCount(threads);
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> all;
  for (std::size_t c = 0; c + 1 < clouds.begin.size(); ++c) {
    const std::uint64_t lo = clouds.begin[c], hi = clouds.begin[c + 1];
    const std::uint64_t n = hi - lo;
    if (n < 2) continue;
    const double extent = largestExtent(clouds.points, lo, hi, threads);
    if (extent == 0) continue;
    const std::size_t samples =
        static_cast<std::size_t>(std::min<std::uint64_t>(n, kSpacingSamples));
    std::vector<double> nearest(samples);
    // Surfaces hold their points on two dimensions: the start cell is about one
    // spacing; it doubles until most samples find a neighbour within one cell.
    double cell = std::max(extent / std::sqrt(double(n)), extent / kMaxCellsPerAxis);
    for (int attempt = 0; attempt < 64; ++attempt, cell *= 2) {
      const Grid grid = buildGrid(clouds.points, lo, hi, cell, threads);
      const double limit = cell * cell;
      parallelFor(samples, threads, [&](std::size_t s) {
        const std::uint64_t i = lo + (s * n) / samples;
        const float* p = clouds.points[i].position;
        double best = inf;
        forNeighbours(grid, p, [&](std::uint32_t j) {
          if (j == i) return false;
          const double d = squaredDistance(p, clouds.points[j].position);
          if (d > 0 && d < best) best = d;
          return false;
        });
        nearest[s] = best <= limit ? std::sqrt(best) : inf;
      });
      const std::size_t found =
          std::count_if(nearest.begin(), nearest.end(), [&](double d) { return d < inf; });
      if (2 * found > samples) break;
    }
    all.insert(all.end(), nearest.begin(), nearest.end());
  }
  if (all.empty()) return 0;
  const std::size_t mid = all.size() / 2;
  std::nth_element(all.begin(), all.begin() + mid, all.end());
  const double median = all[mid];
  return median < inf ? median : 0;
}

std::vector<std::uint8_t> findDuplicates(const Clouds& clouds, double radius, int threads) {
  threads = threadCount(threads);
  const std::vector<CloudPoint>& points = clouds.points;
  std::vector<std::uint8_t> duplicate(points.size(), 0);
  const std::size_t k = clouds.overlapCameras.size();
  if (radius <= 0 || k < 2 || points.empty()) return duplicate;
  const double extent = largestExtent(points, 0, points.size(), threads);
  if (extent / radius > kMaxCellsPerAxis)
    throw Error("-radius: " + std::to_string(radius) + " is too small for clouds " +
                std::to_string(extent) + " across");
  std::vector<Box> boxes(k);
  parallelFor(k, threads, [&](std::size_t c) {
    boxes[c] = grownBox(points, clouds.begin[c], clouds.begin[c + 1], radius);
  });
  const std::vector<std::vector<Neighbour>> neighbours = spatialNeighbours(clouds, boxes);
  const Grid grid = buildGrid(points, 0, points.size(), radius, threads);
  const double limit = radius * radius;
  const bool anyMasks = !clouds.masks.empty();
  const auto clusterOf = [&](std::uint64_t j) {
    return static_cast<std::size_t>(std::upper_bound(clouds.begin.begin(), clouds.begin.end(), j) -
                                    clouds.begin.begin() - 1);
  };
  // Whether j, of another cluster, repeats point q of cluster c: near, facing the
  // same way, and, when both clusters have patches and share cameras, both
  // patches listing a shared camera. The relation is symmetric.
  const auto repeats = [&](std::uint64_t q, std::size_t c, std::uint64_t j) {
    if (j >= clouds.begin[c] && j < clouds.begin[c + 1]) return false;
    const CloudPoint& pq = points[q];
    const CloudPoint& pj = points[j];
    if (squaredDistance(pq.position, pj.position) > limit) return false;
    const double dot = double(pq.normal[0]) * pj.normal[0] + double(pq.normal[1]) * pj.normal[1] +
                       double(pq.normal[2]) * pj.normal[2];
    if (dot < 0) return false;
    const std::size_t a = clusterOf(j);
    const auto it =
        std::lower_bound(neighbours[c].begin(), neighbours[c].end(), a,
                         [](const Neighbour& n, std::size_t value) { return n.cluster < value; });
    if (it == neighbours[c].end() || it->cluster != a) return false;
    if (!anyMasks || !clouds.hasPatches[c] || !clouds.hasPatches[a] || it->bits.empty())
      return true;
    for (const auto& [bitMine, bitTheirs] : it->bits)
      if ((clouds.masks[q] >> bitMine & 1) && (clouds.masks[j] >> bitTheirs & 1)) return true;
    return false;
  };

  if (clouds.ranks.empty()) {
    // Without ranks the order is the cluster order: a point of cluster c goes when a
    // kept point of an earlier cluster repeats it. Those flags are final before c
    // starts, so c's points are decided side by side.
    for (std::size_t c = 1; c < k; ++c) {
      const std::vector<Neighbour>& near = neighbours[c];
      if (near.empty() || near.front().cluster > c) continue;
      const std::uint64_t lo = clouds.begin[c], hi = clouds.begin[c + 1];
      const std::size_t blocks = static_cast<std::size_t>((hi - lo + kBlock - 1) / kBlock);
      parallelFor(blocks, threads, [&](std::size_t b) {
        const std::uint64_t end = std::min<std::uint64_t>(hi, lo + (b + 1) * kBlock);
        for (std::uint64_t q = lo + b * kBlock; q < end; ++q) {
          const float* p = points[q].position;
          if (std::none_of(near.begin(), near.end(), [&](const Neighbour& n) {
                return n.cluster < c && boxes[n.cluster].contains(p);
              }))
            continue;
          duplicate[q] = forNeighbours(grid, p, [&](std::uint32_t j) {
            return j < lo && !duplicate[j] && repeats(q, c, j);
          });
        }
      });
    }
    return duplicate;
  }

  // The seam: points that repeat some point of another cluster. Only they can be
  // duplicates, and only of each other.
  std::vector<std::uint8_t> seam(points.size(), 0);
  for (std::size_t c = 0; c < k; ++c) {
    if (neighbours[c].empty()) continue;
    const std::uint64_t lo = clouds.begin[c], hi = clouds.begin[c + 1];
    const std::size_t blocks = static_cast<std::size_t>((hi - lo + kBlock - 1) / kBlock);
    parallelFor(blocks, threads, [&](std::size_t b) {
      const std::uint64_t end = std::min<std::uint64_t>(hi, lo + (b + 1) * kBlock);
      for (std::uint64_t q = lo + b * kBlock; q < end; ++q) {
        const float* p = points[q].position;
        if (std::none_of(neighbours[c].begin(), neighbours[c].end(),
                         [&](const Neighbour& n) { return boxes[n.cluster].contains(p); }))
          continue;
        seam[q] = forNeighbours(grid, p, [&](std::uint32_t j) { return repeats(q, c, j); });
      }
    });
  }
  std::vector<std::uint32_t> order;
  for (std::uint64_t q = 0; q < points.size(); ++q)
    if (seam[q]) order.push_back(static_cast<std::uint32_t>(q));
  // The better points first: more images in the patch, then the higher score, then
  // the earlier cluster and point.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    const PatchRank& a = clouds.ranks[x];
    const PatchRank& b = clouds.ranks[y];
    if (a.images != b.images) return a.images > b.images;
    return a.quality > b.quality;
  });
  // Each seam point in turn stays unless a point that stayed before it repeats it.
  // seam[j] == 2 marks a point that stays.
  for (std::uint32_t q : order) {
    const std::size_t c = clusterOf(q);
    const bool repeated = forNeighbours(grid, points[q].position, [&](std::uint32_t j) {
      return seam[j] == 2 && repeats(q, c, j);
    });
    if (repeated)
      duplicate[q] = 1;
    else
      seam[q] = 2;
  }
  return duplicate;
}

}  // namespace korvane::merge
