#pragma once

// Module app: main, the command line and the run sequence; the only code that
// prints or chooses an exit status. It may use every other module; none uses it.

#include <ostream>

#include "app/options.h"

namespace korvane {

// Runs every stage once, in order: read, similarity, dumps, clustering, the three
// cluster writers. Progress lines go to `out`, warnings to `err`. Throws Error when
// a stage fails; output files already committed stay, none is left half-written.
void runKorvane(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace korvane
