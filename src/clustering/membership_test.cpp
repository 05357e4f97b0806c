#include <gtest/gtest.h>

#include "clustering/clustering.h"
#include "util/error.h"

namespace korvane {
namespace {

TEST(ClusterCounts, CountsEveryCamerasClustersAndRefusesBadLists) {
  // Camera 2 is an overlap camera: it sits in both lists.
  Clusters c;
  c.labels = {0, 1, 0, 0, 1};
  c.members = {{0, 2, 3}, {1, 2, 4}};
  EXPECT_EQ(clusterCounts(c), (std::vector<int>{1, 1, 2, 1, 1}));
  c.members.clear();
  EXPECT_EQ(clusterCounts(c), (std::vector<int>{0, 0, 0, 0, 0}));
  for (const std::vector<int>& bad : {std::vector<int>{3, 2}, {1, 1}, {5}, {-1}}) {
    c.members = {bad};
    EXPECT_THROW(clusterCounts(c), InternalError);
  }
}

}  // namespace
}  // namespace korvane
