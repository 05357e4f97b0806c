/*
 * Checks the greedy coverage pass on hand-worked cases, on a ring of cameras under tight caps,
 * against a slow reference on random scenes, and for equal results across thread counts. Scenes
 * are built from lists that name, per point, the cameras seeing it; clusters are ascending lists
 * that the pass edits in place, so a test copies them where it needs the starting state.
 * countCovered recounts coverage from scratch, both to check reported counts and to measure gains
 * inside referencePass. The random comparison demands equal lists too, so the reference must break
 * ties exactly as the pass does.
 */
#include "clustering/coverage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "scene/scene_test_support.h"
#include "util/error.h"

namespace korvane {
namespace {

using Lists = std::vector<std::vector<int>>;

// A scene of `n` cameras and one point per entry of `seenBy`, each observed by
// the cameras listed (a camera listed twice observes the point twice).
Scene makeScene(int n, const Lists& seenBy) {
  Scene scene;
  scene.cameras.resize(n);
  for (int q = 0; q < n; ++q) scene.cameras[q].id = q;
  for (std::size_t p = 0; p < seenBy.size(); ++p) {
    // Each observation is recorded on both sides, here in the camera's point list and below in the
    // point's views; referencePass reads both when it picks a seed, so they must agree.
    for (int q : seenBy[p]) scene.cameras[q].points.push_back(static_cast<int>(p));
    addSeenPoint(scene, seenBy[p]);
  }
  return scene;
}

// The budget stays null and threads stays 1, so a test that wants more threads sets them
// afterwards. With minSize 1 an opened cluster already meets the minimum through its seed, so
// nothing is filled.
CoverageOptions settings(double target, std::size_t cap = 0, bool open = true,
                         std::size_t minSize = 1) {
  CoverageOptions o;
  o.target = target;
  o.cap = cap;
  o.openClusters = open;
  o.minClusterSize = minSize;
  return o;
}

// Stereo points, and those that two distinct cameras of one cluster see.
std::pair<std::size_t, std::size_t> countCovered(const Lists& members, const Scene& scene) {
  std::size_t stereo = 0, covered = 0;
  for (std::size_t p = 0; p < scene.points.size(); ++p) {
    std::vector<int> cams;
    for (const View& v : viewsOf(scene, p)) cams.push_back(v.camera);
    // Views may repeat a camera, and unique drops only adjacent repeats, hence the sort. A point
    // seen as {1, 1, 2} leaves {1, 2} and is stereo; {0, 0} leaves one camera and is skipped.
    std::sort(cams.begin(), cams.end());
    cams.erase(std::unique(cams.begin(), cams.end()), cams.end());
    if (cams.size() < 2) continue;
    ++stereo;
    const bool hit = std::any_of(members.begin(), members.end(), [&](const std::vector<int>& m) {
      int inside = 0;
      // The binary search relies on each cluster list being ascending; an unsorted list would give
      // a wrong count rather than an error.
      for (int q : cams) inside += std::binary_search(m.begin(), m.end(), q);
      return inside >= 2;
    });
    // A point adds at most one, however many clusters hold two of its cameras.
    covered += hit;
  }
  return {stereo, covered};
}

// Every count of two passes' results.
void expectSameResult(const CoverageResult& a, const CoverageResult& b) {
  EXPECT_EQ(a.stereoPoints, b.stereoPoints);
  EXPECT_EQ(a.coveredBefore, b.coveredBefore);
  EXPECT_EQ(a.coveredAfter, b.coveredAfter);
  EXPECT_EQ(a.camerasAdded, b.camerasAdded);
  EXPECT_EQ(a.clustersOpened, b.clustersOpened);
  EXPECT_EQ(a.reached, b.reached);
}

// The pass written the slow way: every step tries every camera on every cluster
// with room and recounts the coverage.
CoverageResult referencePass(Lists& members, const Scene& scene, const CoverageOptions& o) {
  const int n = static_cast<int>(scene.cameras.size());
  CoverageResult r;
  auto [stereo, before] = countCovered(members, scene);
  r.stereoPoints = stereo;
  r.coveredBefore = before;
  std::size_t now = before;
  const std::size_t needed = coverageNeeded(o.target, stereo);
  // Only the cap is tested here, not a budget, so the reference is comparable to the pass only for
  // options without one.
  const auto room = [&](std::size_t c) { return o.cap == 0 || members[c].size() < o.cap; };
  const auto with = [&](std::size_t c, int q) {
    Lists trial = members;
    // Inserting at the lower bound keeps the list ascending, which the binary searches and the
    // comparison with the pass's lists depend on.
    trial[c].insert(std::lower_bound(trial[c].begin(), trial[c].end(), q), q);
    return trial;
  };
  std::vector<std::size_t> opened;
  while (now < needed) {
    std::size_t bestGain = 0, bestC = 0;
    int bestQ = -1;
    for (std::size_t c = 0; c < members.size(); ++c) {
      if (!room(c)) continue;
      for (int q = 0; q < n; ++q) {
        if (std::binary_search(members[c].begin(), members[c].end(), q)) continue;
        const std::size_t gain = countCovered(with(c, q), scene).second - now;
        // The strict comparison keeps the first best pair found. As clusters are the outer loop
        // and both loops ascend, ties go to the lowest cluster and then the lowest camera.
        // Starting from a gain of 0 also means that a camera covering nothing new is never chosen.
        if (gain > bestGain) bestGain = gain, bestC = c, bestQ = q;
      }
    }
    if (bestQ >= 0) {
      members = with(bestC, bestQ);
      now += bestGain;
      ++r.camerasAdded;
      continue;
    }
    // A cluster capped at one camera can't hold a pair, so opening it would cover nothing and the
    // loop would go on without progress.
    if (!o.openClusters || (o.cap != 0 && o.cap < 2)) break;
    // Seed: the camera seeing the most points not yet covered.
    int seed = -1;
    std::size_t most = 0;
    for (int q = 0; q < n; ++q) {
      std::size_t count = 0;
      for (int p : scene.cameras[q].points) {
        std::vector<int> cams;
        for (const View& v : viewsOf(scene, static_cast<std::size_t>(p))) cams.push_back(v.camera);
        std::sort(cams.begin(), cams.end());
        cams.erase(std::unique(cams.begin(), cams.end()), cams.end());
        if (cams.size() < 2) continue;
        bool hit = false;
        for (const auto& m : members) {
          int inside = 0;
          for (int c : cams) inside += std::binary_search(m.begin(), m.end(), c);
          hit = hit || inside >= 2;
        }
        // Only stereo points that no cluster covers yet count towards the seed, so the choice
        // depends on the clusters as they stand now, including those opened earlier.
        count += !hit;
      }
      // A camera seeing a point twice counts it twice here, as the pass does not;
      // the test scenes below never do that.
      if (count > most) most = count, seed = q;
    }
    if (seed < 0) break;
    // A lone camera covers no point, so the covered count stays as it is. The next round finds a
    // gain in this cluster, because the seed sees an uncovered point together with some other
    // camera and there is room for a second member.
    members.push_back({seed});
    opened.push_back(members.size() - 1);
    ++r.camerasAdded;
  }
  // Filling waits until the covering loop has ended, so that places in opened clusters go first to
  // cameras that cover something. The given clusters are not filled, however small they are.
  for (std::size_t c : opened) {
    while (members[c].size() < o.minClusterSize && room(c)) {
      std::vector<std::size_t> shared(n, 0);
      // Here covered and uncovered points count alike: what matters is how many points a camera
      // shares with the cluster, not what it would newly cover.
      for (std::size_t p = 0; p < scene.points.size(); ++p) {
        bool seen = false;
        for (const View& v : viewsOf(scene, p)) {
          seen = seen || std::binary_search(members[c].begin(), members[c].end(), v.camera);
        }
        if (!seen) continue;
        for (const View& v : viewsOf(scene, p)) {
          // Cameras already in the cluster keep a count of 0, so they can't be picked again.
          if (!std::binary_search(members[c].begin(), members[c].end(), v.camera)) {
            ++shared[v.camera];
          }
        }
      }
      // max_element returns the first of equal maxima, which gives the lowest camera on ties.
      const auto best = std::max_element(shared.begin(), shared.end());
      if (*best == 0) break;
      members = with(c, static_cast<int>(best - shared.begin()));
      ++r.camerasAdded;
    }
  }
  // The coverage is counted again because filling may have covered further points after the loop
  // stopped updating its own count.
  r.coveredAfter = countCovered(members, scene).second;
  r.clustersOpened = opened.size();
  r.reached = r.coveredAfter >= needed;
  return r;
}

// In the first case cameras 2 and 1 would each cover two points, in cluster 0 and cluster 1;
// cluster 0 wins the tie and takes 2. Then camera 3 in cluster 0 ties with camera 0 in cluster 1
// at one point, and cluster 0 wins again. In the last case cameras 1 and 2 tie as seed with two
// uncovered points; 1 opens the cluster, 2 covers both points, and camera 4, sharing two points
// against one each for 0 and 3, fills it to three.
TEST(CoveragePass, AddsTheCameraThatCoversMostAndBreaksTiesByClusterThenCamera) {
  struct Case {
    std::string name;
    int cameras;
    Lists seenBy;
    Lists members;
    CoverageOptions options;
    Lists expected;
    std::size_t added;
  };
  const std::vector<Case> cases = {
      {"two points through camera 1 or 2: cluster 0 takes camera 2, then camera 3",
       4,
       {{1, 2}, {1, 2}, {3, 0}},
       {{0, 1}, {2, 3}},
       settings(1.0),
       {{0, 1, 2, 3}, {2, 3}},
       2},
      {"the camera covering three points wins over a lower cluster covering one",
       6,
       {{0, 5}, {3, 4}, {3, 4}, {3, 4}},
       {{0, 1}, {2, 3}, {4, 5}},
       settings(0.5),
       {{0, 1}, {2, 3, 4}, {4, 5}},
       1},
      {"a full cluster leaves the point to the other one",
       5,
       {{1, 2}},
       {{0, 1, 4}, {2, 3}},
       settings(1.0, 3),
       {{0, 1, 4}, {1, 2, 3}},
       1},
      {"a camera seeing a point twice adds it once",
       4,
       {{1, 1, 2}, {0, 0}},
       {{0, 1}, {2, 3}},
       settings(1.0),
       {{0, 1, 2}, {2, 3}},
       1},
      {"a target already met adds nothing",
       4,
       {{0, 1}, {1, 2}},
       {{0, 1}, {2, 3}},
       settings(0.5),
       {{0, 1}, {2, 3}},
       0},
      {"every cluster full: a new cluster from camera 1, which sees most, and camera 2",
       4,
       {{1, 2}, {1, 2}, {1, 3}},
       {{0, 1}, {2, 3}},
       settings(1.0, 2),
       {{0, 1}, {2, 3}, {1, 2}, {1, 3}},
       4},
      {"an opened cluster is filled with the camera sharing most points with it",
       6,
       {{1, 2}, {1, 2}, {2, 4}, {1, 0}, {2, 4, 3}},
       {{0, 1, 5}, {2, 3, 4}},
       settings(1.0, 3, true, 3),
       {{0, 1, 5}, {2, 3, 4}, {1, 2, 4}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scene scene = makeScene(c.cameras, c.seenBy);
    Lists members = c.members;
    const CoverageResult result = addCoverageCameras(members, scene, c.options);
    EXPECT_EQ(members, c.expected);
    EXPECT_EQ(result.camerasAdded, c.added);
    // Opened clusters are appended and none is removed, so the growth of the list is the number
    // opened.
    EXPECT_EQ(result.clustersOpened, c.expected.size() - c.members.size());
    EXPECT_EQ(result.coveredAfter, countCovered(members, scene).second);
    EXPECT_EQ(result.coveredBefore, countCovered(c.members, scene).second);
  }
}

// A ring of 20 cameras in four clusters of five consecutive ones; each camera
// shares a point with the next camera and one with the camera after that, so
// every border between clusters loses three points.
Scene ringScene() {
  Lists seenBy;
  // Two points per camera make 40. Four borders lose three each, for example {3, 5}, {4, 5} and
  // {4, 6} between the first two clusters, so 28 are covered at the start.
  for (int q = 0; q < 20; ++q) {
    seenBy.push_back({q, (q + 1) % 20});
    seenBy.push_back({q, (q + 2) % 20});
  }
  return makeScene(20, seenBy);
}

TEST(CoveragePass, FullCoverageWhenTheCapAllowsIt) {
  const Scene scene = ringScene();
  Lists members = {{0, 1, 2, 3, 4}, {5, 6, 7, 8, 9}, {10, 11, 12, 13, 14}, {15, 16, 17, 18, 19}};
  // Each cluster starts with five cameras, so a cap of 8 leaves room for three more, and the
  // border points must be covered without opening clusters.
  const CoverageResult result = addCoverageCameras(members, scene, settings(1.0, 8, false));
  EXPECT_LT(result.coveredBefore, result.stereoPoints);
  EXPECT_EQ(result.coveredAfter, result.stereoPoints);
  EXPECT_TRUE(result.reached);
  for (const auto& m : members) EXPECT_LE(m.size(), 8u);
}

TEST(CoveragePass, StopsCleanlyShortOfAnUnreachableTarget) {
  const Scene scene = ringScene();
  Lists members = {{0, 1, 2, 3, 4}, {5, 6, 7, 8, 9}, {10, 11, 12, 13, 14}, {15, 16, 17, 18, 19}};
  // Room for one camera per cluster and no new clusters: one camera covers at
  // most two of the three points a border loses.
  const CoverageResult result = addCoverageCameras(members, scene, settings(1.0, 6, false));
  EXPECT_FALSE(result.reached);
  // Four added cameras cover at most 8 of the 12 lost points, so coverage ends at 36 of 40 or
  // less.
  EXPECT_EQ(result.camerasAdded, 4u);
  EXPECT_EQ(result.coveredAfter, countCovered(members, scene).second);
  EXPECT_LT(result.coveredAfter, coverageNeeded(1.0, result.stereoPoints));
  for (const auto& m : members) EXPECT_EQ(m.size(), 6u);
}

TEST(CoveragePass, MatchesTheStepByStepGreedyOnRandomScenes) {
  std::mt19937 random(7);
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const int n = 6 + static_cast<int>(random() % 10);
    Lists seenBy;
    const int pointCount = 10 + static_cast<int>(random() % 30);
    for (int p = 0; p < pointCount; ++p) {
      const int views = 2 + static_cast<int>(random() % 3);
      std::vector<int> cams;
      // Cameras within a point are kept distinct because the reference's seed count would count a
      // repeated view twice. With at least 6 cameras and at most 4 views the loop can finish.
      while (static_cast<int>(cams.size()) < views) {
        const int q = static_cast<int>(random() % n);
        if (std::find(cams.begin(), cams.end(), q) == cams.end()) cams.push_back(q);
      }
      seenBy.push_back(cams);
    }
    const Scene scene = makeScene(n, seenBy);
    // Consecutive runs of cameras, a few of them also in the next cluster.
    const int K = 2 + static_cast<int>(random() % 3);
    Lists members(K);
    for (int q = 0; q < n; ++q) members[q * K / n].push_back(q);
    for (int c = 0; c + 1 < K; ++c) {
      // The last camera of one run is lower than the first of the next, so putting it in front
      // keeps the list ascending.
      if (random() % 2) members[c + 1].insert(members[c + 1].begin(), members[c].back());
    }
    std::size_t largest = 0;
    for (const auto& m : members) largest = std::max(largest, m.size());
    // The cap is either absent or at least the largest cluster's size, so no given list starts
    // above it; when it equals that size, the largest clusters are full from the start. Trials 1,
    // 5, 9 and so on may not open clusters.
    const CoverageOptions o =
        settings(trial % 3 == 0 ? 0.8 : 1.0, trial % 2 == 0 ? 0 : largest + random() % 2,
                 trial % 4 != 1, 1 + random() % 4);
    Lists fast = members, slow = members;
    const CoverageResult a = addCoverageCameras(fast, scene, o);
    const CoverageResult b = referencePass(slow, scene, o);
    EXPECT_EQ(fast, slow);
    expectSameResult(a, b);
  }
}

// Enough points and clusters for the pass to read them in several blocks side by side:
// the same clusters and counts for every thread count, opened clusters included.
TEST(CoveragePass, SameResultForEveryThreadCount) {
  std::mt19937 random(11);
  const int n = 2000;
  Lists seenBy;
  for (int p = 0; p < 120000; ++p) {
    // Mostly nearby cameras, so that clusters of consecutive cameras cover some points.
    const int base = static_cast<int>(random() % n);
    std::vector<int> cams;
    const int views = 2 + static_cast<int>(random() % 4);
    // A camera may be drawn twice for one point here, since the pass is compared only with itself.
    for (int v = 0; v < views; ++v) cams.push_back((base + static_cast<int>(random() % 40)) % n);
    seenBy.push_back(cams);
  }
  const Scene scene = makeScene(n, seenBy);
  Lists members(n / 10);
  for (int q = 0; q < n; ++q) members[q / 10].push_back(q);
  for (const CoverageOptions& o : {settings(0.9, 14), settings(1.0, 12, true, 3)}) {
    // The run with the default single thread is the reference for the others.
    Lists one = members;
    const CoverageResult first = addCoverageCameras(one, scene, o);
    // Makes sure the pass had work to do; equal results from runs that add nothing would prove
    // little.
    EXPECT_GT(first.camerasAdded, 0u);
    for (int threads : {2, 5, 16}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      CoverageOptions withThreads = o;
      withThreads.threads = threads;
      Lists many = members;
      const CoverageResult r = addCoverageCameras(many, scene, withThreads);
      EXPECT_EQ(many, one);
      expectSameResult(r, first);
    }
  }
}

TEST(CoveragePass, RefusesATargetOutsideZeroToOne) {
  const Scene scene = makeScene(2, {{0, 1}});
  for (double target : {0.0, -0.5, 1.5}) {
    Lists members = {{0}, {1}};
    EXPECT_THROW(addCoverageCameras(members, scene, settings(target)), InternalError);
  }
  // The target is valid this time; camera 5 doesn't exist in a scene of two cameras, and a cluster
  // naming it is refused as well.
  Lists members = {{0}, {5}};
  EXPECT_THROW(addCoverageCameras(members, scene, settings(1.0)), InternalError);
}

TEST(CoverageNeeded, RoundsUpButNotPastAnExactShare) {
  EXPECT_EQ(coverageNeeded(0.995, 1000), 995u);
  // 0.995 * 1001 is 995.995, and 995 points would fall short of the share, so the count goes up to
  // 996.
  EXPECT_EQ(coverageNeeded(0.995, 1001), 996u);
  EXPECT_EQ(coverageNeeded(0.1, 30), 3u);  // 0.1 * 30 is a little above 3 in binary
  EXPECT_EQ(coverageNeeded(1.0, 7), 7u);
  // Without stereo points nothing is needed, so such a scene counts as having reached its target.
  EXPECT_EQ(coverageNeeded(0.5, 0), 0u);
}

}  // namespace
}  // namespace korvane
