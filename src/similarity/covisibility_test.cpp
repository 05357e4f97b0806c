/*
 * Tests the covisibility graph against a small scene counted by hand and against random scenes
 * counted by brute force. Scenes are made from plain camera lists per point, and graphs are
 * flattened into a map of edges so that they can be compared whole. The random test also requires
 * identical arrays from one thread and from seven.
 */
#include "similarity/covisibility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <utility>

#include "scene/scene_test_support.h"

namespace korvane {
namespace {

// Each inner list holds the cameras of one point. The scene's own camera list stays empty, so the
// tests pass the camera count separately.
Scene seenBy(const std::vector<std::vector<int>>& cameras) {
  Scene scene;
  for (const std::vector<int>& list : cameras) addSeenPoint(scene, list);
  return scene;
}

// The graph as (camera, neighbour) -> weight.
std::map<std::pair<int, int>, int> edges(const CovisibilityGraph& g) {
  std::map<std::pair<int, int>, int> result;
  for (std::size_t c = 0; c + 1 < g.begin.size(); ++c) {
    for (std::size_t e = g.begin[c]; e < g.begin[c + 1]; ++e) {
      // Strict ascent also rules out a neighbour listed twice, which the map would hide by
      // overwriting the first entry.
      EXPECT_TRUE(e == g.begin[c] || g.neighbour[e - 1] < g.neighbour[e]) << "not ascending";
      result[{static_cast<int>(c), g.neighbour[e]}] = g.weight[e];
    }
  }
  return result;
}

TEST(Covisibility, CountsEachSharedPointOnceAndIgnoresRepeatsAndForeignViews) {
  // Point 1 lists camera 0 twice; point 3 names a camera the scene does not hold.
  const Scene points = seenBy({{0, 1, 2}, {1, 0, 0}, {2, 3}, {3, 7, -1}, {4}});
  // With 5 cameras, 7 and -1 are foreign, so point 3 is left with camera 3 alone and adds no edge.
  // Cameras 0 and 1 share points 0 and 1, hence weight 2.
  const CovisibilityGraph g = buildCovisibilityGraph(points, 5, 1);
  const std::map<std::pair<int, int>, int> expected{{{0, 1}, 2}, {{1, 0}, 2}, {{0, 2}, 1},
                                                    {{2, 0}, 1}, {{1, 2}, 1}, {{2, 1}, 1},
                                                    {{2, 3}, 1}, {{3, 2}, 1}};
  EXPECT_EQ(edges(g), expected);
  ASSERT_EQ(g.begin.size(), 6u);
  EXPECT_EQ(g.begin[4], g.begin[5]) << "camera 4 shares no point";
}

// Both ways the graph reads a point's cameras: its views as they are, when every point's
// views name distinct cameras (as a bundle file's do), or a deduplicated copy.
TEST(Covisibility, MatchesPairCountsOnARandomSceneForEveryThreadCount) {
  for (const bool distinct : {false, true}) {
    SCOPED_TRACE(distinct ? "distinct cameras per point" : "repeated cameras");
    std::mt19937 rng(5);
    constexpr int kCameras = 300;
    Scene points;
    for (int p = 0; p < 4000; ++p) {
      const int first = static_cast<int>(rng() % kCameras);
      const int views = 1 + static_cast<int>(rng() % 9);
      std::vector<int> cameras;
      for (int v = 0; v < views; ++v) {
        // Cameras come from a window of 12 so that points often share pairs; the window wraps, so
        // 295 + 11 gives camera 6.
        const int camera = (first + static_cast<int>(rng() % 12)) % kCameras;
        if (!distinct || std::find(cameras.begin(), cameras.end(), camera) == cameras.end())
          cameras.push_back(camera);
      }
      addSeenPoint(points, cameras);
    }
    // Counts ordered pairs, so each edge appears in both directions as in the graph; the set drops
    // repeated cameras.
    std::map<std::pair<int, int>, int> expected;
    for (std::size_t p = 0; p < points.points.size(); ++p) {
      std::set<int> seen;
      for (const View& v : viewsOf(points, p)) seen.insert(v.camera);
      for (int a : seen) {
        for (int b : seen) {
          if (a != b) ++expected[{a, b}];
        }
      }
    }
    const CovisibilityGraph one = buildCovisibilityGraph(points, kCameras, 1);
    EXPECT_EQ(edges(one), expected);
    // 300 cameras span two of the builder's blocks of 256, and seven threads cut the points into
    // seven blocks, so the joining of blocks is tested too.
    const CovisibilityGraph many = buildCovisibilityGraph(points, kCameras, 7);
    EXPECT_EQ(one.begin, many.begin);
    EXPECT_EQ(one.neighbour, many.neighbour);
    EXPECT_EQ(one.weight, many.weight);
  }
}

}  // namespace
}  // namespace korvane
