#include "similarity/similarity.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "util/parallel.h"

namespace korvane {
namespace {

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

std::size_t paddedLength(std::size_t count) { return (count / kLanes + 1) * kLanes; }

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

void crossCosinesScalar(const Observations& obs, std::size_t b, std::size_t length,
                        const std::array<float, 3>& c, Entry* out) {
  for (std::size_t e = b; e < b + length; ++e, ++out) {
    const Direction v = unitDirection(c, obs.px[e], obs.py[e], obs.pz[e]);
    float d = cosine({obs.ux[e], obs.uy[e], obs.uz[e]}, v);
    if (std::isnan(d)) d = std::numeric_limits<float>::quiet_NaN();
    *out = static_cast<Entry>(static_cast<std::uint32_t>(obs.index[e])) << 32 |
           std::bit_cast<std::uint32_t>(d);
  }
}

#if defined(__x86_64__)
__attribute__((target("avx"))) void crossCosinesAvx(const Observations& obs, std::size_t b,
                                                    std::size_t length,
                                                    const std::array<float, 3>& c, Entry* out) {
  const __m256 cx = _mm256_set1_ps(c[0]), cy = _mm256_set1_ps(c[1]), cz = _mm256_set1_ps(c[2]);
  const __m256 nan = _mm256_set1_ps(std::numeric_limits<float>::quiet_NaN());
  for (std::size_t e = b; e < b + length; e += 8, out += 8) {
    __m256 x = _mm256_sub_ps(cx, _mm256_loadu_ps(&obs.px[e]));
    __m256 y = _mm256_sub_ps(cy, _mm256_loadu_ps(&obs.py[e]));
    __m256 z = _mm256_sub_ps(cz, _mm256_loadu_ps(&obs.pz[e]));
    const __m256 len = _mm256_sqrt_ps(_mm256_add_ps(
        _mm256_add_ps(_mm256_mul_ps(x, x), _mm256_mul_ps(y, y)), _mm256_mul_ps(z, z)));
    x = _mm256_div_ps(x, len);
    y = _mm256_div_ps(y, len);
    z = _mm256_div_ps(z, len);
    __m256 d = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(&obs.ux[e]), x),
                                           _mm256_mul_ps(_mm256_loadu_ps(&obs.uy[e]), y)),
                             _mm256_mul_ps(_mm256_loadu_ps(&obs.uz[e]), z));
    d = _mm256_blendv_ps(d, nan, _mm256_cmp_ps(d, d, _CMP_UNORD_Q));
    const __m256 keys =
        _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&obs.index[e])));
    const __m256 lo = _mm256_unpacklo_ps(d, keys);  // entries 0, 1, 4, 5
    const __m256 hi = _mm256_unpackhi_ps(d, keys);  // entries 2, 3, 6, 7
    _mm256_storeu_ps(reinterpret_cast<float*>(out), _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(reinterpret_cast<float*>(out + 4), _mm256_permute2f128_ps(lo, hi, 0x31));
  }
}
#endif

std::atomic<bool> scalarCosines{false};

CrossCosines chooseCrossCosines() {
#if defined(__x86_64__)
  if (!scalarCosines && __builtin_cpu_supports("avx")) return crossCosinesAvx;
#endif
  return crossCosinesScalar;
}

// w[k] = -(q * q) for the angle w[k] in radians, q being the angle in degrees (converted in
// double precision, then rounded) divided by 30.
#if defined(__x86_64__)
__attribute__((target_clones("avx", "default")))
#endif
void anglesToExponents(float* w, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    const float degrees = static_cast<float>(static_cast<double>(w[k]) * 180.0 / std::numbers::pi);
    const float q = degrees / 30.0f;
    w[k] = -(q * q);
  }
}

// The merge of one pair runs as this many independent merges over consecutive ranges of
// point indices, interleaved, so that their dependency chains overlap.
constexpr int kMerges = 4;

