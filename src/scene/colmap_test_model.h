/*
 * Supplies one small model as three text strings, with wrappers that let tests parse it, catch a
 * parse error as a string and compare two models. The strings serve as input and also as the exact
 * output expected from the text writer, so their header counts and number spelling matter as much
 * as their data. Parsing keeps the records in file order, and tests that need id order have to
 * sort the result themselves.
 */
#pragma once

// A small COLMAP model in text form and helpers shared by the COLMAP model tests.

#include <cstring>
#include <filesystem>
#include <string>

#include "scene/colmap_model.h"
#include "util/error.h"

namespace korvane::colmap_test {

namespace fs = std::filesystem;

// A model in COLMAP's own text form, records out of id order. Image 8 has no
// 2-D points; point 4 is seen twice by image 6 alone; image 9's second 2-D point
// sees nothing.
const char* const kCameras =
    "# Camera list with one line of data per camera:\n"
    "#   CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[]\n"
    "# Number of cameras: 2\n"
    "7 OPENCV 1600 1200 1000 1001 800 600 0.10000000000000001 -0.002 0 0\n"
    "1 SIMPLE_PINHOLE 640 480 500 320 240\n";
// The mean of 2.25 is the 9 2-D points that have a 3-D point, divided by 4 images: 2 in image 9, 3
// in image 4, none in image 8 and 4 in image 6. Image 6's quaternion has length 2 and is kept that
// way by parsing.
const char* const kImages =
    "# Image list with two lines of data per image:\n"
    "#   IMAGE_ID, QW, QX, QY, QZ, TX, TY, TZ, CAMERA_ID, NAME\n"
    "#   POINTS2D[] as (X, Y, POINT3D_ID)\n"
    "# Number of images: 4, mean observations per image: 2.25\n"
    "9 0 0 0 1 1 2 3 7 b.jpg\n"
    "100 200 1 300 400 -1 500 600 2\n"
    "4 1 0 0 0 0 0 0 1 a.jpg\n"
    "10 20 1 30 40 2 50 60 3\n"
    "8 1 0 0 0 0 0 1 1 d.jpg\n"
    "\n"
    "6 2 0 0 0 5 0 0 1 c.jpg\n"
    "1 1 3 2 2 2 3 3 4 4 4 4\n";
// Tracks and the ids in kImages point at each other and must be edited together. Point 3's track
// "4 2 6 0" means 2-D point 2 of image 4 and 2-D point 0 of image 6, and both carry the id 3
// there.
const char* const kPoints =
    "# 3D point list with one line of data per point:\n"
    "#   POINT3D_ID, X, Y, Z, R, G, B, ERROR, TRACK[] as (IMAGE_ID, POINT2D_IDX)\n"
    "# Number of points: 4, mean track length: 2.25\n"
    "3 4 5 6 7 8 9 1.25 4 2 6 0\n"
    "1 0.5 0.25 -1 255 0 10 0.5 9 0 4 0\n"
    "2 1 2 3 1 2 3 0 4 1 6 1 9 2\n"
    "4 -7 8 9 0 0 0 0 6 2 6 3\n";

const ColmapFiles kTextNames = colmapFileNames(ColmapFormat::Text);
const ColmapFiles kBinaryNames = colmapFileNames(ColmapFormat::Binary);

inline ColmapModel parseText(const ColmapFiles& files) {
  return parseColmapModel(ColmapFormat::Text, files, kTextNames);
}

// The initialiser follows the member order of ColmapFiles: cameras, images, points.
inline ColmapModel fixture() { return parseText({kCameras, kImages, kPoints}); }

// A parse that succeeds yields "no error", so a test that expected a message fails with readable
// text. Exceptions other than Error pass through to the test.
inline std::string errorOf(ColmapFormat format, const ColmapFiles& files) {
  try {
    parseColmapModel(format, files, format == ColmapFormat::Text ? kTextNames : kBinaryNames);
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

// Field by field, doubles bit for bit.
inline bool sameModel(const ColmapModel& a, const ColmapModel& b) {
  // Comparing bytes tells 0.0 from -0.0, which == would not, and lets a NaN equal itself.
  const auto bits = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
  // The sizes are settled first so that the loops can index both models with one counter. Records
  // are matched by position, so the same records in another order count as different.
  if (a.cameras.size() != b.cameras.size() || a.images.size() != b.images.size() ||
      a.points.size() != b.points.size())
    return false;
  for (std::size_t k = 0; k < a.cameras.size(); ++k) {
    const ColmapCamera &x = a.cameras[k], &y = b.cameras[k];
    if (x.id != y.id || x.model != y.model || x.width != y.width || x.height != y.height ||
        x.params.size() != y.params.size())
      return false;
    for (std::size_t j = 0; j < x.params.size(); ++j)
      if (!bits(x.params[j], y.params[j])) return false;
  }
  for (std::size_t k = 0; k < a.images.size(); ++k) {
    const ColmapImage &x = a.images[k], &y = b.images[k];
    if (x.id != y.id || x.cameraId != y.cameraId || x.name != y.name ||
        x.points2D.size() != y.points2D.size())
      return false;
    for (int j = 0; j < 4; ++j)
      if (!bits(x.qvec[j], y.qvec[j])) return false;
    for (int j = 0; j < 3; ++j)
      if (!bits(x.tvec[j], y.tvec[j])) return false;
    for (std::size_t j = 0; j < x.points2D.size(); ++j) {
      const ColmapPoint2D &u = x.points2D[j], &v = y.points2D[j];
      if (!bits(u.x, v.x) || !bits(u.y, v.y) || u.point3DId != v.point3DId) return false;
    }
  }
  for (std::size_t k = 0; k < a.points.size(); ++k) {
    const ColmapPoint3D &x = a.points[k], &y = b.points[k];
    if (x.id != y.id || x.rgb != y.rgb || !bits(x.error, y.error) ||
        x.track.size() != y.track.size())
      return false;
    for (int j = 0; j < 3; ++j)
      if (!bits(x.xyz[j], y.xyz[j])) return false;
    for (std::size_t j = 0; j < x.track.size(); ++j)
      if (x.track[j].imageId != y.track[j].imageId ||
          x.track[j].point2DIdx != y.track[j].point2DIdx)
        return false;
  }
  return true;
}

}  // namespace korvane::colmap_test
