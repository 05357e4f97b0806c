#pragma once

// Small hand-made scenes for the tests of scene/ and the modules above it.

#include <cstddef>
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
// them (each camera's `points`, the scene's views and their places). Every view's
// camera must be one of the scene's, and every point of the scene added so.
// Returns its index.
inline int addPoint(Scene& scene, Point3D point, const std::vector<TestView>& views) {
  const int index = static_cast<int>(scene.points.size());
  for (const TestView& view : views) {
    Camera& camera = scene.cameras.at(static_cast<std::size_t>(view.camera));
    camera.points.push_back(index);
    scene.views.push_back(View{view.camera});
    scene.places.push_back(ViewPlace{view.key, view.x, view.y});
  }
  scene.viewStart.push_back(scene.views.size());
  scene.points.push_back(point);
  return index;
}

// Adds a point seen by `cameras` (any numbers, repeats allowed) to the scene's views
// only: no camera lists, no places. For the code that reads nothing else.
inline int addSeenPoint(Scene& scene, const std::vector<int>& cameras, Point3D point = {}) {
  for (int c : cameras) scene.views.push_back(View{c});
  scene.viewStart.push_back(scene.views.size());
  scene.points.push_back(point);
  return static_cast<int>(scene.points.size()) - 1;
}

// Makes the views of every point of `scene` from the cameras' lists: each entry p in
// camera c's list a view of point p by c, the views of a point in camera order. Any
// views before are dropped; no places are made.
inline void setViewsFromCameras(Scene& scene) {
  std::vector<std::vector<int>> seenBy(scene.points.size());
  for (std::size_t c = 0; c < scene.cameras.size(); ++c) {
    for (int p : scene.cameras[c].points)
      seenBy.at(static_cast<std::size_t>(p)).push_back(static_cast<int>(c));
  }
  scene.views.clear();
  scene.viewStart.assign(1, 0);
  for (const std::vector<int>& cameras : seenBy) {
    for (int c : cameras) scene.views.push_back(View{c});
    scene.viewStart.push_back(scene.views.size());
  }
}

}  // namespace korvane
