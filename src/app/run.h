#pragma once

#include <functional>
#include <ostream>
#include <vector>

#include "app/options.h"
#include "clustering/partition.h"
#include "scene/scene.h"

namespace korvane {

// Runs every stage once, in order: read, similarity, dumps, clustering, the three
// cluster writers. Progress lines go to `out`, warnings to `err`. Throws Error when
// a stage fails; output files already committed stay, none is left half-written.
//
// With -partition, `runParts` (when set) clusters the parts in place of this
// process's threads: it gets the scene, the split and the part settings, calls
// partDone once for each part as its clustering is done (from any thread, in any
// order) and returns every part's clustering in part order, as clusterPart makes it.
using PartDone = std::function<void(std::size_t part, const PartClustering& clustering)>;
using PartRunner = std::function<std::vector<PartClustering>(
    const Scene& scene, const Partition& partition, const PartOptions& options,
    const PartDone& partDone)>;
void runKorvane(const Options& options, std::ostream& out, std::ostream& err,
                const PartRunner& runParts = {});

}  // namespace korvane
