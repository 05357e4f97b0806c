#include <gtest/gtest.h>

#include "clustering/clustering.h"

namespace korvane {
namespace {

TEST(Membership, ListsMembersInCameraOrderAndCountsEveryCamerasClusters) {
  // Camera 2 is an overlap camera of both clusters' kind: it sits in two rows.
  const arma::umat clusters = {{1, 0, 1, 1, 0}, {0, 1, 1, 0, 1}};
  const Membership m = membershipOf(clusters);
  EXPECT_EQ(m.members, (std::vector<std::vector<int>>{{0, 2, 3}, {1, 2, 4}}));
  EXPECT_EQ(m.clusterCounts, (std::vector<int>{1, 1, 2, 1, 1}));

  const Membership none = membershipOf(arma::umat(0, 3));
  EXPECT_TRUE(none.members.empty());
  EXPECT_EQ(none.clusterCounts, (std::vector<int>{0, 0, 0}));
  EXPECT_TRUE(membershipOf(arma::umat()).clusterCounts.empty());
}

}  // namespace
}  // namespace korvane
