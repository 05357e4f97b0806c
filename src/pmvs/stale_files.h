#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace korvane {

// The name of a cluster's output, relative to the output prefix (as the functions
// of util/output_names.h give it); it may lie in a subfolder ("clusters/cluster_3").
using ClusterOutputName = std::string (*)(std::size_t cluster);

// The outputs in `folder` (an output prefix: empty for the current folder, else
// ending in "/") that `name` gives for a cluster numbered `clusters` or above:
// folders when `folders`, else anything but folders. Names that merely look alike
// (leading zeros, signs, other text) are not taken. Sorted, each with the folder
// prefix; empty when the folder cannot be read.
std::vector<std::string> staleClusterOutputs(const std::string& folder, std::size_t clusters,
                                             ClusterOutputName name, bool folders = false);

}  // namespace korvane
