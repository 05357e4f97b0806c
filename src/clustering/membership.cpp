#include <string>
#include <utility>

#include "clustering/clustering.h"
#include "util/error.h"

namespace korvane {

Membership membershipOf(const arma::umat& clusters) {
  Membership result;
  result.members.resize(clusters.n_rows);
  result.clusterCounts.assign(clusters.n_cols, 0);
  for (arma::uword q = 0; q < clusters.n_cols; ++q) {
    const arma::uword* column = clusters.colptr(q);
    for (arma::uword r = 0; r < clusters.n_rows; ++r) {
      if (column[r] > 0) {
        result.members[r].push_back(static_cast<int>(q));
        ++result.clusterCounts[q];
      }
    }
  }
  return result;
}

Membership membershipOf(std::vector<std::vector<int>> members, std::size_t cameraCount) {
  Membership result;
  result.clusterCounts.assign(cameraCount, 0);
  for (const std::vector<int>& list : members) {
    for (std::size_t k = 0; k < list.size(); ++k) {
      const int q = list[k];
      if (q < 0 || static_cast<std::size_t>(q) >= cameraCount || (k > 0 && list[k - 1] >= q))
        throw InternalError("membershipOf(): camera " + std::to_string(q) +
                            " out of order or not among the " + std::to_string(cameraCount));
      ++result.clusterCounts[static_cast<std::size_t>(q)];
    }
  }
  result.members = std::move(members);
  return result;
}

}  // namespace korvane
