#pragma once

// The geometry behind the cluster pictures: where each camera lies on the plane of
// the top view, how far apart cameras stand, which clusters touch, and the part of
// the plane the map shows.

#include <array>
#include <cstddef>
#include <vector>

#include "report/cluster_pictures.h"
#include "scene/scene.h"

namespace korvane {

using Point2 = std::array<double, 2>;

struct View2D {
  std::vector<Point2> xy;     // per camera, in scene units on the plane
  std::vector<char> visible;  // per camera: its centre is finite
};

// Projects the finite centres onto the plane of their two largest principal
// directions, the first along x, each axis pointing so that its largest component is
// positive (the same picture from run to run). The plane comes from the cameras that
// are not far off: a camera more than kFarFactor times the 90th percentile of the
// distances from the coordinate-wise median away from that median does not tilt it.
// Every finite centre is projected, far ones included.
View2D projectCentres(const std::vector<Camera>& cameras);

inline constexpr double kFarFactor = 5;

// The `quantile` (0 to 1) of the distances from a camera to its nearest other camera
// at another place, in scene units, over an evenly spread sample of at most 600
// visible cameras; 0 when no two cameras stand apart.
double neighbourSpacing(const View2D& view, double quantile);

// Pairs of clusters with cameras in the same or neighbouring cells of a grid of
// `cell` scene units, at the distance of those cells (0 for the same cell), and the
// pairs that share a camera (distance -1). The cost grows with the cells and the
// clusters in each, never with cameras squared.
std::vector<ClusterContact> clusterContacts(const View2D& view, const CameraClusters& membership,
                                            double cell);

// The part of the plane that the map shows: the box of the visible cameras that lie
// within the fences on both axes. A fence lies one inter-percentile range (2nd to
// 98th percentile) beyond either percentile, so that one camera far off cannot
// squash all others into a corner; the cameras beyond it are `outside`.
struct Frame {
  double minX = 0, maxX = 0, minY = 0, maxY = 0;
  bool any = false;           // some camera is visible
  std::vector<char> outside;  // per camera: visible, but beyond the frame
  std::size_t outsideCount = 0;
};

Frame frameView(const View2D& view);

}  // namespace korvane
