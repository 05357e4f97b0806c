#include "clustering/clustering.h"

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

}  // namespace korvane
