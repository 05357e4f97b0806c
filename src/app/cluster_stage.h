#pragma once

// The clustering stage of a run: the one place where the strategy is chosen. A new
// strategy is one more function here that returns Clusters, and one more branch in
// clusterInput.

#include <ostream>

#include "app/options.h"
#include "app/outputs.h"
#include "app/run.h"
#include "clustering/clustering.h"

namespace korvane {

// Clusters the cameras of `input`: with -partition of more than one part, each part
// on its own (with `runParts` when set, else on this process's threads) and the
// overlap cameras placed across parts; otherwise the whole similarity matrix at once
// (refused before it is built when the machine cannot hold it, naming input.name),
// which also writes the similarity dump a run with dumps asks for. Progress lines go
// to `out`, the progress display and warnings to `err`. The coverage pass is not run
// here. Throws Error when the stage fails.
Clusters clusterInput(const Options& options, const LoadedInput& input, int threads,
                      std::ostream& out, std::ostream& err, const PartRunner& runParts);

}  // namespace korvane
