/*
 * Decides whether a cluster may take another camera: the fixed cost, the members' summed costs and
 * the single largest peak must stay within the limit. ClusterBudget works this out from a member
 * list, while ClusterRoom keeps running sums and peaks, so its test needs no walk over the
 * members.
 */
#include <algorithm>

#include "clustering/clustering.h"

namespace korvane {

std::uint64_t ClusterBudget::costOf(const std::vector<int>& members) const {
  std::uint64_t sum = fixed;
  std::uint64_t largest = 0;
  for (int q : members) {
    sum += cost[q];
    largest = std::max(largest, peak[q]);
  }
  return sum + largest;
}

// The camera must not be among the members already, or its cost counts twice.
bool ClusterBudget::fitsWith(const std::vector<int>& members, std::size_t camera) const {
  std::uint64_t sum = fixed + cost[camera];
  std::uint64_t largest = peak[camera];
  for (int q : members) {
    sum += cost[q];
    largest = std::max(largest, peak[q]);
  }
  return sum + largest <= limit;
}

bool ClusterRoom::fits(std::size_t cluster, std::size_t camera) const {
  // A cap of 0 sets no bound on the camera count.
  if (cap > 0 && sizes[cluster] >= cap) return false;
  if (budget == nullptr) return true;
  const std::uint64_t peak = std::max(peaks[cluster], budget->peak[camera]);
  return budget->fixed + sums[cluster] + budget->cost[camera] + peak <= budget->limit;
}

void ClusterRoom::add(std::size_t cluster, std::size_t camera) {
  ++sizes[cluster];
  if (budget == nullptr) return;
  sums[cluster] += budget->cost[camera];
  peaks[cluster] = std::max(peaks[cluster], budget->peak[camera]);
}

void ClusterRoom::addCluster() {
  sizes.push_back(0);
  sums.push_back(0);
  peaks.push_back(0);
}

}  // namespace korvane
