#pragma once

// Small hand-made scenes for the tests of scene/ and the modules above it.

#include <utility>
#include <vector>

#include "scene/scene.h"

namespace korvane {

// A view with its place, as a bundle file gives it.
struct TestView {
  int camera = 0;
  int key = 0;
  float x = 0.0f;
  float y = 0.0f;
};

// Adds a point to `scene` with the given views, recorded as the reader records
// them (each camera's `points`, the point's `nviews`, the views' places). Every
// view's camera must be one of the scene's, and every point of the scene added
// so. Returns its index.
inline int addPoint(Scene& scene, Point3D point, const std::vector<TestView>& views) {
  const int index = static_cast<int>(scene.points.size());
  if (scene.placeStart.empty()) scene.placeStart.push_back(0);
  point.views.clear();
  for (const TestView& view : views) {
    Camera& camera = scene.cameras.at(static_cast<std::size_t>(view.camera));
    camera.points.push_back(index);
    point.views.push_back(View{view.camera});
    scene.places.push_back(ViewPlace{view.key, view.x, view.y});
  }
  scene.placeStart.push_back(scene.places.size());
  point.nviews = static_cast<int>(point.views.size());
  scene.points.push_back(std::move(point));
  return index;
}

}  // namespace korvane
