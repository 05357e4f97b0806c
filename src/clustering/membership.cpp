/*
 * Counts for each camera how many member lists hold it, and throws InternalError when a list is
 * not strictly ascending, which also rules out duplicates, or names a camera outside the range of
 * the labels.
 */
#include <string>

#include "clustering/clustering.h"
#include "util/error.h"

namespace korvane {

std::vector<int> clusterCounts(const Clusters& clusters) {
  const std::size_t cameraCount = clusters.labels.size();
  std::vector<int> counts(cameraCount, 0);
  for (const std::vector<int>& list : clusters.members) {
    for (std::size_t k = 0; k < list.size(); ++k) {
      const int q = list[k];
      if (q < 0 || static_cast<std::size_t>(q) >= cameraCount || (k > 0 && list[k - 1] >= q))
        throw InternalError("clusterCounts(): camera " + std::to_string(q) +
                            " out of order or not among the " + std::to_string(cameraCount));
      ++counts[static_cast<std::size_t>(q)];
    }
  }
  return counts;
}

}  // namespace korvane
