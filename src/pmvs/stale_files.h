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

// The COLMAP cluster model folders clusters/cluster_<i>/ of any number in
// `folder`, each with the folder prefix and ending in "/". Sorted.
std::vector<std::string> existingColmapClusterFolders(const std::string& folder);

// Every existing file in `folder` that a run may write, replace or remove
// whatever its cluster count: the numbered cluster files of any number and the
// files of the COLMAP cluster models in clusters/cluster_<i>/. Sorted, each with
// the folder prefix.
std::vector<std::string> existingClusterOutputs(const std::string& folder);

}  // namespace korvane
