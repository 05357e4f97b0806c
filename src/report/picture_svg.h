#pragma once

// clusters.svg: the top view of the camera centres, coloured by cluster.

#include <cstddef>
#include <string>
#include <vector>

#include "report/cluster_pictures.h"
#include "report/picture_layout.h"
#include "scene/scene.h"

namespace korvane {

// What the picture shows; every vector has one entry per camera or per cluster.
struct Picture {
  const std::vector<Camera>& cameras;
  const CameraClusters& membership;
  const View2D& view;
  const Frame& frame;
  const std::vector<Rgb>& colours;        // per cluster
  const std::vector<std::size_t>& sizes;  // per cluster: its cameras, overlap ones included
  // Per cluster: the places of its base cameras where its number may go, best first;
  // empty for a cluster without a base camera on the picture.
  const std::vector<std::vector<Point2>>& tagSpots;
  double spacing;       // median distance between neighbouring cameras, scene units
  double closeSpacing;  // its 20th percentile: how close the closer cameras stand
  // Per camera: its part of a partitioned run; empty, or all one part, for no parts.
  const std::vector<int>& parts;
  const std::vector<Rgb>& partColours;  // per part; empty for no parts
};

// The SVG document. The map shows the frame, scaled to up to 1800 pixels; cameras
// beyond the frame are drawn at its edge with an arrow towards where they lie.
// Markers get a radius below half the distance of most neighbouring cameras, so
// they stay apart however far the picture is zoomed. Cluster numbers go beside
// one of the cluster's cameras where they cover no other number, larger clusters
// first. The legend lists every cluster's size while that fits in four columns
// beside the map; beyond that it is a short key (the numbers' tooltips give the
// sizes), and an index gives each cluster's square on a grid drawn over the map.
// With more than one part, each part's cameras stand on a pale area of the part's
// colour that follows them site by site, each site of a part carries the part's
// label, the legend keys the parts' colours and the title counts them. Any input,
// an empty one included, gives a valid document whose marks all lie inside it.
std::string drawSvg(const Picture& picture);

}  // namespace korvane