// The mean weight over the union of two sorted entry lists (each ended by a kEnd entry), 0
// when the union is empty. An index that occurs m and m' times is taken max(m, m') times.
// `buf` holds na + nb + kMerges floats.
float unionSimilarity(const Entry* a, std::size_t na, const Entry* b, std::size_t nb, float* buf) {
  std::size_t beginA[kMerges + 1], beginB[kMerges + 1];
  Entry limit[kMerges];
  beginA[0] = beginB[0] = 0;
  for (int s = 1; s < kMerges; ++s) {
    std::size_t p = std::max(na * static_cast<std::size_t>(s) / kMerges, beginA[s - 1]);
    while (p > beginA[s - 1] && (a[p - 1] >> 32) == (a[p] >> 32)) --p;
    beginA[s] = p;
    limit[s - 1] = a[p] >> 32 << 32;
    beginB[s] =
        static_cast<std::size_t>(std::lower_bound(b + beginB[s - 1], b + nb, limit[s - 1]) - b);
  }
  limit[kMerges - 1] = static_cast<Entry>(kEnd) << 32;
  beginA[kMerges] = na;
  beginB[kMerges] = nb;

  const Entry* pa[kMerges];
  const Entry* pb[kMerges];
  float* start[kMerges];
  float* out[kMerges];
  std::size_t rounds = 0;
  for (int s = 0; s < kMerges; ++s) {
    pa[s] = a + beginA[s];
    pb[s] = b + beginB[s];
    start[s] = out[s] = buf + beginA[s] + beginB[s] + s;
    rounds = std::max(rounds, beginA[s + 1] - beginA[s] + beginB[s + 1] - beginB[s]);
  }
  // Branch-free: a merge that has reached its limit keeps rewriting the slot after its output.
  for (std::size_t r = 0; r < rounds; ++r) {
    for (int s = 0; s < kMerges; ++s) {
      const Entry ea = *pa[s];
      const Entry eb = *pb[s];
      const Entry e = std::min(ea, eb);
      const bool live = e < limit[s];
      *out[s] = std::bit_cast<float>(static_cast<std::uint32_t>(e));
      out[s] += live;
      pa[s] += live & (ea <= eb);
      pb[s] += live & (eb <= ea);
    }
  }

  std::size_t entries = 0;
  for (int s = 0; s < kMerges; ++s) {
    float* w = start[s];
    const std::size_t count = static_cast<std::size_t>(out[s] - start[s]);
    entries += count;
    // Separate passes over the entries let the library calls of neighbouring entries overlap.
    for (std::size_t k = 0; k < count; ++k) w[k] = std::acos(w[k]);
    anglesToExponents(w, count);
    for (std::size_t k = 0; k < count; ++k) w[k] = std::exp(w[k]);
  }
  // A NaN angle (rounded cosine outside [-1, 1], or a point at a camera centre) stays NaN
  // to here and adds nothing.
  float sum = 0.0f;
  for (int s = 0; s < kMerges; ++s) {
    for (const float* w = start[s]; w < out[s]; ++w) {
      if (!std::isnan(*w)) sum += *w;
    }
  }
  return entries == 0 ? 0.0f : sum / static_cast<float>(entries);
}

// For every point, the cameras that observe it in ascending order, each once with the
// number of its observations of the point and the unit direction to its centre.
struct Observers {
  std::vector<std::size_t> begin;  // point k: [begin[k], begin[k + 1])
  std::vector<int> camera;
  std::vector<int> times;
  std::vector<Direction> direction;
};

