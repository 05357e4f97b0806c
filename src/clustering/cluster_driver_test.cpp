/*
 * Checks clusterCameras() on small matrices whose clusters can be worked out by hand, on a run
 * where each camera is its own cluster, and on options that must be refused. Results are read
 * through tablesOf(), which makes labels one-based. The worked cases also pass through
 * expectConsistent(), so each of them lists only what is particular to it.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "clustering/cluster_driver_test_support.h"
#include "clustering/clustering.h"
#include "util/error.h"

namespace korvane {
namespace {

using namespace driver_test;

TEST_F(ClusteringTest, WorkedCases) {
  struct Case {
    std::string name;
    arma::mat similarity;
    int maxsize;
    int minsize;
    int noverlap;
    arma::uword clusters;
    std::vector<arma::uword> labels;  // empty: not fixed by the case
    // One count per cluster. With noverlap far above n the counts are 1 and 2: camera 0 is never
    // an overlap camera, so its cluster {0, 1} offers only camera 1, while {2, 3} offers both.
    std::vector<arma::uword> overlapCounts;
  };
  arma::mat leftovers = groupMatrix(8, {{0, 1, 2}, {3, 4, 5}}, {0.9, 0.7}, 0.0);
  // Once both groups are taken, 6 and 7 are fewer than minsize 3 and are attached singly. The
  // order counts: were 6 first, its best labelled camera would be 1 at 0.3, and 7 would follow it
  // into cluster 1.
  leftovers(6, 7) = leftovers(7, 6) = 0.9;
  leftovers(6, 1) = leftovers(1, 6) = 0.3;
  leftovers(7, 4) = leftovers(4, 7) = 0.35;
  // The loop's limit is tried from both sides with minsize 3: six cameras leave three after the
  // first cluster, enough for a second, while five leave two, which join the only cluster.
  const std::vector<Case> cases = {
      {"noverlap 0 partitions the cameras",
       groupMatrix(9, {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}}, {0.9, 0.8, 0.7}, 0.0),
       3,
       3,
       0,
       3,
       {1, 1, 1, 2, 2, 2, 3, 3, 3},
       {0, 0, 0}},
      // 7 is left over first and joins camera 4's cluster; 6 then follows 7
      // rather than its most similar clustered camera, 1.
      {"leftover cameras attach one after another",
       leftovers,
       3,
       3,
       0,
       2,
       {1, 1, 1, 2, 2, 2, 2, 2},
       {0, 0}},
      {"as many cameras left as minsize run once more",
       groupMatrix(6, {{0, 1, 2}, {3, 4, 5}}, {0.9, 0.5}, 0.1),
       3,
       3,
       0,
       2,
       {1, 1, 1, 2, 2, 2},
       {0, 0}},
      {"one fewer ends the loop",
       groupMatrix(5, {{0, 1, 2}, {3, 4}}, {0.9, 0.5}, 0.1),
       3,
       3,
       0,
       1,
       {1, 1, 1, 1, 1},
       {0}},
      {"minsize 1 stops when no camera is left",
       groupMatrix(4, {{0, 1}}, {0.9}, 0.5),
       2,
       1,
       0,
       2,
       {1, 1, 2, 2},
       {0, 0}},
      {"overlap cameras join the neighbouring cluster",
       groupMatrix(6, {{0, 1, 2}, {3, 4, 5}}, {0.9, 0.8}, 0.2),
       3,
       3,
       1,
       2,
       {1, 1, 1, 2, 2, 2},
       {1, 1}},
      {"fewer cameras than minsize form one cluster",
       groupMatrix(2, {}, {}, 0.4),
       5,
       3,
       2,
       1,
       {1, 1},
       {0}},
      {"no cameras", arma::mat(), 50, 3, 2, 0, {}, {}},
      {"a single cluster keeps no overlap cameras",
       groupMatrix(4, {}, {}, 0.5),
       10,
       1,
       2,
       1,
       {1, 1, 1, 1},
       {0}},
      {"noverlap far above n",
       groupMatrix(4, {{0, 1}, {2, 3}}, {0.9, 0.8}, 0.1),
       2,
       2,
       1 << 30,
       2,
       {1, 1, 2, 2},
       {1, 2}},
      // Large supports give maxsize cameras, the last three (at most minsize) all three.
      {"maxsize below minsize",
       groupMatrix(7, {{0, 1, 2, 3}}, {0.9}, 0.1),
       2,
       3,
       0,
       3,
       {1, 1, 2, 2, 3, 3, 3},
       {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tables result =
        tablesOf(clusterCameras(c.similarity, options(c.maxsize, c.minsize, c.noverlap)));
    expectConsistent(result, c.similarity.n_rows, c.noverlap);
    EXPECT_EQ(result.clusters.n_rows, c.clusters);
    if (!c.labels.empty()) {
      // Copied to std::vector because == on Armadillo vectors compares element by element instead
      // of giving one bool.
      EXPECT_EQ(std::vector<arma::uword>(result.labels.begin(), result.labels.end()), c.labels);
    }
    if (!c.overlapCounts.empty()) {
      EXPECT_EQ(std::vector<arma::uword>(result.overlapCounts.begin(), result.overlapCounts.end()),
                c.overlapCounts);
    }
  }
}

// With maxsize 1 each cluster can offer only its own camera, so the cluster of camera 0 is the one
// with a count of 0.
TEST_F(ClusteringTest, CameraZeroAloneChoosesNoOverlap) {
  std::mt19937 rng(3);
  const Tables c = tablesOf(clusterCameras(randomSimilarity(12, rng, 12), options(1, 1, 1)));
  ASSERT_EQ(c.clusters.n_rows, 12u);
  const arma::uword zeroCluster = c.labels(0) - 1;
  for (arma::uword r = 0; r < 12; ++r) EXPECT_EQ(c.overlapCounts(r), r == zeroCluster ? 0u : 1u);
}

TEST_F(ClusteringTest, OptionsOutOfBoundsAreRefused) {
  struct Case {
    ClusteringOptions options;
    const char* message;
  };
  // Each entry breaks one rule, since the message must match exactly. The last has cap 7 above
  // maxSize 5 but below minSize 8.
  const Case cases[] = {
      {options(0, 3, 2), "ClusteringOptions: maxSize below 1"},
      {options(50, 0, 2), "ClusteringOptions: minSize below 1"},
      {options(50, 3, -1), "ClusteringOptions: overlap below 0"},
      {options(50, 3, 2, 0), "ClusteringOptions: threads below 1"},
      {options(50, 3, 2, 1, 49), "ClusteringOptions: cap below maxSize or minSize"},
      {options(5, 8, 2, 1, 7), "ClusteringOptions: cap below maxSize or minSize"}};
  for (const Case& c : cases) {
    try {
      clusterCameras(arma::mat(3, 3, arma::fill::eye), c.options);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const InternalError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A maxSize below minSize is accepted.
  EXPECT_NO_THROW(options(2, 5, 0).check());
}

}  // namespace
}  // namespace korvane
