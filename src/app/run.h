#pragma once

// Module app: main, the command line and the run sequence; the only code that
// prints or chooses an exit status. It may use every other module; none uses it.

#include <ostream>

#include "app/options.h"

namespace korvane {

// Runs every stage once, in order: read, similarity, dumps, clustering, the three
// cluster writers. First checks that the output folder takes the outputs; at the
// end puts all of them in place together, removing the earlier run's cluster
// files beyond the new cluster count. Progress lines go to `out`, warnings to
// `err`. Throws Error when a stage fails; the earlier run's files then stay as
// they were and no temporary is left.
void runKorvane(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace korvane
