#pragma once

// Small hand-made scenes for the tests of scene/ and the modules above it.

#include <utility>
#include <vector>

#include "scene/scene.h"

namespace korvane {

// Adds a point to `scene` with the given views, recorded on both sides as the
// reader records them (each camera's `points` and `pointViews`, the point's
// `nviews`). Every view's camera must be one of the scene's. Returns its index.
inline int addPoint(Scene& scene, Point3D point, const std::vector<View>& views) {
  const int index = static_cast<int>(scene.points.size());
  point.views.clear();
  for (const View& view : views) {
    Camera& camera = scene.cameras.at(static_cast<std::size_t>(view.camera));
    camera.points.push_back(index);
    camera.pointViews.push_back(static_cast<int>(point.views.size()));
    point.views.push_back(view);
  }
  point.nviews = static_cast<int>(point.views.size());
  scene.points.push_back(std::move(point));
  return index;
}

}  // namespace korvane