Observers invertObservations(const Observations& obs, std::size_t pointCount) {
  Observers inv;
  const std::size_t n = obs.count.size();
  inv.begin.assign(pointCount + 1, 0);
  auto forEachDistinct = [&](std::size_t c, auto&& visit) {
    const std::size_t b = obs.begin[c];
    const std::size_t end = b + static_cast<std::size_t>(obs.count[c]);
    for (std::size_t e = b; e < end;) {
      std::size_t next = e + 1;
      while (next < end && obs.index[next] == obs.index[e]) ++next;
      visit(e, static_cast<int>(next - e));
      e = next;
    }
  };
  for (std::size_t c = 0; c < n; ++c) {
    forEachDistinct(
        c, [&](std::size_t e, int) { ++inv.begin[static_cast<std::size_t>(obs.index[e]) + 1]; });
  }
  for (std::size_t k = 0; k < pointCount; ++k) inv.begin[k + 1] += inv.begin[k];
  const std::size_t total = inv.begin[pointCount];
  inv.camera.resize(total);
  inv.times.resize(total);
  inv.direction.resize(total);
  std::vector<std::size_t> fill(inv.begin.begin(), inv.begin.end() - 1);
  for (std::size_t c = 0; c < n; ++c) {
    forEachDistinct(c, [&](std::size_t e, int times) {
      const std::size_t slot = fill[static_cast<std::size_t>(obs.index[e])]++;
      inv.camera[slot] = static_cast<int>(c);
      inv.times[slot] = times;
      inv.direction[slot] = {obs.ux[e], obs.uy[e], obs.uz[e]};
    });
  }
  return inv;
}

// Per-thread scratch, handed out row by row so that no row allocates.
struct Scratch {
  std::vector<Entry> entriesA, entriesB;  // union: the two blocks of a pair with their cosines
  std::vector<float> merged;              // union: the cosines, then weights, of the union
  std::vector<float> sum;                 // shared: running sums per camera of the row
  std::vector<int> entries;               // shared: entry counts per camera of the row
  std::vector<int> touched;               // shared: cameras with a nonzero count
};

class ScratchPool {
 public:
  std::unique_ptr<Scratch> acquire() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return std::make_unique<Scratch>();
    auto s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void release(std::unique_ptr<Scratch> s) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(s));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Scratch>> free_;
};

// Prints the progress line of row i once rows 0..i are all finished, so the lines come in
// camera order whatever order the threads finish in.
class Progress {
 public:
  Progress(std::ostream& out, std::size_t rows, StageCounter* counter, bool pairs)
      : out_(out), done_(rows, 0), counter_(counter), pairs_(pairs) {
    const std::uint64_t n = rows;
    startCounting(counter_, pairs_ ? n * (n + 1) / 2 : n);
  }
  void rowDone(std::size_t i) {
    // Row i of the union pairs camera i with each later one: its share of the work.
    count(counter_, pairs_ ? done_.size() - i : 1);
    std::lock_guard<std::mutex> lock(mutex_);
    done_[i] = 1;
    while (next_ < done_.size() && done_[next_]) {
      line_ = "Computing similarities for Camera  ";
      line_ += std::to_string(next_);
      line_ += '\n';
      out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
      out_.flush();
      ++next_;
    }
  }

 private:
  std::ostream& out_;
  std::mutex mutex_;
  std::vector<char> done_;
  std::size_t next_ = 0;
  std::string line_;
  StageCounter* counter_;
  bool pairs_;
};

