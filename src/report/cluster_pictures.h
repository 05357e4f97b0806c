#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "clustering/clustering.h"
#include "scene/scene.h"

namespace korvane {

// The cluster of every camera as the pictures show it.
struct CameraClusters {
  std::vector<int> base;     // per camera: its base cluster, -1 when it belongs to none
  std::vector<int> overlap;  // per camera: the second cluster it joined, -1 when none
};

// Base cluster from `labels` where that cluster holds the camera, otherwise the
// first cluster holding it; second cluster: the lowest other cluster holding it.
// Cameras that no cluster lists belong to none.
CameraClusters cameraClusters(const Clusters& clusters, std::size_t cameraCount);

using Rgb = std::array<std::uint8_t, 3>;

// Two clusters that come close on the picture: `distance` is how close their cameras
// come, in scene units; a negative distance marks clusters that share a camera.
struct ClusterContact {
  int a = 0, b = 0;
  double distance = 0;
};

// One colour per cluster from a qualitative palette. Each cluster in turn takes the
// colour whose nearest earlier user is farthest away, the distance between two clusters
// being their contact distance when they have one and the distance of their centroids
// (2D, one per cluster) otherwise; so clusters in contact get different colours as long
// as the palette lasts, and a colour is reused only far from its other users.
std::vector<Rgb> clusterColours(const std::vector<std::array<double, 2>>& centroids,
                                const std::vector<ClusterContact>& contacts);

// The colour of cameras that belong to no cluster.
inline constexpr Rgb kNoClusterColour{150, 150, 150};

// Writes outputDir + "clusters.svg", a top view of the camera centres on the plane of
// their two main directions of spread, coloured by base cluster, overlap cameras ringed
// in the colour of their second cluster, with a legend of cluster numbers and sizes and a
// scale bar; and outputDir + "cluster_cameras.ply", the centres as an ASCII point cloud
// with the colour, `cluster` and `overlap_cluster` (-1 when none) of each camera. When
// clusters.partOf names more than one part, clusters.svg also outlines each part's
// cameras and counts the parts in its title. Any input, an empty one included, gives
// valid files. Throws Error naming a file that cannot be written.
void writeClusterPictures(const Clusters& clusters, const std::vector<Camera>& cameras,
                          const std::string& outputDir);

}  // namespace korvane
