#include <algorithm>
#include <vector>

#include "clustering/clustering.h"
#include "util/blas_threads.h"
#include "util/parallel.h"

namespace korvane {

arma::uvec isMember(const arma::vec& values, const arma::mat& table) {
  arma::uvec flags(values.n_elem, arma::fill::zeros);
  for (arma::uword i = 0; i < values.n_elem; ++i) {
    flags(i) = arma::find(table == values(i)).eval().is_empty() ? 0 : 1;
  }
  return flags;
}

arma::uvec chooseOverlapCameras(const arma::mat& similarity, const arma::uvec& members,
                                int noverlap) {
  // Kept for compatibility: camera 0 is never an overlap camera. In the table that
  // overlap cameras were first looked up in, the cells not yet written hold 0.
  std::vector<arma::uword> chosen;
  const auto taken = [&chosen](arma::uword q) {
    return q == 0 || std::find(chosen.begin(), chosen.end(), q) != chosen.end();
  };
  for (int j = 0; j < noverlap; ++j) {
    bool found = false;
    arma::uword pick = 0;
    if (j == 0) {
      for (arma::uword i = members.n_elem; i-- > 0;) {
        if (!taken(members(i))) {
          pick = members(i);
          found = true;
          break;
        }
      }
    } else {
      // The ranking covers every member and is filtered afterwards, so that
      // equal similarities come out in the order the sort gives them.
      const arma::uword prev = chosen.back();
      arma::rowvec row(members.n_elem);
      for (arma::uword i = 0; i < members.n_elem; ++i) row(i) = similarity(prev, members(i));
      const arma::uvec order = arma::sort_index(row, "ascend");
      for (arma::uword i = 0; i < order.n_elem; ++i) {
        if (!taken(members(order(i)))) {
          pick = members(order(i));
          found = true;
          break;
        }
      }
    }
    if (!found) break;
    chosen.push_back(pick);
  }
  return arma::uvec(chosen);
}

void placeOverlapCameras(const arma::mat& similarity, const arma::uvec& labels,
                         const arma::umat& overlaps, const arma::uvec& overlapCounts,
                         arma::umat& clusters, int threads) {
  struct Placement {
    arma::uword cluster;
    arma::uword camera;
    arma::uword target = 0;
  };
  std::vector<Placement> placements;
  for (arma::uword r = 0; r < overlaps.n_rows; ++r) {
    for (arma::uword k = 0; k < overlapCounts(r); ++k) placements.push_back({r, overlaps(r, k)});
  }
  parallelFor(placements.size(), threads, [&](std::size_t i) {
    Placement& p = placements[i];
    p.target = labels(mostSimilarCamera(similarity, p.camera, labels, p.cluster + 1)) - 1;
  });
  for (const Placement& p : placements) clusters(p.target, p.camera) = 1;
}

void placeOverlapCameras(const arma::mat& similarity, const arma::uvec& labels,
                         const arma::umat& overlaps, const arma::uvec& overlapCounts,
                         arma::umat& clusters) {
  placeOverlapCameras(similarity, labels, overlaps, overlapCounts, clusters,
                      linearAlgebraThreads());
}

}  // namespace korvane
