#include <algorithm>
#include <vector>

#include "clustering/clustering.h"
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
                                int noverlap, long long never) {
  // Kept for compatibility: camera 0 is never an overlap camera (unless `never` says
  // otherwise). In the table that overlap cameras were first looked up in, the cells
  // not yet written hold 0.
  std::vector<arma::uword> chosen;
  const auto taken = [&chosen, never](arma::uword q) {
    return static_cast<long long>(q) == never ||
           std::find(chosen.begin(), chosen.end(), q) != chosen.end();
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

void placeOverlapCameras(const arma::mat& similarity, Clusters& clusters, int threads, int cap,
                         const ClusterBudget* budget) {
  struct Placement {
    arma::uword cluster;
    arma::uword camera;
    arma::uword target = 0;
  };
  const std::size_t K = clusters.members.size();
  // The look-ups take labels counted from 1, 0 being no cluster.
  arma::uvec labels(clusters.labels.size());
  for (std::size_t q = 0; q < clusters.labels.size(); ++q)
    labels(q) = static_cast<arma::uword>(clusters.labels[q]) + 1;
  std::vector<Placement> placements;
  for (std::size_t r = 0; r < clusters.overlaps.size(); ++r) {
    for (int q : clusters.overlaps[r]) placements.push_back({r, static_cast<arma::uword>(q)});
  }
  parallelFor(placements.size(), threads, [&](std::size_t i) {
    Placement& p = placements[i];
    p.target = labels(mostSimilarCamera(similarity, p.camera, labels, p.cluster + 1)) - 1;
  });

  std::vector<std::vector<int>> received(K);
  ClusterRoom room;
  room.cap = cap > 0 ? static_cast<std::size_t>(cap) : 0;
  room.budget = budget;
  if (!room.bounded()) {
    for (const Placement& p : placements) received[p.target].push_back(static_cast<int>(p.camera));
  } else {
    // In a fixed order, so that which camera finds its cluster full does not depend
    // on the threads.
    for (std::size_t r = 0; r < K; ++r) room.addCluster();
    for (arma::uword q = 0; q < labels.n_elem; ++q) room.add(labels(q) - 1, q);
    std::vector<char> open(K + 1, 0);  // by label, cluster + 1
    for (const Placement& p : placements) {
      arma::uword target = p.target;
      if (!room.fits(target, p.camera)) {
        for (std::size_t r = 0; r < K; ++r) open[r + 1] = r != p.cluster && room.fits(r, p.camera);
        arma::uword best = 0;
        if (!mostSimilarOpenCamera(similarity, p.camera, labels, open, best)) {
          ++clusters.overlapsUnplaced;
          continue;
        }
        target = labels(best) - 1;
        ++clusters.overlapsMoved;
      }
      received[target].push_back(static_cast<int>(p.camera));
      room.add(target, p.camera);
    }
  }
  for (std::size_t r = 0; r < K; ++r) {
    if (received[r].empty()) continue;
    std::vector<int>& m = clusters.members[r];
    m.insert(m.end(), received[r].begin(), received[r].end());
    std::sort(m.begin(), m.end());
    m.erase(std::unique(m.begin(), m.end()), m.end());
  }
}

}  // namespace korvane
