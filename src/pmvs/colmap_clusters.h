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

// COLMAP's own memory limits, written into the script when set (0 leaves them out):
// the largest image side patch_match_stereo works on, and stereo_fusion's cache.
struct ColmapLimits {
  std::uint64_t maxImageSize = 0;  // --PatchMatchStereo.max_image_size, pixels
  double cacheGigabytes = 0;       // --StereoFusion.cache_size
};

// Writes the executable script outputDir + "run-colmap-clusters.sh", mode 0755, a
// runner like that of pmvs2 (writePmvsRunner): it names the workspace by its
// absolute path, takes the folder of the model's images, `-j J` and cluster
// numbers, checks before the first cluster that $COLMAP (default colmap) runs
// patch_match_stereo, and densifies each cluster with image_undistorter into
// outputDir + "dense/cluster_<i>/", patch_match_stereo and stereo_fusion there
// (the cloud in fused.ply, with its fused.ply.vis), with `limits` on their lines.
// It goes on past a failed cluster (one whose steps fail or leave no non-empty
// fused.ply) and names the failed ones with the command that reruns them; after
// each good cluster it writes `stamp` (the run stamp) to fused.ply.stamp beside the
// cloud. Throws Error naming the file when it cannot be written.
void writeColmapScript(std::size_t clusterCount, const std::string& outputDir,
                       const std::string& stamp = "", const ColmapLimits& limits = {});

}  // namespace korvane
