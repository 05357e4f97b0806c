#pragma once

// Module app: main, the command line and the run sequence; the only code that
// prints or chooses an exit status. It may use every other module; none uses it.

#include <functional>
#include <ostream>
#include <span>
#include <vector>

#include "app/options.h"
#include "clustering/partition.h"
#include "scene/scene.h"

namespace korvane {

// Runs the stages once, in order, each handing one value to the next:
//   1. loadInput: the bundle file or COLMAP model (LoadedInput, with the one name
//      every message gives it), the output folder made and probed first;
//   2. clusterInput (cluster_stage.h): whole, or by parts when -partition splits
//      the cameras; the only switch on the strategy (Clusters);
//   3. coverAndCap: the coverage pass and the cap, once, on the cluster lists;
//   4. the summary's text;
//   5. writeRunOutputs: every writer of the output table (outputs.h);
//   6. commitRun: all outputs in place together, the earlier run's leftovers the
//      table names removed in the same step, then the closing lines.
// Progress lines go to `out`, warnings to `err`. Throws Error when a stage fails;
// the earlier run's files then stay as they were and no temporary is left.
//
// With -partition, `runParts` (when set) clusters the parts in place of this
// process's threads: it gets the scene, the split and the part settings, calls
// partDone once for each part as its clustering is done (from any thread, in any
// order) and returns every part's clustering in part order, as clusterPart makes it.
// The parts it clusters in this process count their work in `counters` (one per part),
// which the progress line reads meanwhile.
using PartDone = std::function<void(std::size_t part, const PartClustering& clustering)>;
using PartRunner = std::function<std::vector<PartClustering>(
    const Scene& scene, const Partition& partition, const PartOptions& options,
    const PartDone& partDone, std::span<PartCounters> counters)>;
void runKorvane(const Options& options, std::ostream& out, std::ostream& err,
                const PartRunner& runParts = {});

// For a process that ends after its run: the input of a finished run is left for the
// system to take back at exit instead of freed list by list, which takes about a
// second at 100,000 cameras. It stays reachable, so leak checkers do not count it.
void leaveRunInputToExit();

}  // namespace korvane
