#pragma once

// cluster_cameras.ply: the camera centres as a point cloud coloured by cluster.

#include <string>
#include <vector>

#include "report/cluster_pictures.h"
#include "scene/scene.h"

namespace korvane {

// An ASCII PLY of one vertex per camera, in camera order: its centre, the colour of
// its base cluster (kNoClusterColour for none), and the integer properties `cluster`
// and `overlap_cluster` (-1 when none). `membership` has an entry per camera and
// `colours` one per cluster.
std::string drawPly(const std::vector<Camera>& cameras, const CameraClusters& membership,
                    const std::vector<Rgb>& colours);

}  // namespace korvane
