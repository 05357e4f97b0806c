#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "clustering/clustering.h"
#include "util/blas_threads.h"
#include "util/error.h"

namespace korvane {
namespace {

// The driver with its n-by-n tables, the membership test against the whole
// overlap table and full rankings everywhere. Empty where it would take an entry
// of an empty list or write outside a table.
std::optional<arma::umat> directClustering(const arma::mat& similarity, int maxsize, int minsize,
                                           int noverlap) {
  const arma::uword n = similarity.n_rows;
  arma::umat clusters(n, n, arma::fill::zeros);
  arma::umat table(n, n, arma::fill::zeros);
  arma::uvec labels(n, arma::fill::zeros);
  arma::uvec remaining = arma::conv_to<arma::uvec>::from(arma::linspace(0, n - 1.0, n));
  arma::uword counter = 0;
  while (remaining.n_elem >= static_cast<std::uint32_t>(minsize)) {
    arma::uvec selected, rest;
    extractDominantSet(similarity(remaining, remaining), selected, rest, maxsize, minsize, 1);
    const arma::uvec members = remaining(selected);
    clusters(arma::uvec{counter}, members) = arma::ones<arma::umat>(1, members.n_elem);
    labels(members).fill(counter + 1);
    arma::uword prev = 0;
    for (int j = 0; j < noverlap; ++j) {
      if (static_cast<arma::uword>(j) >= n) return std::nullopt;
      arma::uword pick;
      if (j == 0) {
        const arma::uvec flags = isMember(arma::conv_to<arma::vec>::from(members),
                                          arma::conv_to<arma::mat>::from(table));
        const arma::uvec eligible = arma::find(flags == 0);
        if (eligible.is_empty()) return std::nullopt;
        pick = members(eligible(eligible.n_elem - 1));
      } else {
        const arma::mat row = similarity(arma::uvec{prev}, members);
        const arma::uvec D = arma::sort_index(row, "ascend");
        const arma::uvec flags = isMember(arma::conv_to<arma::vec>::from(members(D)),
                                          arma::conv_to<arma::mat>::from(table));
        const arma::uvec kept = D(arma::find(flags == 0));
        if (kept.is_empty()) return std::nullopt;
        pick = members(kept(0));
      }
      table(counter, j) = pick;
      prev = pick;
    }
    remaining = arma::uvec(remaining(rest));
    ++counter;
  }
  const arma::uword K = counter;
  if (K == 0 || (K == 1 && noverlap > 0)) return std::nullopt;
  clusters.resize(K, n);
  table.resize(K, noverlap);
  for (arma::uword i = 0; i < remaining.n_elem; ++i) {
    const arma::uword q = remaining(i);
    const arma::uvec candidates = arma::find(labels != 0);
    const arma::mat row = similarity(arma::uvec{q}, candidates);
    const arma::uword best = candidates(arma::sort_index(row, "descend").eval()(0));
    clusters(labels(best) - 1, q) = 1;
    labels(q) = labels(best);
  }
  for (arma::uword r = 0; r < K; ++r) {
    for (int k = 0; k < noverlap; ++k) {
      const arma::uword ov = table(r, k);
      const arma::uvec candidates = arma::find(labels != r + 1);
      const arma::mat row = similarity(arma::uvec{ov}, candidates);
      const arma::uword best = candidates(arma::sort_index(row, "descend").eval()(0));
      clusters(labels(best) - 1, ov) = 1;
    }
  }
  return clusters;
}

arma::mat randomSimilarity(arma::uword n, std::mt19937& rng, arma::uword groups,
                           double quantum = 0.0) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<arma::uword> group(n);
  for (arma::uword i = 0; i < n; ++i) group[i] = rng() % groups;
  arma::mat S(n, n, arma::fill::eye);
  for (arma::uword j = 0; j < n; ++j) {
    for (arma::uword i = 0; i < j; ++i) {
      double v = group[i] == group[j] ? 0.3 + 0.7 * unit(rng) : 0.2 * unit(rng) * unit(rng);
      if (rng() % 25 == 0) v = 0.0;
      if (quantum > 0.0) v = std::floor(v / quantum) * quantum;
      S(i, j) = S(j, i) = v;
    }
  }
  return S;
}

arma::mat groupMatrix(arma::uword n, const std::vector<std::vector<arma::uword>>& groups,
                      const std::vector<double>& values, double between) {
  arma::mat S(n, n);
  S.fill(between);
  S.diag().ones();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (arma::uword a : groups[g]) {
      for (arma::uword b : groups[g]) {
        if (a != b) S(a, b) = values[g];
      }
    }
  }
  return S;
}

// What every result promises, whatever the limits.
void expectConsistent(const Clustering& c, arma::uword n, int noverlap) {
  const arma::uword K = c.clusters.n_rows;
  ASSERT_EQ(c.clusters.n_cols, n);
  ASSERT_EQ(K == 0, n == 0);
  ASSERT_EQ(c.labels.n_elem, n);
  ASSERT_EQ(c.overlaps.n_rows, K);
  ASSERT_EQ(c.overlaps.n_cols, std::min<arma::uword>(std::max(noverlap, 0), n));
  ASSERT_EQ(c.overlapCounts.n_elem, K);
  EXPECT_TRUE(arma::all(arma::vectorise(c.clusters) <= 1));

  const arma::urowvec columnSums = arma::sum(c.clusters, 0);
  EXPECT_TRUE(arma::all(columnSums >= 1 && columnSums <= 2));
  if (K > 0) {
    EXPECT_TRUE(arma::all(arma::sum(c.clusters, 1) >= 1));
  }
  std::set<arma::uword> overlapCameras;
  for (arma::uword r = 0; r < K; ++r) {
    ASSERT_LE(c.overlapCounts(r), c.overlaps.n_cols);
    for (arma::uword k = 0; k < c.overlapCounts(r); ++k) {
      const arma::uword ov = c.overlaps(r, k);
      EXPECT_EQ(c.labels(ov), r + 1) << "overlap camera outside its cluster";
      EXPECT_EQ(columnSums(ov), 2u);
      EXPECT_NE(ov, 0u);
      EXPECT_TRUE(overlapCameras.insert(ov).second) << "camera " << ov << " chosen twice";
    }
  }
  EXPECT_EQ(arma::accu(columnSums == 2), overlapCameras.size());
  for (arma::uword q = 0; q < n; ++q) {
    ASSERT_GE(c.labels(q), 1u);
    ASSERT_LE(c.labels(q), K);
    EXPECT_EQ(c.clusters(c.labels(q) - 1, q), 1u);
  }
  if (K == 1) {
    EXPECT_EQ(c.overlapCounts(0), 0u);
  }
  if (K >= 2 && noverlap > 0 && arma::all(c.overlapCounts == static_cast<arma::uword>(noverlap))) {
    EXPECT_EQ(arma::accu(columnSums == 2), K * noverlap);
  }
}

