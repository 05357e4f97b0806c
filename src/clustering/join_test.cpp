#include "clustering/join.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "clustering/clusters_test_support.h"
#include "scene/scene_test_support.h"

namespace korvane {
namespace {

// 14 cameras in clusters of two, {0,1} {2,3} ... {12,13}; neighbouring clusters share
// 5, 3, 4, 1 and 6 points along the chain 0-1-2-3-4-5, and the last cluster none.
Scene chainPoints() {
  const int shared[] = {5, 3, 4, 1, 6};
  Scene points;
  for (int r = 0; r < 5; ++r) {
    for (int i = 0; i < shared[r]; ++i) addSeenPoint(points, {2 * r + 1, 2 * r + 2});
  }
  addSeenPoint(points, {12, 13});  // seen within one cluster only
  return points;
}

ClusterBudget budgetOf(std::vector<std::uint64_t> cost, std::uint64_t limit) {
  ClusterBudget budget;
  budget.cost = std::move(cost);
  budget.peak.assign(budget.cost.size(), 0);
  budget.fixed = 5;
  budget.limit = limit;
  return budget;
}

TEST(JoinClusters, JoinsTheMostSharedNeighboursWhileTheyFitAndNeverBeyond) {
  const std::vector<std::vector<int>> pairs{{0, 1}, {2, 3},   {4, 5},  {6, 7},
                                            {8, 9}, {10, 11}, {12, 13}};
  std::vector<std::uint64_t> small(14, 10);
  std::vector<std::uint64_t> mixed = small;  // cameras 4 to 7 take large images
  for (int q = 4; q < 8; ++q) mixed[static_cast<std::size_t>(q)] = 20;
  std::vector<std::uint64_t> light = small;  // cameras 4 to 13 cost next to nothing
  for (std::size_t q = 4; q < 14; ++q) light[q] = 1;
  struct Case {
    const char* name;
    std::vector<std::vector<int>> members;
    std::vector<std::uint64_t> cost;
    std::uint64_t limit;
    std::size_t cameras;
    std::vector<std::vector<int>> expected;
  };
  const std::vector<Case> cases{
      {"no pair fits", pairs, small, 44, 0, pairs},
      {"pairs of pairs, most shared first",
       pairs,
       small,
       45,
       0,
       {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}, {12, 13}}},
      {"a camera bound as well",
       pairs,
       small,
       1000,
       4,
       {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}, {12, 13}}},
      {"everything that shares a point",
       pairs,
       small,
       1000,
       0,
       {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {12, 13}}},
      {"large images stay apart",
       pairs,
       mixed,
       65,
       0,
       {{0, 1, 2, 3}, {4, 5}, {6, 7}, {8, 9, 10, 11}, {12, 13}}},
      // Camera 2 is in both: joined it counts once (45, where the two sum to 55).
      {"a shared camera counts once",
       {{0, 1, 2}, {2, 3}, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
       light,
       45,
       0,
       {{0, 1, 2, 3}, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13}}},
  };
  const Scene points = chainPoints();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clusters clusters = makeClusters(14, c.members);
    const ClusterBudget budget = budgetOf(c.cost, c.limit);
    const std::size_t joins = joinClustersWithinBudget(clusters, points, budget, c.cameras);
    EXPECT_EQ(clusters.members, c.expected);
    EXPECT_EQ(joins, c.members.size() - c.expected.size());
    ASSERT_EQ(clusters.overlaps.size(), clusters.members.size());
    for (std::size_t r = 0; r < clusters.members.size(); ++r) {
      EXPECT_LE(budget.costOf(clusters.members[r]), c.limit) << r;
    }
    // Every camera's base label names a cluster that holds it.
    for (std::size_t q = 0; q < 14; ++q) {
      const auto& home = clusters.members.at(static_cast<std::size_t>(clusters.labels[q]));
      EXPECT_TRUE(std::binary_search(home.begin(), home.end(), static_cast<int>(q))) << q;
    }
  }
}

// The overlap cameras a cluster chose stay with it, in its order then the joined one's.
TEST(JoinClusters, OverlapListsFollowTheirClusters) {
  Clusters clusters = makeClusters(14, {{0, 1}, {2, 3}, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13}});
  clusters.overlaps = {{1}, {3, 2}, {4}};
  const ClusterBudget budget = budgetOf(std::vector<std::uint64_t>(14, 10), 45);
  EXPECT_EQ(joinClustersWithinBudget(clusters, chainPoints(), budget, 0), 1u);
  EXPECT_EQ(clusters.overlaps, (std::vector<std::vector<int>>{{1, 3, 2}, {4}}));
  EXPECT_EQ(clusters.labels, (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
}

}  // namespace
}  // namespace korvane
