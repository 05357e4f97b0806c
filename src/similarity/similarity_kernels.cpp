/*
 * Computes the similarity of a camera pair from sorted, padded observation blocks. In the union
 * mode a cosine kernel, vector or scalar, turns each block into entries against the other camera's
 * centre, and a merge reduces the two entry lists to a mean weight. The shared mode walks the two
 * index lists directly, using the directions stored in the blocks. A separate counting sort turns
 * the blocks around into a list of cameras per point. Sums keep a fixed order, because regrouping
 * them could change the last bits of the result.
 */
#include "similarity/similarity_kernels.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "similarity/similarity.h"

namespace korvane {
namespace similarity_kernels {
namespace {

void crossCosinesScalar(const Observations& obs, std::size_t b, std::size_t length,
                        const std::array<float, 3>& c, Entry* out) {
  for (std::size_t e = b; e < b + length; ++e, ++out) {
    const Direction v = unitDirection(c, obs.px[e], obs.py[e], obs.pz[e]);
    float d = cosine({obs.ux[e], obs.uy[e], obs.uz[e]}, v);
    // NaNs can differ in sign or payload. Without one pattern the merge could see two different
    // entries for a shared point and count it twice.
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
  // Whole vectors are read and written, so length must be a multiple of 8; the padding of each
  // block keeps the last load inside the arrays.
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
    // Unpacking works within 128-bit halves, so the halves are joined again here: 0x20 takes the
    // low ones (entries 0 to 3), 0x31 the high ones (4 to 7).
    _mm256_storeu_ps(reinterpret_cast<float*>(out), _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(reinterpret_cast<float*>(out + 4), _mm256_permute2f128_ps(lo, hi, 0x31));
  }
}
#endif

std::atomic<bool> scalarCosines{false};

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

}  // namespace

CrossCosines chooseCrossCosines() {
#if defined(__x86_64__)
  // The CPU test guards the vector kernel, whose instructions fault on a CPU without AVX.
  if (!scalarCosines && __builtin_cpu_supports("avx")) return crossCosinesAvx;
#endif
  return crossCosinesScalar;
}

// Cuts a near its quarters and b at the same point indices, so that each point falls to one merge.
// With na = 8 the cuts start from 2, 4 and 6. With na = 0 each cut reads the kEnd entry a[0], so
// the first merge takes the whole of b.
float unionSimilarity(const Entry* a, std::size_t na, const Entry* b, std::size_t nb, float* buf) {
  std::size_t beginA[kMerges + 1], beginB[kMerges + 1];
  Entry limit[kMerges];
  beginA[0] = beginB[0] = 0;
  for (int s = 1; s < kMerges; ++s) {
    // The cut moves back to the first entry of a run of equal points, since a run split over two
    // merges would be matched wrongly against b. It stops at the previous cut.
    std::size_t p = std::max(na * static_cast<std::size_t>(s) / kMerges, beginA[s - 1]);
    while (p > beginA[s - 1] && (a[p - 1] >> 32) == (a[p] >> 32)) --p;
    beginA[s] = p;
    // Clearing the cosine bits puts the limit at or below each entry of its point, so the point
    // belongs wholly to a later merge.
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
    // The extra s leaves one spare slot after each merge's output, which a finished merge keeps
    // overwriting instead of the next merge's first result.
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
      // Equal entries advance both lists but give one output: three copies against two take two
      // joint rounds and one from a alone, so three in all.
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
  // The ranges follow each other in point order, so this adds the weights in the order of a single
  // merge and the sum rounds the same.
  for (int s = 0; s < kMerges; ++s) {
    for (const float* w = start[s]; w < out[s]; ++w) {
      if (!std::isnan(*w)) sum += *w;
    }
  }
  // NaN entries still count in the divisor: weights 1 and NaN give 1 / 2.
  return entries == 0 ? 0.0f : sum / static_cast<float>(entries);
}

// A counting sort in two passes; each index must be below pointCount. With two cameras on point 0
// and one on point 1, the counts 0, 2, 1 sum up to the starts 0, 2, 3. Visiting cameras in
// ascending order leaves each point's cameras ascending.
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
    // Each block holds the directions to its own camera and so is crossed with the centre of the
    // other.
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
    // f only moves forward, so the walk is linear in the two lists. A point listed 2 times by i
    // and 3 times by j counts min(2, 3) = 2 times.
    if (g > f) {
      addSharedPoint(sum, entries, std::min(timesI, static_cast<int>(g - f)),
                     {obs.ux[e], obs.uy[e], obs.uz[e]}, {obs.ux[f], obs.uy[f], obs.uz[f]});
    }
    e = next;
    f = g;
  }
  return entries == 0 ? 0.0 : static_cast<double>(sharedMean(sum, entries));
}

}  // namespace similarity_kernels

void useScalarCosinesForTesting(bool scalar) { similarity_kernels::scalarCosines = scalar; }

}  // namespace korvane
