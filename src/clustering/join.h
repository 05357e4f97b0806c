#pragma once

#include <cstddef>
#include <vector>

#include "clustering/clustering.h"
#include "scene/scene.h"

namespace korvane {

// Joins neighbouring clusters while the joined cluster stays within `budget` and holds at
// most `cameras` cameras (0: no bound on the count). The pairs go by the points they
// share, most first: a point is shared by two clusters when a camera of each sees it, and
// a joined cluster shares with a third what its two parts shared with it. Ties go to the
// lowest cluster indices; a pair that does not fit is passed over. The joined cluster
// takes the lower index of its two and the members of both (a camera in both once); base
// labels and overlap lists follow, and the clusters are numbered again in the order of
// their lowest original index. Coverage cannot drop: every cluster's cameras stay
// together. The result depends on nothing but the inputs. Returns the joins made.
std::size_t joinClustersWithinBudget(Clusters& clusters, const Scene& scene,
                                     const ClusterBudget& budget, std::size_t cameras);

}  // namespace korvane
