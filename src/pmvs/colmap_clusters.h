#pragma once

#include <cstdint>
#include <string>

#include "clustering/clustering.h"
#include "scene/colmap_model.h"
#include "scene/scene.h"

namespace korvane {

// Writes for every cluster i of `clusters` (members are cameras of `scene`) the folder outputDir +
// "clusters/cluster_<i>/" (created when missing) with the cluster's model, colmapClusterModel, in
// `format`; then "clusters.txt": one line per cluster, its members' image names in ascending image
// id, separated by single blanks. `model` is sorted (sortColmapModel) and `scene` is colmapToScene
// of it. Throws Error naming a folder or file that cannot be written; files already committed stay.
void writeColmapClusters(const Clusters& clusters, const ColmapModel& model, const Scene& scene,
                         ColmapFormat format, const std::string& outputDir);

// Writes the executable script outputDir + "run-colmap-clusters.sh", which takes
// the folder of the model's images as its one argument and densifies every
// cluster with COLMAP: image_undistorter into outputDir + "dense/cluster_<i>/"
// (made first with mkdir -p),
// then patch_match_stereo and stereo_fusion there (the cloud in fused.ply). Paths
// are those given to korvane, quoted for the shell; the script stops at the first
// failing command. Throws Error naming the file when it cannot be written.
// COLMAP's own memory limits, written into the script when set (0 leaves them out):
// the largest image side patch_match_stereo works on, and stereo_fusion's cache.
struct ColmapLimits {
  std::uint64_t maxImageSize = 0;  // --PatchMatchStereo.max_image_size, pixels
  double cacheGigabytes = 0;       // --StereoFusion.cache_size
};

void writeColmapScript(std::size_t clusterCount, const std::string& outputDir,
                       const ColmapLimits& limits = {});

}  // namespace korvane
