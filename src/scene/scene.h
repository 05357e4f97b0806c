#pragma once

// Module scene: the records of a sparse reconstruction (cameras, points, views),
// the Bundler v0.3 reader (bundle_reader.h) and writer (bundle_writer.h), and
// COLMAP sparse models with the Scene they give (colmap_model.h). It depends only
// on util/; it knows nothing of similarities, clusters or pmvs2.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace korvane {

// One image of the reconstruction, as the bundle file and image list give it.
struct Camera {
  std::string name;  // token from the image list; empty when the list has none for it
  int id = 0;        // 0-based position in the bundle file, equal to the index in the list
  float focal = 0.0f;
  std::array<float, 3> T{};  // translation, file order
  std::array<float, 3> C{};  // centre, set by cameraSetCfromT
  std::array<float, 9> R{};  // rotation, row-major as in the file
  float k1 = 0.0f;
  float k2 = 0.0f;
  std::vector<int> points;  // observed point index per observation, in reading order
};

// One observation of a point in one camera.
struct View {
  int camera = 0;  // index into the camera list
};

// Where a view lies in its image. Only the per-cluster bundles copy it, so a large
// run leaves it in the input file until they are written.
struct ViewPlace {
  int key = 0;  // feature index in the camera's image
  float x = 0.0f;
  float y = 0.0f;
};

// One reconstructed 3D point. Its observations, in file order, lie in the scene's
// flat view list (viewsOf), so that a point costs no heap block of its own.
struct Point3D {
  float x = 0.0f, y = 0.0f, z = 0.0f;
  int r = 0, g = 0, b = 0;
};

// Where a run of points [first, end) starts in the bundle file: the byte offset and
// the line there.
struct PointSpan {
  std::size_t offset = 0;
  long line = 1;
  int first = 0;
  int end = 0;
};

// The reconstruction: index in each list = position in the bundle file.
struct Scene {
  std::vector<Camera> cameras;
  std::vector<Point3D> points;
  // The views of every point, in the order of points and views, and per point and one
  // more: where its views start (point p's are [viewStart[p], viewStart[p + 1])).
  std::vector<View> views;
  std::vector<std::size_t> viewStart{0};
  // The places of every view, parallel to `views` (so viewStart also says where a
  // point's places start); empty when they were left in the file (see placesRead).
  std::vector<ViewPlace> places;
  bool placesRead = true;
  // With the places left in the file: every point's block, in runs, so that a second
  // reading can read the runs side by side.
  std::vector<PointSpan> pointSpans;
};

// The views of point p, in file order.
inline std::span<const View> viewsOf(const Scene& scene, std::size_t p) {
  return {scene.views.data() + scene.viewStart[p], scene.views.data() + scene.viewStart[p + 1]};
}
inline std::span<View> viewsOf(Scene& scene, std::size_t p) {
  return {scene.views.data() + scene.viewStart[p], scene.views.data() + scene.viewStart[p + 1]};
}

// The places of point p's views (as many as its views). The scene's places must
// have been read.
inline const ViewPlace* placesOf(const Scene& scene, std::size_t p) {
  return scene.places.data() + scene.viewStart[p];
}

// Sets camera.C = -R^T * T, each product and sum rounded to single precision in
// the fixed order (R[i]*T0 + R[i+3]*T1) + R[i+6]*T2, then the sign flipped, so a
// zero sum gives negative zero.
void cameraSetCfromT(Camera& camera);

}  // namespace korvane
