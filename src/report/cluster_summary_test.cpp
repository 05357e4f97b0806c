/*
 * Pins down the cluster summary in two stages: the figures that measureClusters derives from small
 * hand-made scenes, and the exact text that formatClusterSummary makes of them. The formatting
 * tests fill a ClusterSummary by hand, so a wording or rounding error shows up apart from a
 * counting error. On real reconstructions no expected numbers are written down; there
 * measureClusters is compared with measureDirectly, a slow evaluation of the same definitions. The
 * helpers makeScene and makeClusters supply the input of the hand-made cases. Expected lines are
 * compared character for character, so a change of wording or alignment in the summary has to be
 * made here too.
 */
#include "report/cluster_summary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "clustering/clusters_test_support.h"
#include "scene/bundle_reader.h"
#include "scene/scene_test_support.h"
#include "util/error.h"
#include "util/test_support.h"

namespace korvane {
namespace {

// A scene of `n` registered cameras whose points are given by the cameras that
// observe them, recorded on both sides as the reader does.
Scene makeScene(int n, const std::vector<std::vector<int>>& pointCameras) {
  // Point lists refer to cameras by index, so ids are set equal to the indices. An index of `n` or
  // more in `pointCameras` would name a camera that the scene does not have.
  Scene scene;
  scene.cameras.resize(n);
  for (int q = 0; q < n; ++q) {
    scene.cameras[q].id = q;
    // Any focal length other than 0 will do: 0 is what marks a camera as unregistered, and that
    // would add a line to the summaries compared below.
    scene.cameras[q].focal = 800.0f;
  }
  for (const std::vector<int>& observers : pointCameras) {
    std::vector<TestView> views;
    // A camera listed twice yields two views of the point. Cases such as {0, 0} rely on this to
    // check that distinct cameras are counted, not views.
    for (int q : observers) views.push_back(TestView{q});
    addPoint(scene, Point3D{}, views);
  }
  return scene;
}

// Six of the eight points have two distinct cameras; {0} and {0, 0} do not. Four of the six are
// covered: {0, 1}, {3, 4}, {2, 4} and {4, 2, 1}. The last has two members in both clusters, since
// cameras 1 and 2 are in cluster 0 as well, yet it counts once. That gives 4 / 6 = 66.666... %,
// cut to 66.66, and 2 lost.
TEST(ClusterSummary, CountsCoverageOfKnownCase) {
  const Scene scene = makeScene(5, {
                                       {0, 1},     // covered by cluster 0
                                       {1, 3},     // lost: no cluster holds both cameras
                                       {3, 4},     // covered by cluster 1
                                       {0},        // seen once: not counted
                                       {0, 0},     // twice by one camera: not counted
                                       {2, 4},     // covered through overlap camera 2
                                       {1, 4},     // lost
                                       {4, 2, 1},  // covered by cluster 1, though 1 is elsewhere
                                   });
  const Clusters clustering = makeClusters(5, {{0, 1, 2}, {2, 3, 4}});
  const ClusterSummary summary = measureClusters(clustering, scene);
  EXPECT_EQ(summary.clusters, 2u);
  EXPECT_EQ(summary.sizes, (std::vector<std::size_t>{3, 3}));
  EXPECT_EQ(summary.overlapCameras, 1u);
  EXPECT_TRUE(summary.blind.empty());
  EXPECT_EQ(summary.stereoPoints, 6u);
  EXPECT_EQ(summary.coveredPoints, 4u);
  EXPECT_EQ(formatClusterSummary(summary),
            "clusters         2 (sizes min 3, median 3, max 3)\n"
            "overlap cameras  1\n"
            "blind clusters   none\n"
            "coverage         66.66 % of 6 points seen by two or more cameras, 2 lost\n");
}

// Points {0, 1} and {4, 5} are covered by clusters 0 and 2. {2, 0}, {3, 5} and {5, 6} join cameras
// of different clusters and are lost, and {6, 6} is no stereo point at all: 2 of 5, or 40 %.
TEST(ClusterSummary, NamesClustersWithoutPointSeenByTwoMembers) {
  // Cluster 1 sees only points that its members share with other clusters;
  // cluster 3's one camera lists a point twice, which is still one camera.
  const Scene scene = makeScene(7, {{0, 1}, {2, 0}, {3, 5}, {4, 5}, {6, 6}, {5, 6}});
  const Clusters clustering = makeClusters(7, {{0, 1}, {2, 3}, {4, 5}, {6}});
  const ClusterSummary summary = measureClusters(clustering, scene);
  EXPECT_EQ(summary.blind, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(summary.overlapCameras, 0u);
  EXPECT_EQ(summary.stereoPoints, 5u);
  EXPECT_EQ(summary.coveredPoints, 2u);
  EXPECT_EQ(formatClusterSummary(summary),
            "clusters         4 (sizes min 1, median 2, max 2)\n"
            "overlap cameras  0\n"
            "blind clusters   2 (clusters 1, 3), no point seen by two members\n"
            "coverage         40.00 % of 5 points seen by two or more cameras, 3 lost\n");
}

// The line starts with the count, so that one named cluster does not read as a
// count; thousands of blind clusters would make it as long as the list: the first
// eight are named, the rest counted.
TEST(ClusterSummary, BlindLineCountsThenNamesAtMostEightClusters) {
  for (const auto& [count, line] : std::vector<std::pair<std::size_t, std::string>>{
           {0, "blind clusters   none"},
           {1, "blind clusters   1 (cluster 0), no point seen by two members"},
           {8,
            "blind clusters   8 (clusters 0, 1, 2, 3, 4, 5, 6, 7), no point seen by two members"},
           {9,
            "blind clusters   9 (clusters 0, 1, 2, 3, 4, 5, 6, 7 and 1 more), no point seen by two "
            "members"},
           {1500,
            "blind clusters   1500 (clusters 0, 1, 2, 3, 4, 5, 6, 7 and 1492 more), no point seen "
            "by two members"},
       }) {
    // Only the blind list is filled, while `clusters` stays 0: the line must come from the list
    // alone. For 1500 entries, eight are named and 1500 - 8 = 1492 counted.
    ClusterSummary summary;
    for (std::size_t r = 0; r < count; ++r) summary.blind.push_back(r);
    // Index 2 is the third line, after the cluster count and the overlap cameras.
    EXPECT_EQ(lines(formatClusterSummary(summary)).at(2), line) << count;
  }
}

// Without a cap, left-over and overlap cameras may take a cluster past -maxsize.
TEST(ClusterSummary, WarnsOfClustersAboveMaxSizeOnlyWhenThereAreAny) {
  // A cluster of exactly `maxSize` cameras is within the limit, so of {31, 12, 22, 20} with limit
  // 20 two are above it. One such cluster is worded "it holds", several "the largest holds". The
  // cap in the text is the `cap` argument, which differs from `maxSize` in the last case.
  const struct {
    std::vector<std::size_t> sizes;
    std::size_t maxSize, cap;
    std::string warning;
  } cases[] = {
      {{}, 20, 20, ""},
      {{20, 12, 20}, 20, 20, ""},
      {{21, 12},
       20,
       20,
       "warning: 1 cluster is above -maxsize 20 (it holds 21 cameras, with the left-over and "
       "overlap cameras it received); -cap 20 keeps every cluster within 20 cameras"},
      {{31, 12, 22, 20},
       20,
       20,
       "warning: 2 clusters are above -maxsize 20 (the largest holds 31 cameras, with the "
       "left-over and overlap cameras it received); -cap 20 keeps every cluster within 20 "
       "cameras"},
      // -maxsize 2 alone keeps the minimum of 3, and -cap may not be below it.
      {{3, 3},
       2,
       3,
       "warning: 2 clusters are above -maxsize 2 (the largest holds 3 cameras, with the "
       "left-over and overlap cameras it received); -cap 3 keeps every cluster within 3 "
       "cameras"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(aboveMaxSizeWarning(c.sizes, c.maxSize, c.cap), c.warning) << c.sizes.size();
}

// The sizes add up to 8 for 6 cameras; the surplus of 2 is cameras 1 and 4, each counted in both
// of its clusters.
TEST(ClusterSummary, SizesCountReceivedOverlapCameras) {
  // Cameras 1 and 4 each belong to two clusters; camera 4 to clusters 0 and 2.
  const Scene scene = makeScene(6, {{0, 1}, {2, 3}, {4, 5}});
  const Clusters clustering = makeClusters(6, {{0, 1, 4}, {1, 2, 3}, {4, 5}});
  const ClusterSummary summary = measureClusters(clustering, scene);
  EXPECT_EQ(summary.sizes, (std::vector<std::size_t>{3, 3, 2}));
  EXPECT_EQ(summary.overlapCameras, 2u);
}

// Sizes are given out of order on purpose, as the median needs them sorted. An even count takes
// the mean of the middle two: {10, 2, 7, 3} sorts to 2, 3, 7, 10 and gives (3 + 7) / 2 = 5. The
// decimal appears only when the mean is not whole, as in (49 + 50) / 2 = 49.5.
TEST(ClusterSummary, MedianOfOddAndEvenCounts) {
  struct Case {
    std::vector<std::size_t> sizes;
    const char* line;
  };
  const Case cases[] = {
      {{7}, "clusters         1 (sizes min 7, median 7, max 7)\n"},
      {{9, 1, 5}, "clusters         3 (sizes min 1, median 5, max 9)\n"},
      {{3, 8}, "clusters         2 (sizes min 3, median 5.5, max 8)\n"},
      {{10, 2, 7, 3}, "clusters         4 (sizes min 2, median 5, max 10)\n"},
      {{100, 2, 1, 2}, "clusters         4 (sizes min 1, median 2, max 100)\n"},
      {{50, 49, 50, 48, 3, 50}, "clusters         6 (sizes min 3, median 49.5, max 50)\n"},
  };
  for (const Case& c : cases) {
    ClusterSummary summary;
    summary.clusters = c.sizes.size();
    summary.sizes = c.sizes;
    const std::string text = formatClusterSummary(summary);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.line);
  }
}

// Rounding down keeps 100.00 % for the case with nothing lost: 29999 of 30000 is 99.9966... % and
// must show as 99.99, not 100.00. An exact share such as 1 of 20 must still read 5.00 and not slip
// to 4.99. With no stereo points there is no share to compute, so the line has its own wording.
TEST(ClusterSummary, CoverageIsRoundedDown) {
  struct Case {
    std::size_t covered, total;
    const char* line;
  };
  const Case cases[] = {
      {0, 1, "coverage         0.00 % of 1 point seen by two or more cameras, 1 lost\n"},
      {1, 30000,
       "coverage         0.00 % of 30000 points seen by two or more cameras, 29999 lost\n"},
      {29999, 30000,
       "coverage         99.99 % of 30000 points seen by two or more cameras, 1 lost\n"},
      {7, 7, "coverage         100.00 % of 7 points seen by two or more cameras, 0 lost\n"},
      {1, 20, "coverage         5.00 % of 20 points seen by two or more cameras, 19 lost\n"},
      {0, 0, "coverage         no point is seen by two or more cameras\n"},
  };
  for (const Case& c : cases) {
    ClusterSummary summary;
    summary.stereoPoints = c.total;
    summary.coveredPoints = c.covered;
    const std::string text = formatClusterSummary(summary);
    // Takes the last line. The search starts at size - 2 to step over the final line feed, and so
    // finds the one that ends the line before. Coverage is last here because none of the optional
    // lines is set.
    EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), c.line);
  }
}

// Coverage after the pass is 1991 / 2000 = 99.55 % in all cases. A target of 0.995 needs 1990
// points and is reached; 1.0 needs 2000 and is 9 short; 0.996 needs 1992 and is 1 short.
TEST(ClusterSummary, CapAndCoveragePassLinesOnlyWhenAsked) {
  ClusterSummary summary;
  summary.clusters = 2;
  summary.sizes = {4, 5};
  summary.stereoPoints = 2000;
  summary.coveredPoints = 1991;
  const std::string plain = formatClusterSummary(summary);
  EXPECT_EQ(plain.find("cap"), std::string::npos);
  EXPECT_EQ(plain.find("pass"), std::string::npos);

  struct Case {
    std::size_t cap, moved, unplaced, added, opened, before;
    double target;
    const char* tail;  // the lines after the coverage line
  };
  const Case cases[] = {
      {5, 3, 1, 0, 0, 0, 0,
       "cap              5 cameras per cluster; overlap cameras 3 moved to a less similar "
       "cluster, 1 not placed\n"},
      {0, 0, 0, 12, 0, 1850, 0.995,
       "coverage pass    12 cameras added, coverage 92.50 % before, 99.55 % after, target "
       "99.50 % reached\n"},
      {5, 0, 0, 1, 1, 1990, 1.0,
       "cap              5 cameras per cluster; overlap cameras 0 moved to a less similar "
       "cluster, 0 not placed\n"
       "coverage pass    1 camera added (1 new cluster), coverage 99.50 % before, 99.55 % "
       "after, target 100.00 % missed by 9 points\n"},
      {0, 0, 0, 0, 3, 1991, 0.996,
       "coverage pass    0 cameras added (3 new clusters), coverage 99.55 % before, 99.55 % "
       "after, target 99.60 % missed by 1 point\n"},
  };
  // One summary serves all cases, so each optional field is assigned in each round; one left out
  // would carry over from the case before.
  for (const Case& c : cases) {
    summary.cap = c.cap;
    summary.overlapsMoved = c.moved;
    summary.overlapsUnplaced = c.unplaced;
    // A target of 0 stands for a case without the pass, since a real target lies above 0.
    summary.coveragePass = c.target > 0;
    summary.coverageTarget = c.target;
    summary.camerasAdded = c.added;
    summary.clustersOpened = c.opened;
    summary.coveredBefore = c.before;
    const std::string text = formatClusterSummary(summary);
    // Optional lines may only be appended, leaving the ordinary ones untouched. This is an ASSERT
    // because substr below would throw if the text were shorter than `plain`.
    ASSERT_EQ(text.substr(0, plain.size()), plain);
    EXPECT_EQ(text.substr(plain.size()), c.tail);
  }
}

// Only a scene with unregistered cameras gets the line, so the others keep theirs.
TEST(ClusterSummary, CountsUnregisteredCamerasOnlyWhenThereAreAny) {
  Scene scene = makeScene(4, {{0, 1}, {2, 3}});
  const Clusters clustering = makeClusters(4, {{0, 1}, {2, 3}});
  const std::string ordinary = summarizeClusters(clustering, scene);
  EXPECT_EQ(ordinary.find("unregistered"), std::string::npos);
  for (const auto& [count, line] :
       {std::pair{1, "unregistered     1 camera (focal length 0), clustered like the others\n"},
        std::pair{3, "unregistered     3 cameras (focal length 0), clustered like the others\n"}}) {
    // Only the focal length changes, so the expected text is the ordinary one plus a line: an
    // unregistered camera still counts in sizes and coverage.
    for (int q = 0; q < count; ++q) scene.cameras[q].focal = 0.0f;
    EXPECT_EQ(summarizeClusters(clustering, scene), ordinary + line);
  }
}

// Without clusters there is no minimum, median or maximum, so the sizes are left out. Stereo
// points depend on the scene alone: {0, 1} and {1, 2} still count and are both lost. The second
// call has no points either.
TEST(ClusterSummary, NoClusters) {
  const Scene scene = makeScene(3, {{0, 1}, {1, 2}, {2}});
  EXPECT_EQ(summarizeClusters(makeClusters(3, {}), scene),
            "clusters         0\n"
            "overlap cameras  0\n"
            "blind clusters   none\n"
            "coverage         0.00 % of 2 points seen by two or more cameras, 2 lost\n");
  EXPECT_EQ(summarizeClusters(Clusters{}, Scene{}),
            "clusters         0\n"
            "overlap cameras  0\n"
            "blind clusters   none\n"
            "coverage         no point is seen by two or more cameras\n");
}

TEST(ClusterSummary, SavesTextNextToOtherOutputs) {
  const TempDir scratch;
  const std::filesystem::path dir = scratch.path;
  const std::string text = "clusters         0\n";
  // The slash is needed because the file name is appended to the directory string as it is.
  writeClusterSummary(text, dir.string() + "/");
  EXPECT_EQ(readText(dir / "clusters_summary.txt"), text);
  // From here on neither the directory nor its subdirectory "missing" exists, so the write below
  // must fail.
  std::filesystem::remove_all(dir);

  try {
    writeClusterSummary(text, dir.string() + "/missing/");
    FAIL() << "no error for a missing directory";
  } catch (const Error& e) {
    // The message must hold the full path, so that the user can tell which output failed.
    EXPECT_NE(std::string(e.what()).find(dir.string() + "/missing/clusters_summary.txt"),
              std::string::npos)
        << e.what();
  }
}

// The definition written out directly: for every cluster and every point, the
// distinct members among the point's cameras.
ClusterSummary measureDirectly(const Clusters& clustering, const Scene& scene) {
  // Costs clusters times points, which measureClusters must avoid, but has no shortcuts that could
  // share a mistake with it. Fills only the six figures that expectSameSummary compares.
  const std::vector<Point3D>& points = scene.points;
  const std::vector<std::vector<int>>& clusters = clustering.members;
  ClusterSummary summary;
  summary.clusters = clusters.size();
  for (std::size_t q = 0; q < clustering.labels.size(); ++q) {
    std::size_t holding = 0;
    // Counts entries, so a camera is assumed to appear at most once in a cluster; a repeated entry
    // would pass for an overlap camera.
    for (const auto& m : clusters) holding += std::count(m.begin(), m.end(), static_cast<int>(q));
    if (holding > 1) ++summary.overlapCameras;
  }
  std::vector<bool> covered(points.size(), false);
  for (std::size_t r = 0; r < clusters.size(); ++r) {
    const std::set<int> members(clusters[r].begin(), clusters[r].end());
    summary.sizes.push_back(members.size());
    bool paired = false;
    for (std::size_t p = 0; p < points.size(); ++p) {
      std::set<int> seen;
      for (const View& view : viewsOf(scene, p)) {
        if (members.count(view.camera) > 0) seen.insert(view.camera);
      }
      // The two flags answer different questions: `covered` gathers over all clusters, so a point
      // covered by several counts once in the end, while `paired` starts afresh for each cluster
      // and decides whether it is blind.
      if (seen.size() >= 2) covered[p] = paired = true;
    }
    if (!paired) summary.blind.push_back(r);
  }
  // The total is counted over all cameras, independent of the clusters. A covered point has two
  // distinct cameras and so passes this check too, which keeps coveredPoints within stereoPoints.
  for (std::size_t p = 0; p < points.size(); ++p) {
    std::set<int> seen;
    for (const View& view : viewsOf(scene, p)) seen.insert(view.camera);
    if (seen.size() < 2) continue;
    ++summary.stereoPoints;
    if (covered[p]) ++summary.coveredPoints;
  }
  return summary;
}

void expectSameSummary(const ClusterSummary& a, const ClusterSummary& b) {
  EXPECT_EQ(a.clusters, b.clusters);
  EXPECT_EQ(a.sizes, b.sizes);
  EXPECT_EQ(a.overlapCameras, b.overlapCameras);
  EXPECT_EQ(a.blind, b.blind);
  EXPECT_EQ(a.stereoPoints, b.stereoPoints);
  EXPECT_EQ(a.coveredPoints, b.coveredPoints);
}

// The parameter is the path of a bundle file below the shared data directory.
class RealReconstruction : public ::testing::TestWithParam<const char*> {};

TEST_P(RealReconstruction, MatchesDirectEvaluation) {
  const std::string path = std::string(KORVANE_SOURCE_DIR) + "/../shared/data/" + GetParam();
  // The data may not be there; skipping keeps the rest of the suite usable without it.
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is absent";
  Scene scene;
  loadBundlerOut(path, "", scene);
  const std::size_t n = scene.cameras.size();

  // Everything in one cluster reaches every point that two cameras see.
  std::vector<int> all(n);
  for (std::size_t q = 0; q < n; ++q) all[q] = static_cast<int>(q);
  const ClusterSummary whole = measureClusters(makeClusters(n, {all}), scene);
  EXPECT_GT(whole.stereoPoints, 0u);
  EXPECT_EQ(whole.coveredPoints, whole.stereoPoints);
  expectSameSummary(whole, measureDirectly(makeClusters(n, {all}), scene));

  // One camera per cluster reaches nothing.
  std::vector<std::vector<int>> singles(n);
  for (std::size_t q = 0; q < n; ++q) singles[q] = {static_cast<int>(q)};
  const ClusterSummary alone = measureClusters(makeClusters(n, singles), scene);
  EXPECT_EQ(alone.coveredPoints, 0u);
  EXPECT_EQ(alone.blind.size(), n);

  // Interleaved clusters with one shared camera each: a mixed case.
  const std::size_t k = std::max<std::size_t>(2, n / 8);
  std::vector<std::vector<int>> mixed(k);
  for (std::size_t q = 0; q < n; ++q) mixed[q % k].push_back(static_cast<int>(q));
  // Gives the first camera of each cluster to the next one, the last wrapping round to cluster 0.
  // Appending leaves front() as it was, so camera r is passed on even after cluster r has itself
  // received one: with 5 clusters, cluster 1 gets camera 0 and cluster 0 gets camera 4.
  for (std::size_t r = 0; r < k; ++r) mixed[(r + 1) % k].push_back(mixed[r].front());
  const Clusters clustering = makeClusters(n, mixed);
  const ClusterSummary fast = measureClusters(clustering, scene);
  expectSameSummary(fast, measureDirectly(clustering, scene));
  // Both bounds are strict to show that the case really is mixed; with all or no points covered,
  // the comparison would test little beyond the two extremes above.
  EXPECT_GT(fast.coveredPoints, 0u);
  EXPECT_LT(fast.coveredPoints, fast.stereoPoints);
}

INSTANTIATE_TEST_SUITE_P(ClusterSummary, RealReconstruction,
                         ::testing::Values("real-kermit/bundle.out", "real-platypus/bundle.out",
                                           "real-dronarch/bundle.rd.out",
                                           "real-dronarch/bundler/bundle.out"));

}  // namespace
}  // namespace korvane
