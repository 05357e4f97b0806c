#pragma once

#include <cstddef>
#include <vector>

#include "scene/scene.h"

namespace korvane {

// Cameras as vertices, an edge between two cameras that see a common point, weighted by
// the number of such points, in compressed adjacency form.
struct CovisibilityGraph {
  std::vector<std::size_t> begin;  // camera c: its neighbours are [begin[c], begin[c + 1])
  std::vector<int> neighbour;      // ascending within each camera
  std::vector<int> weight;         // parallel to neighbour: points seen by both cameras
};

// Builds the graph from the points' views (a point seen several times by one camera counts
// once for that camera; views naming no camera of `cameras` are ignored), in time
// proportional to the sum over points of their views squared, on up to `threads` threads;
// the same graph for every thread count.
CovisibilityGraph buildCovisibilityGraph(const Scene& scene, std::size_t cameraCount, int threads);

}  // namespace korvane
