#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace korvane {

// The numbered cluster files in `folder` (an output prefix: empty for the current
// folder, else ending in "/") of clusters numbered `clusters` or above: every name
// that one of the cluster file names of util/output_names.h gives for such a
// number, folders excluded. Sorted, each with the folder prefix; empty when the
// folder cannot be read.
std::vector<std::string> staleClusterFiles(const std::string& folder, std::size_t clusters);

}  // namespace korvane