void buildUnion(const Observations& obs, const std::vector<Camera>& cameras, arma::mat& similarity,
                int threads, Progress& progress) {
  const std::size_t n = cameras.size();
  double* mem = similarity.memptr();
  const CrossCosines crossCosines = chooseCrossCosines();
  ScratchPool pool;
  parallelFor(n, threads, [&](std::size_t i) {
    auto scratch = pool.acquire();
    scratch->entriesA.resize(obs.longestBlock);
    scratch->entriesB.resize(obs.longestBlock);
    scratch->merged.resize(2 * obs.longestBlock + kMerges);
    Entry* entriesA = scratch->entriesA.data();
    Entry* entriesB = scratch->entriesB.data();
    const std::size_t bi = obs.begin[i];
    const std::size_t ni = static_cast<std::size_t>(obs.count[i]);
    mem[i * n + i] = 1.0;
    for (std::size_t j = i + 1; j < n; ++j) {
      const std::size_t bj = obs.begin[j];
      const std::size_t nj = static_cast<std::size_t>(obs.count[j]);
      crossCosines(obs, bi, paddedLength(ni), cameras[j].C, entriesA);
      crossCosines(obs, bj, paddedLength(nj), cameras[i].C, entriesB);
      const double s = unionSimilarity(entriesA, ni, entriesB, nj, scratch->merged.data());
      mem[j * n + i] = s;
      mem[i * n + j] = s;
    }
    pool.release(std::move(scratch));
    progress.rowDone(i);
  });
}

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

void buildShared(const Observations& obs, const Observers& inv, std::size_t n,
                 arma::mat& similarity, int threads, Progress& progress) {
  double* mem = similarity.memptr();
  ScratchPool pool;
  parallelFor(n, threads, [&](std::size_t i) {
    auto scratch = pool.acquire();
    scratch->sum.resize(n, 0.0f);
    scratch->entries.resize(n, 0);
    float* sum = scratch->sum.data();
    int* entries = scratch->entries.data();
    auto& touched = scratch->touched;
    touched.clear();
    mem[i * n + i] = 1.0;
    const std::size_t b = obs.begin[i];
    const std::size_t end = b + static_cast<std::size_t>(obs.count[i]);
    // Ascending point order, so every pair's sum runs over its shared points in order.
    for (std::size_t e = b; e < end;) {
      const int k = obs.index[e];
      std::size_t next = e + 1;
      while (next < end && obs.index[next] == k) ++next;
      const int timesI = static_cast<int>(next - e);
      e = next;
      std::size_t o = inv.begin[static_cast<std::size_t>(k)];
      const std::size_t oEnd = inv.begin[static_cast<std::size_t>(k) + 1];
      while (inv.camera[o] != static_cast<int>(i)) ++o;
      const Direction a = inv.direction[o];
      for (++o; o < oEnd; ++o) {
        const std::size_t j = static_cast<std::size_t>(inv.camera[o]);
        const int times = std::min(timesI, inv.times[o]);
        if (entries[j] == 0) touched.push_back(static_cast<int>(j));
        addSharedPoint(sum[j], entries[j], times, a, inv.direction[o]);
      }
    }
    for (int t : touched) {
      const std::size_t j = static_cast<std::size_t>(t);
      const double s = sharedMean(sum[j], entries[j]);
      mem[j * n + i] = s;
      mem[i * n + j] = s;
      sum[j] = 0.0f;
      entries[j] = 0;
    }
    pool.release(std::move(scratch));
    progress.rowDone(i);
  });
}

// The matrix entry of blocks i and j of `obs`, camera i being the one of lower index in the
// scene (the row the whole matrix computes it in).
double pairSimilarity(const Observations& obs, std::size_t i, std::size_t j,
                      const std::array<float, 3>& ci, const std::array<float, 3>& cj,
                      SimilarityMode mode, Scratch& scratch) {
  const std::size_t bi = obs.begin[i], ni = static_cast<std::size_t>(obs.count[i]);
  const std::size_t bj = obs.begin[j], nj = static_cast<std::size_t>(obs.count[j]);
  if (mode == SimilarityMode::Union) {
    const CrossCosines crossCosines = chooseCrossCosines();
    scratch.entriesA.resize(obs.longestBlock);
    scratch.entriesB.resize(obs.longestBlock);
    scratch.merged.resize(2 * obs.longestBlock + kMerges);
    crossCosines(obs, bi, paddedLength(ni), cj, scratch.entriesA.data());
    crossCosines(obs, bj, paddedLength(nj), ci, scratch.entriesB.data());
    return unionSimilarity(scratch.entriesA.data(), ni, scratch.entriesB.data(), nj,
                           scratch.merged.data());
  }
  // The points of i in ascending order, as the row of i meets them.
  float sum = 0.0f;
  int entries = 0;
  std::size_t f = bj;
  const std::size_t endI = bi + ni, endJ = bj + nj;
  for (std::size_t e = bi; e < endI;) {
    const int k = obs.index[e];
    std::size_t next = e + 1;
    while (next < endI && obs.index[next] == k) ++next;
    const int timesI = static_cast<int>(next - e);
    while (f < endJ && obs.index[f] < k) ++f;
    std::size_t g = f;
    while (g < endJ && obs.index[g] == k) ++g;
    if (g > f) {
      addSharedPoint(sum, entries, std::min(timesI, static_cast<int>(g - f)),
                     {obs.ux[e], obs.uy[e], obs.uz[e]}, {obs.ux[f], obs.uy[f], obs.uz[f]});
    }
    e = next;
    f = g;
  }
  return entries == 0 ? 0.0 : static_cast<double>(sharedMean(sum, entries));
}

}  // namespace

