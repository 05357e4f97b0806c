#pragma once

// Hand-made cluster results for the tests of clustering/ and the modules above it.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "clustering/clustering.h"

namespace korvane {

// The clusters of n cameras whose cluster r holds members[r] (sorted here); each
// camera's label is `base` when given, else the first cluster that lists it (0 for
// none).
inline Clusters makeClusters(std::size_t n, std::vector<std::vector<int>> members,
                             std::vector<int> base = {}) {
  Clusters c;
  c.labels.assign(n, -1);
  for (std::size_t r = 0; r < members.size(); ++r) {
    std::sort(members[r].begin(), members[r].end());
    for (int q : members[r]) {
      int& label = c.labels[static_cast<std::size_t>(q)];
      if (label < 0) label = static_cast<int>(r);
    }
  }
  for (int& label : c.labels) label = std::max(label, 0);
  if (!base.empty()) c.labels = std::move(base);
  c.overlaps.resize(members.size());
  c.members = std::move(members);
  return c;
}

}  // namespace korvane
