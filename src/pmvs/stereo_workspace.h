#pragma once

#include <string>

namespace korvane {

// The warning, one line without a prefix, when the folder `outputDir` (the
// prefix of every output; empty for the current folder) lacks one of the sub-folders
// that pmvs2 needs there: txt/ and visualize/, which it reads, and models/, which it
// writes into. The line names each missing one and what it is for. An empty string
// when all three exist.
std::string stereoWorkspaceWarning(const std::string& outputDir);

}  // namespace korvane
