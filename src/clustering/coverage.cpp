#include "clustering/coverage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <queue>

#include "clustering/clustering.h"
#include "util/error.h"
#include "util/parallel.h"

namespace korvane {

void CoverageOptions::check() const {
  if (!(target > 0.0 && target <= 1.0)) {
    throw InternalError("coverage target must lie in (0, 1]");
  }
}

std::size_t coverageNeeded(double target, std::size_t stereoPoints) {
  const double whole = static_cast<double>(stereoPoints);
  const double needed = std::ceil(target * whole - whole * 1e-12);
  return needed <= 0 ? 0 : static_cast<std::size_t>(needed);
}

namespace {

// Adding `camera` to `cluster` would cover `gain` points (or did, when queued).
struct Candidate {
  std::uint32_t gain = 0;
  int cluster = 0;
  int camera = 0;
};

// Orders the queue: most points first, then the lowest cluster, then the lowest camera.
struct Worse {
  bool operator()(const Candidate& a, const Candidate& b) const {
    if (a.gain != b.gain) return a.gain < b.gain;
    if (a.cluster != b.cluster) return a.cluster > b.cluster;
    return a.camera > b.camera;
  }
};

using CandidateQueue = std::priority_queue<Candidate, std::vector<Candidate>, Worse>;

// Everything the pass keeps; only the points lost at the start get entries, so
// memory and time follow their views.
struct PassState {
  std::vector<std::vector<int>>& members;
  const CoverageOptions& options;
  std::vector<std::vector<int>> clustersOf;  // per camera: the clusters holding it
  std::vector<std::size_t> viewStart;        // per lost point: where its cameras start in `views`
  std::vector<int> views;                    // distinct cameras of each lost point, ascending
  std::vector<std::vector<int>> touching;  // per lost point: the clusters holding one camera of it
  std::vector<char> covered;               // per lost point: covered since
  std::vector<std::size_t> lostStart;      // per camera: where its lost points start in `lostOf`
  std::vector<int> lostOf;                 // lost points each camera sees
  std::size_t coveredCount = 0;            // stereo points covered now
  std::size_t added = 0;
};

bool holds(const PassState& s, int cluster, int camera) {
  const std::vector<int>& of = s.clustersOf[camera];
  return std::find(of.begin(), of.end(), cluster) != of.end();
}

bool touches(const PassState& s, int lost, int cluster) {
  const std::vector<int>& t = s.touching[lost];
  return std::find(t.begin(), t.end(), cluster) != t.end();
}

bool hasRoom(const PassState& s, int cluster) {
  return s.options.cap == 0 || s.members[cluster].size() < s.options.cap;
}

// Whether `camera` keeps `cluster` within the budget.
bool fitsBudget(const PassState& s, int cluster, int camera) {
  const ClusterBudget* budget = s.options.budget;
  return budget == nullptr ||
         budget->fitsWith(s.members[cluster], static_cast<std::size_t>(camera));
}

// The points that adding `camera` to `cluster` covers now.
std::uint32_t gainOf(const PassState& s, int cluster, int camera) {
  if (holds(s, cluster, camera)) return 0;
  std::uint32_t gain = 0;
  for (std::size_t i = s.lostStart[camera]; i < s.lostStart[camera + 1]; ++i) {
    const int p = s.lostOf[i];
    if (!s.covered[p] && touches(s, p, cluster)) ++gain;
  }
  return gain;
}

std::uint32_t uncoveredOf(const PassState& s, int camera) {
  std::uint32_t count = 0;
  for (std::size_t i = s.lostStart[camera]; i < s.lostStart[camera + 1]; ++i) {
    count += s.covered[s.lostOf[i]] == 0;
  }
  return count;
}

// Makes `camera` a member of `cluster` and books the points it covers. The cameras
// whose gain for `cluster` may have grown (they see a point the cluster now
// touches for the first time) are appended to `grown`.
void addMember(PassState& s, int cluster, int camera, std::vector<int>& grown) {
  std::vector<int>& list = s.members[cluster];
  list.insert(std::lower_bound(list.begin(), list.end(), camera), camera);
  s.clustersOf[camera].push_back(cluster);
  ++s.added;
  for (std::size_t i = s.lostStart[camera]; i < s.lostStart[camera + 1]; ++i) {
    const int p = s.lostOf[i];
    if (s.covered[p]) continue;
    if (touches(s, p, cluster)) {
      s.covered[p] = 1;
      ++s.coveredCount;
      continue;
    }
    s.touching[p].push_back(cluster);
    for (std::size_t v = s.viewStart[p]; v < s.viewStart[p + 1]; ++v) {
      if (s.views[v] != camera) grown.push_back(s.views[v]);
    }
  }
}

// Queues the exact gains of the cameras in `grown` for `cluster`. Gains only grow
// this way; everywhere else they shrink, which the queue finds out when it pops.
void queueGrown(const PassState& s, int cluster, std::vector<int>& grown, CandidateQueue& queue) {
  std::sort(grown.begin(), grown.end());
  grown.erase(std::unique(grown.begin(), grown.end()), grown.end());
  for (int q : grown) {
    const std::uint32_t gain = gainOf(s, cluster, q);
    if (gain > 0) queue.push({gain, cluster, q});
  }
  grown.clear();
}

// Fills `cluster` with the cameras sharing the most points with its members (the
// lowest camera on ties) until it has `size` members, the cap stops it or no
// camera shares a point. `seen` (per point) and `shared` (per camera) come in all
// zero and go out so.
void fillCluster(PassState& s, int cluster, std::size_t size, const Scene& scene,
                 std::vector<char>& seen, std::vector<std::uint32_t>& shared) {
  const std::vector<Camera>& cameras = scene.cameras;
  const std::vector<Point3D>& points = scene.points;
  std::vector<int> seenPoints, grown;
  while (s.members[cluster].size() < size && hasRoom(s, cluster)) {
    for (int m : s.members[cluster]) {
      for (int p : cameras[m].points) {
        if (p < 0 || static_cast<std::size_t>(p) >= points.size() || seen[p]) continue;
        seen[p] = 1;
        seenPoints.push_back(p);
      }
    }
    int best = -1;
    std::vector<int> counted;
    for (int p : seenPoints) {
      for (const View& view : viewsOf(scene, static_cast<std::size_t>(p))) {
        const int q = view.camera;
        if (q < 0 || static_cast<std::size_t>(q) >= cameras.size() || holds(s, cluster, q) ||
            !fitsBudget(s, cluster, q))
          continue;
        if (shared[q] == 0) counted.push_back(q);
        ++shared[q];
      }
      seen[p] = 0;
    }
    seenPoints.clear();
    for (int q : counted) {
      if (best < 0 || shared[q] > shared[best] || (shared[q] == shared[best] && q < best)) best = q;
    }
    for (int q : counted) shared[q] = 0;
    if (best < 0) break;
    addMember(s, cluster, best, grown);
    grown.clear();
  }
}

}  // namespace

CoverageResult addCoverageCameras(std::vector<std::vector<int>>& members, const Scene& scene,
                                  const CoverageOptions& options) {
  options.check();
  const std::vector<Camera>& cameras = scene.cameras;
  const std::size_t n = cameras.size();
  PassState s{members, options, {}, {}, {}, {}, {}, {}, {}, 0, 0};
  s.clustersOf.resize(n);
  for (std::size_t r = 0; r < members.size(); ++r) {
    for (int q : members[r]) {
      if (q < 0 || static_cast<std::size_t>(q) >= n) {
        throw InternalError("addCoverageCameras(): a cluster names a camera the scene lacks");
      }
      s.clustersOf[q].push_back(static_cast<int>(r));
    }
  }

  // One pass over all views: which stereo points no cluster covers yet. The points go
  // in blocks of a fixed size, read side by side and joined in block order, so that
  // the lists come out the same for every thread count.
  CoverageResult result;
  struct LostBlock {
    std::size_t stereo = 0, covered = 0;
    std::vector<int> views;              // the lost points' distinct cameras, one after another
    std::vector<std::size_t> viewCount;  // per lost point
    std::vector<std::vector<int>> touching;
  };
  constexpr std::size_t kBlockPoints = 1 << 15;
  std::vector<LostBlock> blocks((scene.points.size() + kBlockPoints - 1) / kBlockPoints);
  parallelFor(blocks.size(), options.threads, [&](std::size_t b) {
    LostBlock& block = blocks[b];
    std::vector<int> distinct, holders;
    const std::size_t last = std::min(scene.points.size(), (b + 1) * kBlockPoints);
    for (std::size_t p = b * kBlockPoints; p < last; ++p) {
      distinct.clear();
      for (const View& view : viewsOf(scene, p)) {
        if (view.camera >= 0 && static_cast<std::size_t>(view.camera) < n) {
          distinct.push_back(view.camera);
        }
      }
      std::sort(distinct.begin(), distinct.end());
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      if (distinct.size() < 2) continue;
      ++block.stereo;
      holders.clear();
      for (int q : distinct)
        holders.insert(holders.end(), s.clustersOf[q].begin(), s.clustersOf[q].end());
      std::sort(holders.begin(), holders.end());
      if (std::adjacent_find(holders.begin(), holders.end()) != holders.end()) {
        ++block.covered;
        continue;
      }
      block.views.insert(block.views.end(), distinct.begin(), distinct.end());
      block.viewCount.push_back(distinct.size());
      block.touching.push_back(holders);
    }
  });
  std::vector<std::uint32_t> lostCount(n + 1, 0);
  s.viewStart.push_back(0);
  for (LostBlock& block : blocks) {
    result.stereoPoints += block.stereo;
    s.coveredCount += block.covered;
    for (const std::size_t count : block.viewCount)
      s.viewStart.push_back(s.viewStart.back() + count);
    for (const int q : block.views) ++lostCount[q];
    s.views.insert(s.views.end(), block.views.begin(), block.views.end());
    for (std::vector<int>& t : block.touching) s.touching.push_back(std::move(t));
    block = LostBlock{};
  }
  const std::size_t lost = s.touching.size();
  s.covered.assign(lost, 0);
  s.lostStart.assign(n + 1, 0);
  for (std::size_t q = 0; q < n; ++q) s.lostStart[q + 1] = s.lostStart[q] + lostCount[q];
  s.lostOf.resize(s.lostStart[n]);
  {
    std::vector<std::size_t> next(s.lostStart.begin(), s.lostStart.end() - 1);
    for (std::size_t p = 0; p < lost; ++p) {
      for (std::size_t v = s.viewStart[p]; v < s.viewStart[p + 1]; ++v) {
        s.lostOf[next[s.views[v]]++] = static_cast<int>(p);
      }
    }
  }
  result.coveredBefore = s.coveredCount;

  const std::size_t needed = coverageNeeded(options.target, result.stereoPoints);
  const auto reached = [&] { return s.coveredCount >= needed; };

  // The first gains come out exact from counting (cluster, camera) pairs: each
  // lost point adds one to every cluster holding one of its cameras, paired with
  // each of its other cameras.
  CandidateQueue queue;
  if (!reached()) {
    // Side by side: the lost points in blocks, each block's pairs into buckets by
    // cluster range; then each bucket sorted and counted. Ranges in order, the gains
    // come out sorted by cluster and camera, as from one sort of all pairs.
    constexpr std::size_t kBlockLost = 1 << 14;
    const std::size_t ranges = std::clamp<std::size_t>(members.size() / 64, 1, 256);
    const std::size_t clusterCount = members.size();
    const auto rangeOf = [&](int c) {
      return static_cast<std::size_t>(c) * ranges / std::max<std::size_t>(clusterCount, 1);
    };
    std::vector<std::vector<std::vector<std::uint64_t>>> buckets((lost + kBlockLost - 1) /
                                                                 kBlockLost);
    parallelFor(buckets.size(), options.threads, [&](std::size_t b) {
      std::vector<std::vector<std::uint64_t>>& mine = buckets[b];
      mine.resize(ranges);
      const std::size_t last = std::min(lost, (b + 1) * kBlockLost);
      for (std::size_t p = b * kBlockLost; p < last; ++p) {
        for (int c : s.touching[p]) {
          std::vector<std::uint64_t>& into = mine[rangeOf(c)];
          for (std::size_t v = s.viewStart[p]; v < s.viewStart[p + 1]; ++v) {
            const int q = s.views[v];
            if (!holds(s, c, q)) {
              into.push_back(std::uint64_t{static_cast<std::uint32_t>(c)} << 32 |
                             static_cast<std::uint32_t>(q));
            }
          }
        }
      }
    });
    std::vector<std::vector<Candidate>> counted(ranges);
    parallelFor(ranges, options.threads, [&](std::size_t r) {
      std::vector<std::uint64_t> pairs;
      for (auto& block : buckets) {
        pairs.insert(pairs.end(), block[r].begin(), block[r].end());
        std::vector<std::uint64_t>().swap(block[r]);
      }
      std::sort(pairs.begin(), pairs.end());
      for (std::size_t i = 0; i < pairs.size();) {
        std::size_t j = i;
        while (j < pairs.size() && pairs[j] == pairs[i]) ++j;
        counted[r].push_back({static_cast<std::uint32_t>(j - i), static_cast<int>(pairs[i] >> 32),
                              static_cast<int>(pairs[i] & 0xffffffffu)});
        i = j;
      }
    });
    buckets = {};
    std::vector<Candidate> initial;
    for (std::vector<Candidate>& part : counted) {
      initial.insert(initial.end(), part.begin(), part.end());
      part = {};
    }
    queue = CandidateQueue(Worse{}, std::move(initial));
  }

  // Seeds of opened clusters: the cameras seeing the most uncovered points, queued
  // with counts that only shrink.
  CandidateQueue seeds;
  bool seedsBuilt = false;
  const bool mayOpen = options.openClusters && (options.cap == 0 || options.cap >= 2);
  std::vector<int> opened;
  std::vector<int> grown;

  while (!reached()) {
    if (queue.empty()) {
      if (!mayOpen) break;
      if (!seedsBuilt) {
        std::vector<Candidate> all;
        for (std::size_t q = 0; q < n; ++q) {
          if (s.lostStart[q + 1] > s.lostStart[q]) {
            all.push_back({uncoveredOf(s, static_cast<int>(q)), 0, static_cast<int>(q)});
          }
        }
        seeds = CandidateQueue(Worse{}, std::move(all));
        seedsBuilt = true;
      }
      int seed = -1;
      while (!seeds.empty() && seed < 0) {
        const Candidate top = seeds.top();
        seeds.pop();
        const std::uint32_t count = uncoveredOf(s, top.camera);
        if (count == 0) continue;
        if (count < top.gain) {
          seeds.push({count, 0, top.camera});
          continue;
        }
        seed = top.camera;
        // It may seed again once this cluster is full.
        seeds.push(top);
      }
      if (seed < 0) break;
      const int cluster = static_cast<int>(members.size());
      members.emplace_back();
      opened.push_back(cluster);
      addMember(s, cluster, seed, grown);
      queueGrown(s, cluster, grown, queue);
      continue;
    }
    const Candidate top = queue.top();
    queue.pop();
    if (!hasRoom(s, top.cluster) || !fitsBudget(s, top.cluster, top.camera)) continue;
    const std::uint32_t gain = gainOf(s, top.cluster, top.camera);
    if (gain == 0) continue;
    if (gain < top.gain) {
      queue.push({gain, top.cluster, top.camera});
      continue;
    }
    addMember(s, top.cluster, top.camera, grown);
    queueGrown(s, top.cluster, grown, queue);
  }

  if (!opened.empty() && options.minClusterSize > 1) {
    std::vector<char> seen(scene.points.size(), 0);
    std::vector<std::uint32_t> shared(n, 0);
    for (int cluster : opened) {
      fillCluster(s, cluster, options.minClusterSize, scene, seen, shared);
    }
  }

  result.coveredAfter = s.coveredCount;
  result.camerasAdded = s.added;
  result.clustersOpened = opened.size();
  result.reached = reached();
  return result;
}

}  // namespace korvane
