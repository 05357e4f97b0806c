#include "pmvs/colmap_clusters.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pmvs/run_script.h"
#include "util/error.h"
#include "util/output_file.h"
#include "util/output_names.h"

namespace korvane {
namespace {

// Makes `path` a folder unless it is one already.
void makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    errno = ENOTDIR;
  }
  const int error = errno;
  throw Error(printable(path) + ": cannot create folder: " + std::strerror(error));
}

}  // namespace

void writeColmapClusters(const Clusters& clusters, const ColmapModel& model, const Scene& scene,
                         ColmapFormat format, const std::string& outputDir) {
  std::string list;
  if (!clusters.members.empty()) makeFolder(outputDir + kColmapClustersFolderName);
  for (std::size_t i = 0; i < clusters.members.size(); ++i) {
    const std::vector<int>& members = clusters.members[i];
    const std::string folder = outputDir + colmapClusterFolderName(i);
    makeFolder(folder);
    writeColmapModel(colmapClusterModel(model, scene, members), format, folder);
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (k > 0) list.push_back(' ');
      list += model.images[static_cast<std::size_t>(members[k])].name;
    }
    list.push_back('\n');
  }
  writeWholeOutput(outputDir + kColmapClusterListName, list);
}

void writeColmapScript(std::size_t clusterCount, const std::string& outputDir,
                       const ColmapLimits& limits) {
  std::string stereoLimit, fusionLimit;
  if (limits.maxImageSize > 0) {
    stereoLimit = " --PatchMatchStereo.max_image_size " + std::to_string(limits.maxImageSize);
  }
  if (limits.cacheGigabytes > 0) {
    char text[64];
    std::snprintf(text, sizeof text, " --StereoFusion.cache_size %.3f", limits.cacheGigabytes);
    fusionLimit = text;
  }
  std::string text =
      "#!/bin/sh\n"
      "# Dense reconstruction of every cluster with COLMAP: undistorted images, depth\n"
      "# maps, then the fused cloud dense/cluster_<i>/fused.ply. patch_match_stereo\n"
      "# needs a COLMAP built with CUDA.\n"
      "# Usage: sh run-colmap-clusters.sh IMAGE_FOLDER   (the images of the model)\n"
      "set -e\n"
      "if [ $# -ne 1 ]; then echo \"usage: sh $0 IMAGE_FOLDER\" >&2; exit 2; fi\n"
      "images=$1\n";
  for (std::size_t i = 0; i < clusterCount; ++i) {
    const std::string model = shellWord(outputDir + colmapClusterFolderName(i));
    const std::string dense = outputDir + colmapDenseFolderName(i);
    const std::string workspace = shellWord(dense);
    // image_undistorter makes its output folder but not the folders above it.
    text += "mkdir -p " + workspace + "\n";
    text += "colmap image_undistorter --image_path \"$images\" --input_path " + model +
            " --output_path " + workspace + " --output_type COLMAP\n";
    text += "colmap patch_match_stereo --workspace_path " + workspace +
            " --workspace_format COLMAP --PatchMatchStereo.geom_consistency true" + stereoLimit +
            "\n";
    text += "colmap stereo_fusion --workspace_path " + workspace +
            " --workspace_format COLMAP --input_type geometric --output_path " +
            shellWord(dense + "/fused.ply") + fusionLimit + "\n";
  }
  writeWholeOutput(outputDir + kColmapScriptName, text, 0755);
}

}  // namespace korvane
