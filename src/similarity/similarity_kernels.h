#pragma once

// The kernels behind the similarity: every camera's observations sorted into padded
// blocks, the per-pair union and shared merges, and the inverted index of observers.
// Shared by the whole-matrix build (similarity.cpp) and the on-demand entries
// (similarity_entries.cpp), so both round every operation the same way.

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

#include "scene/scene.h"
#include "similarity/similarity.h"
#include "util/parallel.h"

namespace korvane::similarity_kernels {

// Ends every sorted list; larger than any point index, so a merge needs no bounds tests.
constexpr int kEnd = INT_MAX;
// Blocks are padded to whole vectors of this many floats.
constexpr std::size_t kLanes = 8;

struct Direction {
  float x, y, z;
};

// The unit direction from point (x, y, z) to centre c: each square rounded, summed in the
// order x, y, z, one square root and three divisions, all in single precision.
inline Direction unitDirection(const std::array<float, 3>& c, float x, float y, float z) {
  const float ax = c[0] - x;
  const float ay = c[1] - y;
  const float az = c[2] - z;
  const float length = std::sqrt((ax * ax + ay * ay) + az * az);
  return {ax / length, ay / length, az / length};
}

inline float cosine(const Direction& a, const Direction& b) {
  return (a.x * b.x + a.y * b.y) + a.z * b.z;
}

// The weight of a point whose directions to the two cameras have cosine d. False when the
// point adds nothing: a rounded cosine outside [-1, 1] (NaN included) makes the angle NaN.
inline bool pointWeight(float d, float& weight) {
  if (!(std::fabs(d) <= 1.0f)) return false;
  const float theta = std::acos(d);
  const float degrees = static_cast<float>(static_cast<double>(theta) * 180.0 / std::numbers::pi);
  const float q = degrees / 30.0f;
  weight = std::exp(-(q * q));
  return true;
}

// Every camera's observations sorted by point index, with the point positions and the unit
// directions from the points to the camera, in structure-of-arrays form for vector loops.
// Block c holds count[c] entries from begin[c], then at least one padding entry whose index
// is kEnd, up to a whole number of vectors.
struct Observations {
  std::vector<std::size_t> begin;
  std::vector<int> count;
  std::vector<int> index;
  std::vector<float> px, py, pz;
  std::vector<float> ux, uy, uz;
  std::size_t longestBlock = 0;
};

inline std::size_t paddedLength(std::size_t count) { return (count / kLanes + 1) * kLanes; }

// Block c holds the observations of cameraAt(c), c < n.
template <typename CameraAt>
Observations sortObservations(const std::vector<Point3D>& points, std::size_t n,
                              CameraAt&& cameraAt, int threads) {
  Observations obs;
  obs.begin.resize(n + 1);
  obs.count.resize(n);
  std::size_t total = 0;
  for (std::size_t c = 0; c < n; ++c) {
    obs.begin[c] = total;
    obs.count[c] = static_cast<int>(cameraAt(c).points.size());
    total += paddedLength(cameraAt(c).points.size());
    obs.longestBlock = std::max(obs.longestBlock, paddedLength(cameraAt(c).points.size()));
  }
  obs.begin[n] = total;
  obs.index.assign(total, kEnd);
  for (auto* v : {&obs.px, &obs.py, &obs.pz, &obs.ux, &obs.uy, &obs.uz}) v->assign(total, 0.0f);

  parallelFor(n, threads, [&](std::size_t c) {
    const std::size_t b = obs.begin[c];
    const auto& list = cameraAt(c).points;
    std::copy(list.begin(), list.end(), obs.index.begin() + static_cast<std::ptrdiff_t>(b));
    std::sort(obs.index.begin() + static_cast<std::ptrdiff_t>(b),
              obs.index.begin() + static_cast<std::ptrdiff_t>(b + list.size()));
    for (std::size_t e = b; e < b + list.size(); ++e) {
      const Point3D& p = points[static_cast<std::size_t>(obs.index[e])];
      const Direction u = unitDirection(cameraAt(c).C, p.x, p.y, p.z);
      obs.px[e] = p.x;
      obs.py[e] = p.y;
      obs.pz[e] = p.z;
      obs.ux[e] = u.x;
      obs.uy[e] = u.y;
      obs.uz[e] = u.z;
    }
  });
  return obs;
}

// A merge entry: the point index in the high half, the bits of the pair's cosine for that
// point in the low half. Both cameras of a pair compute the same cosine for a shared point,
// so equal points give equal entries, and kEnd entries end every list.
using Entry = std::uint64_t;

// out[e] = entry for e-th observation of a block, with the cosine between its stored
// direction and the direction from its point to centre c, for `length` entries (a whole
// number of vectors). The vector version rounds every operation as the scalar one does; a NaN
// cosine is stored as the one default NaN, so that equal points still give equal entries.
using CrossCosines = void (*)(const Observations& obs, std::size_t b, std::size_t length,
                              const std::array<float, 3>& c, Entry* out);

// The cross-cosine kernel of this machine: the vector one where the CPU has it, unless
// useScalarCosinesForTesting chose the scalar one.
CrossCosines chooseCrossCosines();

// The merge of one pair runs as this many independent merges over consecutive ranges of
// point indices, interleaved, so that their dependency chains overlap.
constexpr int kMerges = 4;

// The mean weight over the union of two sorted entry lists (each ended by a kEnd entry), 0
// when the union is empty. An index that occurs m and m' times is taken max(m, m') times.
// `buf` holds na + nb + kMerges floats.
float unionSimilarity(const Entry* a, std::size_t na, const Entry* b, std::size_t nb, float* buf);

// For every point, the cameras that observe it in ascending order, each once with the
// number of its observations of the point and the unit direction to its centre.
struct Observers {
  std::vector<std::size_t> begin;  // point k: [begin[k], begin[k + 1])
  std::vector<int> camera;
  std::vector<int> times;
  std::vector<Direction> direction;
};

Observers invertObservations(const Observations& obs, std::size_t pointCount);

// Adds a point that the pair sees `times` times in common, with the two directions to it.
inline void addSharedPoint(float& sum, int& entries, int times, const Direction& a,
                           const Direction& b) {
  entries += times;
  float weight;
  if (pointWeight(cosine(a, b), weight)) {
    for (int t = 0; t < times; ++t) sum += weight;
  }
}

inline float sharedMean(float sum, int entries) { return sum / static_cast<float>(entries); }

// Per-thread scratch, handed out row by row so that no row allocates.
struct Scratch {
  std::vector<Entry> entriesA, entriesB;  // union: the two blocks of a pair with their cosines
  std::vector<float> merged;              // union: the cosines, then weights, of the union
  std::vector<float> sum;                 // shared: running sums per camera of the row
  std::vector<int> entries;               // shared: entry counts per camera of the row
  std::vector<int> touched;               // shared: cameras with a nonzero count
};

// The matrix entry of blocks i and j of `obs`, camera i being the one of lower index in the
// scene (the row the whole matrix computes it in).
double pairSimilarity(const Observations& obs, std::size_t i, std::size_t j,
                      const std::array<float, 3>& ci, const std::array<float, 3>& cj,
                      SimilarityMode mode, Scratch& scratch);

}  // namespace korvane::similarity_kernels
