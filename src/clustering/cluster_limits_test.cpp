#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "clustering/cluster_driver_test_support.h"
#include "clustering/clustering.h"
#include "util/error.h"

namespace korvane {
namespace {

using namespace driver_test;

// Random matrices and limits: the promises hold everywhere, and within the
// limits where the direct driver works the clusters are the same.
TEST_F(ClusteringTest, RandomMatricesAndLimits) {
  std::mt19937 rng(99);
  int compared = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const arma::uword n = 1 + rng() % 80;
    const arma::mat S = randomSimilarity(n, rng, 1 + rng() % 8, trial % 4 == 0 ? 0.1 : 0.0);
    const int maxsize = 1 + static_cast<int>(rng() % (trial % 5 == 0 ? n + 3 : 12));
    const int minsize = 1 + static_cast<int>(rng() % (trial % 7 == 0 ? n + 3 : 5));
    const int noverlap = trial % 11 == 0 ? static_cast<int>(n + 1) : static_cast<int>(rng() % 4);
    SCOPED_TRACE("trial " + std::to_string(trial) + ": n " + std::to_string(n) + ", maxsize " +
                 std::to_string(maxsize) + ", minsize " + std::to_string(minsize) + ", noverlap " +
                 std::to_string(noverlap));
    const Tables c = tablesOf(clusterCameras(S, options(maxsize, minsize, noverlap)));
    expectConsistent(c, n, noverlap);
    if (const auto direct = directClustering(S, maxsize, minsize, noverlap)) {
      ++compared;
      ASSERT_EQ(direct->n_rows, c.clusters.n_rows);
      EXPECT_TRUE(arma::all(arma::vectorise(*direct == c.clusters)));
    }
  }
  EXPECT_GT(compared, 150);
}

TEST_F(ClusteringTest, LeftoversUnderACapJoinAClusterWithRoomOrOneOfTheirOwn) {
  arma::mat S = groupMatrix(8, {{0, 1, 2}, {3, 4, 5}}, {0.9, 0.7}, 0.0);
  S(6, 7) = S(7, 6) = 0.9;
  S(6, 1) = S(1, 6) = 0.3;
  S(7, 4) = S(4, 7) = 0.35;
  struct Case {
    int cap;
    std::vector<arma::uword> labels;
  };
  // 7 goes first and joins camera 4's cluster; 6 would follow it.
  const std::vector<Case> cases = {
      {0, {1, 1, 1, 2, 2, 2, 2, 2}},
      {5, {1, 1, 1, 2, 2, 2, 2, 2}},
      {4, {1, 1, 1, 2, 2, 2, 1, 2}},  // cluster 1 is full after 7: 6 takes camera 1's
      {3, {1, 1, 1, 2, 2, 2, 3, 3}},  // both full: 7 opens a cluster, 6 follows it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cap " + std::to_string(c.cap));
    const Tables result = tablesOf(clusterCameras(S, options(3, 3, 0, 1, c.cap)));
    EXPECT_EQ(std::vector<arma::uword>(result.labels.begin(), result.labels.end()), c.labels);
    expectConsistent(result, 8, 0);
  }
}

// Whatever the limits, no cluster exceeds the cap, every camera keeps a cluster,
// and a cap no cluster reaches changes nothing.
TEST_F(ClusteringTest, CapBoundsEveryCluster) {
  std::mt19937 rng(41);
  for (int trial = 0; trial < 150; ++trial) {
    const arma::uword n = 2 + rng() % 60;
    const arma::mat S = randomSimilarity(n, rng, 1 + rng() % 6);
    const int maxsize = 1 + static_cast<int>(rng() % 10);
    const int minsize = 1 + static_cast<int>(rng() % 4);
    const int noverlap = static_cast<int>(rng() % 4);
    const int cap = std::max(maxsize, minsize) + static_cast<int>(rng() % 3);
    SCOPED_TRACE("trial " + std::to_string(trial));
    const Tables c = tablesOf(clusterCameras(S, options(maxsize, minsize, noverlap, 1, cap)));
    EXPECT_TRUE(arma::all(arma::sum(c.clusters, 1) <= static_cast<arma::uword>(cap)));
    const arma::urowvec columnSums = arma::sum(c.clusters, 0);
    EXPECT_TRUE(arma::all(columnSums >= 1 && columnSums <= 2));
    EXPECT_EQ(arma::accu(columnSums == 2) + c.overlapsUnplaced, arma::accu(c.overlapCounts));
    const Tables plain = tablesOf(clusterCameras(S, options(maxsize, minsize, noverlap)));
    if (arma::max(arma::sum(plain.clusters, 1)) <= static_cast<arma::uword>(cap)) {
      ASSERT_EQ(plain.clusters.n_rows, c.clusters.n_rows);
      EXPECT_TRUE(arma::all(arma::vectorise(plain.clusters == c.clusters)));
      EXPECT_EQ(c.overlapsMoved + c.overlapsUnplaced, 0u);
    }
  }
}

// Random costs and budgets that hold minsize of the costliest cameras: every cluster,
// its received overlap cameras included, stays within the budget, every camera keeps a
// cluster, and a budget no cluster reaches changes nothing.
TEST_F(ClusteringTest, BudgetBoundsEveryCluster) {
  std::mt19937 rng(24);
  for (int trial = 0; trial < 150; ++trial) {
    const arma::uword n = 2 + rng() % 60;
    const arma::mat S = randomSimilarity(n, rng, 1 + rng() % 6);
    const int minsize = 1 + static_cast<int>(rng() % 4);
    const int noverlap = static_cast<int>(rng() % 4);
    auto budget = std::make_shared<ClusterBudget>();
    budget->fixed = rng() % 50;
    for (arma::uword q = 0; q < n; ++q) {
      // Two sizes of image, as in a mixed collection.
      const bool large = rng() % 3 == 0;
      budget->cost.push_back(large ? 40 + rng() % 10 : 5 + rng() % 3);
      budget->peak.push_back(large ? 30 : 4);
    }
    std::vector<std::uint64_t> costs = budget->cost;
    std::sort(costs.rbegin(), costs.rend());
    std::uint64_t floor = budget->fixed + 30;
    for (int i = 0; i < minsize && i < static_cast<int>(n); ++i) floor += costs[i];
    budget->limit = floor + rng() % 200;
    ClusteringOptions o = options(std::numeric_limits<int>::max(), minsize, noverlap);
    o.budget = budget;
    SCOPED_TRACE("trial " + std::to_string(trial) + ": limit " + std::to_string(budget->limit));
    const Clusters result = clusterCameras(S, o);
    for (const std::vector<int>& members : result.members) {
      EXPECT_LE(budget->costOf(members), budget->limit);
    }
    const Tables c = tablesOf(result);
    const arma::urowvec columnSums = arma::sum(c.clusters, 0);
    EXPECT_TRUE(arma::all(columnSums >= 1 && columnSums <= 2));
    EXPECT_EQ(arma::accu(columnSums == 2) + c.overlapsUnplaced, arma::accu(c.overlapCounts));

    ClusteringOptions loose = o;
    auto generous = std::make_shared<ClusterBudget>(*budget);
    generous->limit = ~std::uint64_t{0} / 2;
    loose.budget = generous;
    const Tables plain =
        tablesOf(clusterCameras(S, options(std::numeric_limits<int>::max(), minsize, noverlap)));
    const Tables unbounded = tablesOf(clusterCameras(S, loose));
    ASSERT_EQ(plain.clusters.n_rows, unbounded.clusters.n_rows);
    EXPECT_TRUE(arma::all(arma::vectorise(plain.clusters == unbounded.clusters)));
  }
}

// Large enough for the products to be split over threads.
TEST_F(ClusteringTest, ThreadCountDoesNotChangeTheResult) {
  std::mt19937 rng(2000);
  const arma::mat S = randomSimilarity(900, rng, 25);
  const Tables one = tablesOf(clusterCameras(S, ClusteringOptions{}));
  const Tables four = tablesOf(clusterCameras(S, options(50, 3, 2, 4)));
  ASSERT_EQ(one.clusters.n_rows, four.clusters.n_rows);
  EXPECT_TRUE(arma::all(arma::vectorise(one.clusters == four.clusters)));
  EXPECT_TRUE(arma::all(one.labels == four.labels));
  EXPECT_TRUE(arma::all(arma::vectorise(one.overlaps == four.overlaps)));
  EXPECT_TRUE(arma::all(one.overlapCounts == four.overlapCounts));
}

}  // namespace
}  // namespace korvane
