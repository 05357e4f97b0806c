#pragma once

#include <ostream>
#include <string>

namespace korvane {

// Writes one line "korvane: warning: ..." to `err` when the folder `outputDir` (the
// prefix of every output; empty for the current folder) lacks one of the sub-folders
// that pmvs2 needs there: txt/ and visualize/, which it reads, and models/, which it
// writes into. The line names each missing one and what it is for. Writes nothing when
// all three exist.
void warnIfNotStereoWorkspace(const std::string& outputDir, std::ostream& err);

}  // namespace korvane
