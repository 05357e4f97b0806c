#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "clustering/clustering.h"
#include "util/error.h"

namespace korvane {
namespace {

arma::mat uniformSimilarity(arma::uword n, double value) {
  arma::mat S(n, n);
  S.fill(value);
  S.diag().ones();
  return S;
}

void setPair(arma::mat& S, arma::uword a, arma::uword b, double value) {
  S(a, b) = value;
  S(b, a) = value;
}

TEST(IsMember, ComparesEveryCellExactly) {
  const arma::mat table = {{0.0, 3.0}, {1.0, 2.0}};
  const arma::uvec flags = isMember(arma::vec{0.0, 3.0, 2.5, 7.0, -0.0}, table);
  EXPECT_TRUE(arma::all(flags == arma::uvec({1, 1, 0, 0, 1})));
  EXPECT_TRUE(arma::all(isMember(arma::vec{0.0, 1.0}, arma::mat()) == 0));
  EXPECT_TRUE(isMember(arma::vec(), table).is_empty());
}

TEST(OverlapChoice, WorkedCases) {
  struct Case {
    std::string name;
    std::vector<arma::uword> members;  // heaviest first
    int noverlap;
    std::vector<std::vector<double>> pairs;  // {a, b, similarity}
    std::vector<arma::uword> expected;
  };
  const std::vector<Case> cases = {
      {"lightest member first", {5, 9, 2, 7}, 1, {}, {7}},
      {"camera 0 is never chosen", {4, 6, 0}, 1, {}, {6}},
      {"then the least similar to the previous one",
       {3, 8, 1},
       2,
       {{1, 3, 0.2}, {1, 8, 0.6}},
       {1, 3}},
      {"the order follows the similarities", {3, 8, 1}, 2, {{1, 3, 0.6}, {1, 8, 0.2}}, {1, 8}},
      {"a chosen camera is not chosen again", {3, 8, 1}, 3, {{1, 3, 0.2}, {1, 8, 0.6}}, {1, 3, 8}},
      {"equal similarities take the heaviest", {2, 5, 6}, 2, {{6, 2, 0.3}, {6, 5, 0.3}}, {6, 2}},
      {"stops when no member is left", {0, 4}, 3, {}, {4}},
      {"camera 0 alone gives none", {0}, 2, {}, {}},
      {"noverlap 0 gives none", {5, 9}, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arma::mat S = uniformSimilarity(10, 0.4);
    for (const auto& p : c.pairs) {
      setPair(S, static_cast<arma::uword>(p[0]), static_cast<arma::uword>(p[1]), p[2]);
    }
    const arma::uvec chosen = chooseOverlapCameras(S, arma::uvec(c.members), c.noverlap);
    EXPECT_EQ(std::vector<arma::uword>(chosen.begin(), chosen.end()), c.expected);
  }
}

// The base clusters of `labels` (counted from 1), with the overlap cameras each chose.
Clusters baseClusters(const arma::uvec& labels, std::vector<std::vector<int>> overlaps) {
  Clusters c;
  c.members.resize(overlaps.size());
  for (arma::uword q = 0; q < labels.n_elem; ++q) {
    c.labels.push_back(static_cast<int>(labels(q)) - 1);
    c.members[labels(q) - 1].push_back(static_cast<int>(q));
  }
  c.overlaps = std::move(overlaps);
  return c;
}

TEST(OverlapPlacement, JoinsTheClusterOfTheMostSimilarOutsideCamera) {
  // Camera 6 was attached to cluster 0 at the end; camera 5, overlap camera of
  // cluster 2, is most similar to it (camera 4 is closer, but in cluster 2).
  const arma::uvec labels{1, 1, 2, 2, 3, 3, 1};
  arma::mat S = uniformSimilarity(7, 0.1);
  setPair(S, 5, 6, 0.9);
  setPair(S, 5, 4, 0.95);
  Clusters clusters = baseClusters(labels, {{}, {}, {5}});
  placeOverlapCameras(S, clusters, 1);
  EXPECT_EQ(clusters.members, (std::vector<std::vector<int>>{{0, 1, 5, 6}, {2, 3}, {4, 5}}));

  // Equally similar to cameras 2 and 6: the lower index, 2, decides.
  setPair(S, 5, 2, 0.9);
  clusters = baseClusters(labels, {{}, {}, {5}});
  placeOverlapCameras(S, clusters, 1);
  EXPECT_EQ(clusters.members, (std::vector<std::vector<int>>{{0, 1, 6}, {2, 3, 5}, {4, 5}}));
}

TEST(OverlapPlacement, UnderACapGoesToTheNextClusterWithRoomOrNowhere) {
  // Four clusters; the overlap cameras of clusters 1, 2 and 3 all prefer cluster
  // 0, which has room for at most one of them.
  const arma::uvec labels{1, 1, 1, 2, 2, 3, 3, 4, 4};
  arma::mat S = uniformSimilarity(9, 0.1);
  setPair(S, 2, 3, 0.9);
  for (arma::uword ov : {4, 6, 8}) setPair(S, ov, 0, 0.9);
  setPair(S, 6, 3, 0.5);
  setPair(S, 8, 4, 0.5);
  setPair(S, 8, 5, 0.3);
  const std::vector<std::vector<int>> overlaps{{2}, {4}, {6}, {8}};
  const auto place = [&](int cap) {
    Clusters clusters = baseClusters(labels, overlaps);
    placeOverlapCameras(S, clusters, 1, cap);
    return clusters;
  };
  struct Case {
    int cap;
    std::vector<int> targets;  // cluster of each overlap camera, 9: not placed
    std::size_t moved, unplaced;
  };
  const std::vector<Case> cases = {
      // Camera 4 fills cluster 0; 6 takes its next choice, cluster 1, which fills
      // up too; 8 passes over cluster 1 to cluster 2, where camera 5 is.
      {4, {1, 0, 1, 2}, 2, 0},
      // Cluster 0 is full from the start and camera 2 fills cluster 1; 4 takes
      // cluster 3 (camera 8), which leaves 6 no room; 8 goes to camera 5's cluster.
      {3, {1, 3, 9, 2}, 2, 1},
      {100, {1, 0, 0, 0}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cap " + std::to_string(c.cap));
    const Clusters clusters = place(c.cap);
    EXPECT_EQ(clusters.overlapsMoved, c.moved);
    EXPECT_EQ(clusters.overlapsUnplaced, c.unplaced);
    for (std::size_t r = 0; r < 4; ++r) {
      EXPECT_LE(clusters.members[r].size(), static_cast<std::size_t>(c.cap));
      const int ov = overlaps[r][0];
      for (int t = 0; t < 4; ++t) {
        if (t == static_cast<int>(r)) continue;
        const auto& m = clusters.members[static_cast<std::size_t>(t)];
        EXPECT_EQ(std::binary_search(m.begin(), m.end(), ov), t == c.targets[r])
            << "camera " << ov << ", cluster " << t;
      }
    }
  }
  Clusters plain = baseClusters(labels, overlaps);
  placeOverlapCameras(S, plain, 1);
  EXPECT_EQ(place(100).members, plain.members);
}

TEST(MostSimilarCamera, DecidesTiesAsTheDescendingSort) {
  const arma::uword n = 40;
  arma::mat S = uniformSimilarity(n, 0.5);
  arma::uvec labels(n, arma::fill::ones);
  labels(3) = 2;
  labels(17) = 0;
  EXPECT_EQ(mostSimilarCamera(S, 3, labels, 2), [&] {
    const arma::uvec candidates = arma::find(labels != 2);
    const arma::mat row = S.submat(arma::uvec{3}, candidates);
    const arma::uvec ranking = arma::sort_index(row, "descend");
    return candidates(ranking(0));
  }());
  setPair(S, 3, 30, 0.7);
  EXPECT_EQ(mostSimilarCamera(S, 3, labels, 2), 30u);
  EXPECT_EQ(mostSimilarCamera(S, 30, labels, 1), 3u);

  labels.ones();
  EXPECT_THROW(mostSimilarCamera(S, 3, labels, 1), InternalError);
  labels(5) = 2;
  S(3, 5) = std::numeric_limits<double>::quiet_NaN();
  labels(6) = 2;
  // Armadillo's own refusal of a NaN in the sort.
  EXPECT_THROW(mostSimilarCamera(S, 3, labels, 1), std::logic_error);
}

}  // namespace
}  // namespace korvane
