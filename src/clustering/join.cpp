#include "clustering/join.h"

#include <algorithm>
#include <cstdint>
#include <queue>
#include <tuple>
#include <unordered_map>

namespace korvane {
namespace {

using Neighbours = std::unordered_map<std::size_t, std::uint64_t>;

// A candidate pair: more shared points first, then the lower first index, then the
// lower second one.
struct Pair {
  std::uint64_t shared = 0;
  std::size_t a = 0;
  std::size_t b = 0;
  bool operator<(const Pair& other) const {
    return std::tie(shared, other.a, other.b) < std::tie(other.shared, a, b);
  }
};

// Per cluster: the clusters it shares a point with, and how many points.
std::vector<Neighbours> sharedPoints(const Clusters& clusters, const Scene& scene) {
  const std::size_t n = clusters.labels.size();
  std::vector<std::vector<std::size_t>> of(n);
  for (std::size_t r = 0; r < clusters.members.size(); ++r) {
    for (int q : clusters.members[r]) of[static_cast<std::size_t>(q)].push_back(r);
  }
  std::vector<Neighbours> neighbours(clusters.members.size());
  std::vector<std::size_t> seen;
  for (std::size_t p = 0; p < scene.points.size(); ++p) {
    seen.clear();
    for (const View& view : viewsOf(scene, p)) {
      if (view.camera < 0 || static_cast<std::size_t>(view.camera) >= n) continue;
      const auto& list = of[static_cast<std::size_t>(view.camera)];
      seen.insert(seen.end(), list.begin(), list.end());
    }
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      for (std::size_t j = i + 1; j < seen.size(); ++j) {
        ++neighbours[seen[i]][seen[j]];
        ++neighbours[seen[j]][seen[i]];
      }
    }
  }
  return neighbours;
}

std::vector<int> unite(const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<int> joined;
  joined.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(joined));
  return joined;
}

}  // namespace

std::size_t joinClustersWithinBudget(Clusters& clusters, const Scene& scene,
                                     const ClusterBudget& budget, std::size_t cameras) {
  const std::size_t k = clusters.members.size();
  if (k < 2) return 0;
  std::vector<Neighbours> neighbours = sharedPoints(clusters, scene);
  std::priority_queue<Pair> queue;
  for (std::size_t a = 0; a < k; ++a) {
    for (const auto& [b, shared] : neighbours[a]) {
      if (a < b) queue.push({shared, a, b});
    }
  }
  std::vector<char> alive(k, 1);
  std::vector<std::size_t> into(k);  // each original cluster's cluster now
  for (std::size_t r = 0; r < k; ++r) into[r] = r;
  std::size_t joins = 0;
  while (!queue.empty()) {
    const Pair pair = queue.top();
    queue.pop();
    if (!alive[pair.a] || !alive[pair.b]) continue;
    const auto current = neighbours[pair.a].find(pair.b);
    // An entry from before one of the two grew is stale; the grown pair has its own.
    if (current == neighbours[pair.a].end() || current->second != pair.shared) continue;
    std::vector<int> joined = unite(clusters.members[pair.a], clusters.members[pair.b]);
    if ((cameras > 0 && joined.size() > cameras) || budget.costOf(joined) > budget.limit) continue;

    const std::size_t a = pair.a;
    const std::size_t b = pair.b;
    clusters.members[a] = std::move(joined);
    clusters.members[b].clear();
    auto& overlaps = clusters.overlaps[a];
    overlaps.insert(overlaps.end(), clusters.overlaps[b].begin(), clusters.overlaps[b].end());
    clusters.overlaps[b].clear();
    alive[b] = 0;
    into[b] = a;
    // b's neighbours become a's, their shared points added; each pair whose count
    // changed is queued again (the others' entries still hold).
    neighbours[a].erase(b);
    for (const auto& [c, shared] : neighbours[b]) {
      if (c == a) continue;
      const std::uint64_t sum = neighbours[a][c] += shared;
      neighbours[c].erase(b);
      neighbours[c][a] = sum;
      queue.push({sum, std::min(a, c), std::max(a, c)});
    }
    neighbours[b].clear();
    ++joins;
  }
  if (joins == 0) return 0;

  // Numbered again in the order of the clusters that remain.
  std::vector<std::size_t> number(k, 0);
  std::size_t next = 0;
  for (std::size_t r = 0; r < k; ++r) {
    if (alive[r]) number[r] = next++;
  }
  auto root = [&](std::size_t r) {
    while (into[r] != r) r = into[r];
    return r;
  };
  for (int& label : clusters.labels) {
    if (label >= 0) label = static_cast<int>(number[root(static_cast<std::size_t>(label))]);
  }
  std::size_t kept = 0;
  for (std::size_t r = 0; r < k; ++r) {
    if (!alive[r]) continue;
    // A vector moved onto itself may come out empty.
    if (kept != r) {
      clusters.members[kept] = std::move(clusters.members[r]);
      clusters.overlaps[kept] = std::move(clusters.overlaps[r]);
    }
    ++kept;
  }
  clusters.members.resize(kept);
  clusters.overlaps.resize(kept);
  return joins;
}

}  // namespace korvane
