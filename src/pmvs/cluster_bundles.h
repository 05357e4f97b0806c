#pragma once

#include <string>
#include <vector>

#include "clustering/clustering.h"
#include "scene/scene.h"
#include "util/progress.h"

namespace korvane {

// Writes for every cluster i of `clusters`:
// "bundler_cluster<i>.rd.out": the members in ascending camera order and every point
// that the members' `points` lists name at least twice, in ascending point order,
// each with only its views by members, the camera given as its position in the
// cluster; "list_cluster<i>.txt": the members' image names; and
// "overlaps_indices_cluster<i>.txt": the positions of members that belong to more
// than one cluster. Expects no more cameras in `clusters` than in the scene,
// consistent `points` lists and the views' places read (throws InternalError
// otherwise). Clusters are written
// on up to `threads` threads; the bytes do not depend on the thread count. Counts
// the clusters written on `counter` when one is given. Throws Error naming a file
// that cannot be written; files already committed stay.
void writeClusterBundles(const Clusters& clusters, const Scene& scene, const std::string& outputDir,
                         int threads, StageCounter* counter = nullptr);

}  // namespace korvane
