#pragma once

// Module scene: the records of a sparse reconstruction (cameras, points, views),
// the Bundler v0.3 reader (bundle_reader.h) and writer (bundle_writer.h), and
// COLMAP sparse models with the Scene they give (colmap_model.h). It depends only
// on util/; it knows nothing of similarities, clusters or pmvs2.

#include <array>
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
  std::vector<int> points;      // observed point index per observation, in reading order
  std::vector<int> pointViews;  // parallel to points: position of that view in the point's views
};

// One observation of a point in one camera.
struct View {
  int camera = 0;  // index into the camera list
  int key = 0;     // feature index in that camera's image
  float x = 0.0f;
  float y = 0.0f;
};

// One reconstructed 3D point with its observations in file order.
struct Point3D {
  float x = 0.0f, y = 0.0f, z = 0.0f;
  int r = 0, g = 0, b = 0;
  int nviews = 0;  // the view count as read
  std::vector<View> views;
};

// The reconstruction: index in each list = position in the bundle file.
struct Scene {
  std::vector<Camera> cameras;
  std::vector<Point3D> points;
};

// Sets camera.C = -R^T * T, each product and sum rounded to single precision in
// the fixed order (R[i]*T0 + R[i+3]*T1) + R[i+6]*T2, then the sign flipped, so a
// zero sum gives negative zero.
void cameraSetCfromT(Camera& camera);

}  // namespace korvane