ClusteringOptions options(int maxSize, int minSize, int overlap, int threads = 1, int cap = 0) {
  ClusteringOptions o;
  o.maxSize = maxSize;
  o.minSize = minSize;
  o.overlap = overlap;
  o.threads = threads;
  o.cap = cap;
  return o;
}

class ClusteringTest : public ::testing::Test {
 protected:
  void SetUp() override { pinBlasThreads(); }
};

TEST_F(ClusteringTest, WorkedCases) {
  struct Case {
    std::string name;
    arma::mat similarity;
    int maxsize;
    int minsize;
    int noverlap;
    arma::uword clusters;
    std::vector<arma::uword> labels;  // empty: not fixed by the case
    std::vector<arma::uword> overlapCounts;
  };
  arma::mat leftovers = groupMatrix(8, {{0, 1, 2}, {3, 4, 5}}, {0.9, 0.7}, 0.0);
  leftovers(6, 7) = leftovers(7, 6) = 0.9;
  leftovers(6, 1) = leftovers(1, 6) = 0.3;
  leftovers(7, 4) = leftovers(4, 7) = 0.35;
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
    const Clustering result =
        clusterCameras(c.similarity, options(c.maxsize, c.minsize, c.noverlap));
    expectConsistent(result, c.similarity.n_rows, c.noverlap);
    EXPECT_EQ(result.clusters.n_rows, c.clusters);
    if (!c.labels.empty()) {
      EXPECT_EQ(std::vector<arma::uword>(result.labels.begin(), result.labels.end()), c.labels);
    }
    if (!c.overlapCounts.empty()) {
      EXPECT_EQ(std::vector<arma::uword>(result.overlapCounts.begin(), result.overlapCounts.end()),
                c.overlapCounts);
    }
  }
}

TEST_F(ClusteringTest, CameraZeroAloneChoosesNoOverlap) {
  std::mt19937 rng(3);
  const Clustering c = clusterCameras(randomSimilarity(12, rng, 12), options(1, 1, 1));
  ASSERT_EQ(c.clusters.n_rows, 12u);
  const arma::uword zeroCluster = c.labels(0) - 1;
  for (arma::uword r = 0; r < 12; ++r) EXPECT_EQ(c.overlapCounts(r), r == zeroCluster ? 0u : 1u);
}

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
    const Clustering c = clusterCameras(S, options(maxsize, minsize, noverlap));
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
    const Clustering result = clusterCameras(S, options(3, 3, 0, 1, c.cap));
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
    const Clustering c = clusterCameras(S, options(maxsize, minsize, noverlap, 1, cap));
    EXPECT_TRUE(arma::all(arma::sum(c.clusters, 1) <= static_cast<arma::uword>(cap)));
    const arma::urowvec columnSums = arma::sum(c.clusters, 0);
    EXPECT_TRUE(arma::all(columnSums >= 1 && columnSums <= 2));
    EXPECT_EQ(arma::accu(columnSums == 2) + c.overlapsUnplaced, arma::accu(c.overlapCounts));
    const Clustering plain = clusterCameras(S, options(maxsize, minsize, noverlap));
    if (arma::max(arma::sum(plain.clusters, 1)) <= static_cast<arma::uword>(cap)) {
      ASSERT_EQ(plain.clusters.n_rows, c.clusters.n_rows);
      EXPECT_TRUE(arma::all(arma::vectorise(plain.clusters == c.clusters)));
      EXPECT_EQ(c.overlapsMoved + c.overlapsUnplaced, 0u);
    }
  }
}

// Large enough for the products to be split over threads.
TEST_F(ClusteringTest, ThreadCountDoesNotChangeTheResult) {
  std::mt19937 rng(2000);
  const arma::mat S = randomSimilarity(900, rng, 25);
  const Clustering one = clusterCameras(S, ClusteringOptions{});
  const Clustering four = clusterCameras(S, options(50, 3, 2, 4));
  ASSERT_EQ(one.clusters.n_rows, four.clusters.n_rows);
  EXPECT_TRUE(arma::all(arma::vectorise(one.clusters == four.clusters)));
  EXPECT_TRUE(arma::all(one.labels == four.labels));
  EXPECT_TRUE(arma::all(arma::vectorise(one.overlaps == four.overlaps)));
  EXPECT_TRUE(arma::all(one.overlapCounts == four.overlapCounts));
}

TEST_F(ClusteringTest, OptionsOutOfBoundsAreRefused) {
  struct Case {
    ClusteringOptions options;
    const char* message;
  };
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
  EXPECT_NO_THROW(options(2, 5, 0).check());
}

}  // namespace
}  // namespace korvane