std::vector<double> cameraSimilarities(const std::vector<Point3D>& points,
                                       const std::vector<Camera>& cameras, int q,
                                       const std::vector<int>& others, SimilarityMode mode) {
  // Block 0 is q, block 1 + o is others[o].
  const auto cameraAt = [&](std::size_t b) -> const Camera& {
    return cameras[static_cast<std::size_t>(b == 0 ? q : others[b - 1])];
  };
  const Observations obs = sortObservations(points, others.size() + 1, cameraAt, 1);
  Scratch scratch;
  std::vector<double> result(others.size());
  for (std::size_t o = 0; o < others.size(); ++o) {
    const int c = others[o];
    const std::size_t b = o + 1;
    if (c == q) {
      result[o] = 1.0;
    } else if (q < c) {
      result[o] = pairSimilarity(obs, 0, b, cameraAt(0).C, cameraAt(b).C, mode, scratch);
    } else {
      result[o] = pairSimilarity(obs, b, 0, cameraAt(b).C, cameraAt(0).C, mode, scratch);
    }
  }
  return result;
}

void useScalarCosinesForTesting(bool scalar) { scalarCosines = scalar; }

namespace {

void buildMatrix(const std::vector<Point3D>& points, const std::vector<Camera>& cameras,
                 arma::mat& similarity, int threads, std::ostream& progress, SimilarityMode mode,
                 StageCounter* counter) {
  const std::size_t n = cameras.size();
  const Observations obs = sortObservations(
      points, n, [&](std::size_t c) -> const Camera& { return cameras[c]; }, threads);
  Progress rows(progress, n, counter, mode == SimilarityMode::Union);
  if (mode == SimilarityMode::Union) {
    similarity.set_size(n, n);
    buildUnion(obs, cameras, similarity, threads, rows);
  } else {
    similarity.zeros(n, n);
    const Observers inv = invertObservations(obs, points.size());
    buildShared(obs, inv, n, similarity, threads, rows);
  }
}

}  // namespace

void buildSimilarityMatrix(const std::vector<Point3D>& points, const std::vector<Camera>& cameras,
                           arma::mat& similarity, int threads, std::ostream& progress,
                           SimilarityMode mode) {
  buildMatrix(points, cameras, similarity, threads, progress, mode, nullptr);
}

void SimilarityOptions::check() const {
  if (threads < 1) throw std::invalid_argument("SimilarityOptions: threads below 1");
}

void buildSimilarityMatrix(const std::vector<Point3D>& points, const std::vector<Camera>& cameras,
                           arma::mat& similarity, const SimilarityOptions& options,
                           std::ostream& progress, StageCounter* counter) {
  options.check();
  buildMatrix(points, cameras, similarity, options.threads, progress, options.mode, counter);
}

}  // namespace korvane
