#include "merge/merge.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "merge/input.h"
#include "merge/patch.h"
#include "merge/workspace.h"
#include "util/error.h"
#include "util/format.h"
#include "util/output_file.h"
#include "util/output_names.h"
#include "util/parallel.h"

namespace korvane::merge {
namespace {

// Work items of this many points keep every thread busy without a per-point cost.
constexpr std::size_t kBlock = 1 << 14;
constexpr std::size_t kSpacingSamples = 1000;

// All hardware threads for 0; never more than there are, as in korvane.
int threadCount(int threads) {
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
std::int64_t cellIndex(const Grid& grid, const float* p, int axis) {
  const double at = (p[axis] - grid.origin[axis]) * grid.perCell;
  return at >= 0 ? static_cast<std::int64_t>(at) : static_cast<std::int64_t>(std::floor(at));
}

std::uint64_t bucketOf(const Grid& grid, std::int64_t x, std::int64_t y, std::int64_t z) {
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

std::uint64_t bucketOfPoint(const Grid& grid, const float* p) {
  return bucketOf(grid, cellIndex(grid, p, 0), cellIndex(grid, p, 1), cellIndex(grid, p, 2));
}

// Builds the grid over points [lo, hi). The cell must be small enough against
// the points' extent that cell numbers fit 53 bits; callers check that.
// A two-pass counting sort that runs on all threads: the points go to ranges of
// buckets first, chunk by chunk, then each range sorts its points into its
// buckets. Both passes keep the points' order, so each bucket lists its points
// in ascending order whatever the number of threads.
Grid buildGrid(const std::vector<CloudPoint>& points, std::uint64_t lo, std::uint64_t hi,
               double cell, int threads) {
  Grid grid;
  // A hair wider than asked: the product with 1 / cell may round either way, and
  // two points `cell` apart must never land two cells apart.
  grid.cell = cell * (1 + 1e-9);
  grid.perCell = 1 / grid.cell;
  const std::size_t n = static_cast<std::size_t>(hi - lo);
  const Bounds bounds = boundsOf(points, lo, hi, threads);
  for (int a = 0; a < 3; ++a) grid.origin[a] = n == 0 ? 0 : bounds.low[a];
  int bucketBits = 0;
  while ((std::uint64_t{1} << bucketBits) < n) ++bucketBits;
  const std::uint64_t buckets = std::uint64_t{1} << bucketBits;
  grid.bucketMask = buckets - 1;
  // At least 1024 ranges, and few enough buckets per range that a bucket's
  // number within its range fits 16 bits.
  const int rangeBits = std::min(bucketBits, std::max(10, bucketBits - 16));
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

double squaredDistance(const float* a, const float* b) {
  const double dx = double(a[0]) - b[0], dy = double(a[1]) - b[1], dz = double(a[2]) - b[2];
  return dx * dx + dy * dy + dz * dz;
}

double largestExtent(const std::vector<CloudPoint>& points, std::uint64_t lo, std::uint64_t hi,
                     int threads) {
  if (hi <= lo) return 0;
  const Bounds bounds = boundsOf(points, lo, hi, threads);
  double extent = 0;
  for (int a = 0; a < 3; ++a) extent = std::max(extent, double(bounds.high[a]) - bounds.low[a]);
  return extent;
}

// Cell numbers stay exact in a double and in 64 bits below this many cells per axis.
constexpr double kMaxCellsPerAxis = 1e15;

// Two clusters that share cameras: for each shared camera, its bit in the later
// cluster's masks and in the earlier one's.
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

std::vector<std::vector<Neighbour>> earlierNeighbours(const Clouds& clouds) {
  const std::size_t k = clouds.overlapCameras.size();
  std::vector<std::vector<Neighbour>> result(k);
  for (std::size_t c = 0; c < k; ++c) {
    const std::vector<int>& mine = clouds.overlapCameras[c];
    for (std::size_t a = 0; a < c; ++a) {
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
      if (!n.bits.empty()) result[c].push_back(std::move(n));
    }
  }
  return result;
}

std::string clusterList(const std::vector<std::size_t>& clusters) {
  std::string text;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (i > 0) text += i + 1 == clusters.size() ? " and " : ", ";
    text += std::to_string(clusters[i]);
  }
  return text;
}

std::string replaceExtension(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
    return path.substr(0, dot) + ".txt";
  return path + ".txt";
}

}  // namespace

void MergeOptions::check() const {
  if (bundlePath.empty()) throw Error("no bundle file given (use -i bundle.rd.out)");
  if (!(radius >= 0) || !std::isfinite(radius))
    throw Error("-radius: " + std::to_string(radius) + " is not a distance of 0 or more");
  if (threads < 0) throw Error("-threads: " + std::to_string(threads) + " is below 1");
}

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
  const std::vector<std::vector<Neighbour>> neighbours = earlierNeighbours(clouds);
  const double extent = largestExtent(points, 0, points.size(), threads);
  if (extent / radius > kMaxCellsPerAxis)
    throw Error("-radius: " + std::to_string(radius) + " is too small for clouds " +
                std::to_string(extent) + " across");
  // Only clusters that some later cluster shares cameras with are ever searched.
  const Grid grid = buildGrid(points, 0, points.size(), radius, threads);
  const double limit = radius * radius;
  const bool anyMasks = !clouds.masks.empty();
  std::vector<Box> boxes(k);
  parallelFor(k, threads, [&](std::size_t c) {
    boxes[c] = grownBox(points, clouds.begin[c], clouds.begin[c + 1], radius);
  });
  for (std::size_t c = 1; c < k; ++c) {
    if (neighbours[c].empty()) continue;
    const std::uint64_t lo = clouds.begin[c], hi = clouds.begin[c + 1];
    const std::size_t blocks = static_cast<std::size_t>((hi - lo + kBlock - 1) / kBlock);
    // Each point of c reads only the flags of earlier clusters, which are final.
    parallelFor(blocks, threads, [&](std::size_t b) {
      const std::uint64_t end = std::min<std::uint64_t>(hi, lo + (b + 1) * kBlock);
      for (std::uint64_t q = lo + b * kBlock; q < end; ++q) {
        const CloudPoint& pq = points[q];
        if (std::none_of(neighbours[c].begin(), neighbours[c].end(), [&](const Neighbour& n) {
              return boxes[n.cluster].contains(pq.position);
            }))
          continue;
        duplicate[q] = forNeighbours(grid, pq.position, [&](std::uint32_t j) {
          if (j >= lo || duplicate[j]) return false;
          const CloudPoint& pj = points[j];
          if (squaredDistance(pq.position, pj.position) > limit) return false;
          const double dot = double(pq.normal[0]) * pj.normal[0] +
                             double(pq.normal[1]) * pj.normal[1] +
                             double(pq.normal[2]) * pj.normal[2];
          if (dot < 0) return false;
          const std::size_t a = static_cast<std::size_t>(
              std::upper_bound(clouds.begin.begin(), clouds.begin.end(), std::uint64_t{j}) -
              clouds.begin.begin() - 1);
          const auto it = std::lower_bound(
              neighbours[c].begin(), neighbours[c].end(), a,
              [](const Neighbour& n, std::size_t value) { return n.cluster < value; });
          if (it == neighbours[c].end() || it->cluster != a) return false;
          if (!anyMasks || !clouds.hasPatches[c] || !clouds.hasPatches[a]) return true;
          for (const auto& [bitMine, bitTheirs] : it->bits)
            if ((clouds.masks[q] >> bitMine & 1) && (clouds.masks[j] >> bitTheirs & 1)) return true;
          return false;
        });
      }
    });
  }
  return duplicate;
}

std::string reportText(const MergeReport& report) {
  std::string text;
  std::uint64_t read = 0, removed = 0;
  std::size_t clouds = 0, withPatches = 0;
  std::vector<std::size_t> missing;
  for (std::size_t c = 0; c < report.read.size(); ++c) {
    read += report.read[c];
    removed += report.removed[c];
    if (report.missing[c])
      missing.push_back(c);
    else
      ++clouds;
    if (report.patches[c]) ++withPatches;
  }
  text += "clusters         " + std::to_string(report.read.size()) + " (" + std::to_string(clouds) +
          " clouds, " + std::to_string(withPatches) + " with patches; missing: " +
          (missing.empty() ? std::string("none") : clusterList(missing)) + ")\n";
  text += "radius           ";
  appendGeneral(text, report.radius);
  if (report.radiusGiven) {
    text += " (-radius)\n";
  } else {
    text += " (";
    appendGeneral(text, kRadiusPerSpacing);
    text += " x the median point spacing ";
    appendGeneral(text, report.spacing);
    text += ")\n";
  }
  for (std::size_t c = 0; c < report.read.size(); ++c) {
    std::string line = "cluster " + std::to_string(c);
    padField(line, 0, 17);
    if (report.missing[c]) {
      line += "missing\n";
    } else {
      line += std::to_string(report.read[c]) + " points read, " +
              std::to_string(report.removed[c]) + " duplicates removed\n";
    }
    text += line;
  }
  text += "points read      " + std::to_string(read) + "\n";
  text += "duplicates       " + std::to_string(removed) + " removed\n";
  text += "points written   " + std::to_string(report.written) + " to " + report.outputPath + "\n";
  return text;
}

MergeReport runMerge(const MergeOptions& options) {
  options.check();
  const int threads = threadCount(options.threads);
  const Workspace ws = loadWorkspace(options.bundlePath);
  const std::size_t k = ws.clusters.size();
  const std::string models = ws.dir + "models/";
  if (k == 0) throw Error(printable(ws.dir + kClustersMatrixName) + ": no clusters to merge");

  std::vector<std::size_t> missing;
  for (std::size_t c = 0; c < k; ++c)
    if (!ws.clusters[c].hasCloud) missing.push_back(c);
  if (!missing.empty() && (!options.allowMissing || missing.size() == k)) {
    std::string names;
    for (std::size_t c : missing) names += (names.empty() ? "" : ", ") + optionFileName(c) + ".ply";
    throw Error(printable(models) + ": " +
                (missing.size() == k ? std::string("no cluster has a cloud")
                                     : std::string("no cloud for ") +
                                           (missing.size() == 1 ? "cluster " : "clusters ") +
                                           clusterList(missing)) +
                " (" + names + "; pmvs2 failed or has not run" +
                (missing.size() == k ? ")" : "; -allow-missing merges the others)"));
  }

  MergeReport report;
  report.outputPath = options.outputPath.empty() ? models + "merged.ply" : options.outputPath;
  report.reportPath = replaceExtension(report.outputPath);
  if (report.reportPath == report.outputPath) report.reportPath += ".txt";  // -o x.txt
  // Created first so that a folder without write permission fails before the long read.
  OutputFile cloudFile = createOutput(report.outputPath);
  OutputFile reportFile = createOutput(report.reportPath);

  // The headers first: they size the one array that holds every point.
  std::vector<PlyHeader> headers(k);
  Clouds clouds;
  clouds.begin.assign(k + 1, 0);
  clouds.hasPatches.assign(k, false);
  clouds.overlapCameras.resize(k);
  bool anyPatches = false;
  for (std::size_t c = 0; c < k; ++c) {
    const ClusterFiles& cluster = ws.clusters[c];
    clouds.overlapCameras[c] = cluster.overlapCameras;
    std::uint64_t count = 0;
    if (cluster.hasCloud) {
      InputFile file = openInput(cluster.plyPath);
      headers[c] = readPlyHeader(file);
      count = headers[c].vertexCount;
      clouds.hasPatches[c] = cluster.hasPatches;
      anyPatches = anyPatches || cluster.hasPatches;
    }
    clouds.begin[c + 1] = clouds.begin[c] + count;
  }
  if (clouds.begin[k] > std::numeric_limits<std::uint32_t>::max())
    throw Error(printable(models) + ": " + std::to_string(clouds.begin[k]) +
                " points in all, more than the 4294967295 a merge holds");
  clouds.points.resize(clouds.begin[k]);
  if (anyPatches) clouds.masks.assign(clouds.begin[k], 0);

  // One cluster per task; the first failing cluster in cluster order is reported,
  // whatever the order the threads met the failures in.
  std::vector<std::string> errors(k);
  parallelFor(k, threads, [&](std::size_t c) {
    const ClusterFiles& cluster = ws.clusters[c];
    if (!cluster.hasCloud) return;
    try {
      InputFile file = openInput(cluster.plyPath);
      if (!skipBytes(file, headers[c].headerBytes))
        throw Error(file.path + ": the file changed while it was read");
      CloudPoint* out = clouds.points.data() + clouds.begin[c];
      readPlyVertices(file, headers[c], out);
      if (cluster.hasPatches) {
        InputFile patches = openInput(cluster.patchPath);
        const std::uint64_t lines =
            readPatchHeader(patches, headers[c].vertexCount, cluster.plyPath);
        readPatches(patches, lines, headers[c].vertexCount, out, cluster.overlapCameras,
                    ws.cameraCount, clouds.masks.data() + clouds.begin[c]);
      }
    } catch (const Error& e) {
      errors[c] = e.what();
    }
  });
  for (const std::string& e : errors)
    if (!e.empty()) throw Error(e);

  report.radiusGiven = options.radius > 0;
  if (!report.radiusGiven) report.spacing = medianSpacing(clouds, threads);
  report.radius = report.radiusGiven ? options.radius : kRadiusPerSpacing * report.spacing;
  const std::vector<std::uint8_t> duplicate = findDuplicates(clouds, report.radius, threads);

  report.read.assign(k, 0);
  report.removed.assign(k, 0);
  report.missing.assign(k, false);
  report.patches.assign(k, false);
  for (std::size_t c = 0; c < k; ++c) {
    report.missing[c] = !ws.clusters[c].hasCloud;
    report.patches[c] = clouds.hasPatches[c];
    report.read[c] = clouds.begin[c + 1] - clouds.begin[c];
    for (std::uint64_t i = clouds.begin[c]; i < clouds.begin[c + 1]; ++i)
      report.removed[c] += duplicate[i];
    report.written += report.read[c] - report.removed[c];
  }

  writeOutput(cloudFile, plyHeaderText(report.written, options.ascii));
  // Blocks are formatted side by side and written in order.
  const std::size_t n = clouds.points.size();
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  const std::size_t batch = static_cast<std::size_t>(threads) * 4;
  std::vector<std::string> texts(batch);
  std::vector<CloudPoint> kept;
  for (std::size_t b0 = 0; b0 < blocks; b0 += batch) {
    const std::size_t count = std::min(batch, blocks - b0);
    parallelFor(count, threads, [&](std::size_t t) {
      std::string& text = texts[t];
      text.clear();
      const std::size_t lo = (b0 + t) * kBlock, hi = std::min(n, lo + kBlock);
      std::size_t run = lo;
      for (std::size_t i = lo; i <= hi; ++i) {
        if (i == hi || duplicate[i]) {
          appendPlyPoints(text, clouds.points.data() + run, i - run, options.ascii);
          run = i + 1;
        }
      }
    });
    for (std::size_t t = 0; t < count; ++t) writeOutput(cloudFile, texts[t]);
  }
  // The cloud and its report appear together, or neither does.
  HeldOutputs held(folderOf(report.outputPath));
  writeOutput(reportFile, reportText(report));
  commitOutput(cloudFile);
  commitOutput(reportFile);
  held.commit();
  return report;
}

}  // namespace korvane::merge
