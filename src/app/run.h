#pragma once

// Module app: main, the command line and the run sequence; the only code that
// prints or chooses an exit status. It may use every other module; none uses it.

#include <functional>
#include <ostream>
#include <vector>

#include "app/options.h"
#include "clustering/partition.h"
#include "scene/scene.h"

namespace korvane {

// Runs every stage once, in order: read, similarity, dumps, clustering, the three
// cluster writers. First checks that the output folder takes the outputs; at the
// end puts all of them in place together, removing the earlier run's cluster
// files beyond the new cluster count. Progress lines go to `out`, warnings to
// `err`. Throws Error when a stage fails; the earlier run's files then stay as
// they were and no temporary is left.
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
