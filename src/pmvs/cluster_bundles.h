#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "clustering/clustering.h"
#include "scene/bundle_reader.h"
#include "scene/scene.h"
#include "util/progress.h"

namespace korvane {

// The views' places of a scene too large to hold them all, read back in ranges of
// points: pass k covers points [bounds[k], bounds[k + 1]) (in order, from 0 to the
// point count) and read(k, range) fills `range` with their places.
struct PlacePasses {
  std::vector<int> bounds;
  std::function<void(std::size_t pass, PlaceRange& range)> read;
};

// Writes for every cluster i of `clusters`:
// "bundler_cluster<i>.rd.out": the members in ascending camera order and every point
// that the members' `points` lists name at least twice, in ascending point order,
// each with only its views by members, the camera given as its position in the
// cluster; "list_cluster<i>.txt": the members' image names; and
// "overlaps_indices_cluster<i>.txt": the positions of members that belong to more
// than one cluster. Expects no more cameras in `clusters` than in the scene and
// consistent `points` lists (throws InternalError otherwise). The places come from the
// scene, which must have read them, or with `passes` from its ranges: the bundles are
// then written a range at a time, each set aside between the passes (suspendOutput),
// with the same bytes; the cameras' `points` lists must be in ascending order.
// Clusters are written on up to `threads` threads; the bytes do not depend on the
// thread count. Counts the clusters written on `counter` when one is given. Throws
// Error naming a file that cannot be written, or the reading's; files already
// committed stay, and no temporary does.
void writeClusterBundles(const Clusters& clusters, const Scene& scene, const std::string& outputDir,
                         int threads, StageCounter* counter = nullptr,
                         const PlacePasses* passes = nullptr);

}  // namespace korvane
