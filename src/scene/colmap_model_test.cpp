#include "scene/colmap_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "util/error.h"
#include "util/test_support.h"

namespace korvane {
namespace {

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

ColmapModel parseText(const ColmapFiles& files) {
  return parseColmapModel(ColmapFormat::Text, files, kTextNames);
}

ColmapModel fixture() { return parseText({kCameras, kImages, kPoints}); }

std::string errorOf(ColmapFormat format, const ColmapFiles& files) {
  try {
    parseColmapModel(format, files, format == ColmapFormat::Text ? kTextNames : kBinaryNames);
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

// Field by field, doubles bit for bit.
bool sameModel(const ColmapModel& a, const ColmapModel& b) {
  const auto bits = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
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

TEST(ColmapModel, ReadsTheTextForm) {
  const ColmapModel m = fixture();
  ASSERT_EQ(m.cameras.size(), 2u);
  EXPECT_EQ(m.cameras[0].id, 7u);
  EXPECT_EQ(m.cameras[0].model, 4);
  EXPECT_EQ(m.cameras[0].width, 1600u);
  EXPECT_EQ(m.cameras[0].params, (std::vector<double>{1000, 1001, 800, 600, 0.1, -0.002, 0, 0}));
  ASSERT_EQ(m.images.size(), 4u);
  const ColmapImage& b = m.images[0];
  EXPECT_EQ(b.id, 9u);
  EXPECT_EQ(b.qvec, (std::array<double, 4>{0, 0, 0, 1}));
  EXPECT_EQ(b.tvec, (std::array<double, 3>{1, 2, 3}));
  EXPECT_EQ(b.cameraId, 7u);
  EXPECT_EQ(b.name, "b.jpg");
  ASSERT_EQ(b.points2D.size(), 3u);
  EXPECT_EQ(b.points2D[1].x, 300.0);
  EXPECT_EQ(b.points2D[1].point3DId, kNoPoint3D);
  EXPECT_EQ(b.points2D[2].point3DId, 2u);
  EXPECT_TRUE(m.images[2].points2D.empty());
  ASSERT_EQ(m.points.size(), 4u);
  const ColmapPoint3D& p = m.points[1];
  EXPECT_EQ(p.id, 1u);
  EXPECT_EQ(p.xyz, (std::array<double, 3>{0.5, 0.25, -1}));
  EXPECT_EQ(p.rgb, (std::array<std::uint8_t, 3>{255, 0, 10}));
  EXPECT_EQ(p.error, 0.5);
  ASSERT_EQ(p.track.size(), 2u);
  EXPECT_EQ(p.track[0].imageId, 9u);
  EXPECT_EQ(p.track[1].imageId, 4u);
  EXPECT_EQ(p.track[1].point2DIdx, 0u);
}

TEST(ColmapModel, WritesTextAsCOLMAPDoes) {
  // COLMAP's header comments and 17 significant digits: the fixture comes back
  // byte for byte.
  const ColmapFiles text = formatColmapModel(fixture(), ColmapFormat::Text);
  EXPECT_EQ(text.cameras, kCameras);
  EXPECT_EQ(text.images, kImages);
  EXPECT_EQ(text.points, kPoints);
}

TEST(ColmapModel, BothFormsReadBackBitForBit) {
  ColmapModel m = fixture();
  // Values that 17 digits must carry exactly, and a name with a blank.
  m.images[1].tvec = {0.1, -1.0 / 3.0, 1e-310};
  m.images[1].name = "dir/with blank.jpg";
  m.points[0].xyz = {std::nextafter(1.0, 2.0), -0.0, 6.02214076e23};
  for (ColmapFormat format : {ColmapFormat::Binary, ColmapFormat::Text}) {
    const ColmapModel back =
        parseColmapModel(format, formatColmapModel(m, format), colmapFileNames(format));
    EXPECT_TRUE(sameModel(m, back)) << (format == ColmapFormat::Text ? "text" : "binary");
  }
}

TEST(ColmapModel, BinaryLayoutIsCOLMAPs) {
  ColmapModel m;
  ColmapCamera& c = m.cameras.emplace_back();
  c.id = 3;
  c.model = 0;
  c.width = 640;
  c.height = 480;
  c.params = {1.0, 2.0, 0.5};
  const std::string cameras = formatColmapModel(m, ColmapFormat::Binary).cameras;
  // uint64 count, uint32 id, int32 model, uint64 width and height, doubles.
  const std::string expected(
      "\x01\0\0\0\0\0\0\0"
      "\x03\0\0\0"
      "\0\0\0\0"
      "\x80\x02\0\0\0\0\0\0"
      "\xe0\x01\0\0\0\0\0\0"
      "\0\0\0\0\0\0\xf0\x3f"
      "\0\0\0\0\0\0\0\x40"
      "\0\0\0\0\0\0\xe0\x3f",
      8 + 4 + 4 + 8 + 8 + 24);
  EXPECT_EQ(cameras, expected);
}

TEST(ColmapModel, KnowsEveryCameraModel) {
  const std::pair<const char*, int> models[] = {
      {"SIMPLE_PINHOLE", 3},
      {"PINHOLE", 4},
      {"SIMPLE_RADIAL", 4},
      {"RADIAL", 5},
      {"OPENCV", 8},
      {"OPENCV_FISHEYE", 8},
      {"FULL_OPENCV", 12},
      {"FOV", 5},
      {"SIMPLE_RADIAL_FISHEYE", 4},
      {"RADIAL_FISHEYE", 5},
      {"THIN_PRISM_FISHEYE", 12},
      {"RAD_TAN_THIN_PRISM_FISHEYE", 16},
      {"SIMPLE_DIVISION", 4},
      {"DIVISION", 5},
  };
  for (int id = 0; id < static_cast<int>(std::size(models)); ++id) {
    const auto [name, count] = models[id];
    EXPECT_EQ(colmapModelId(name), id) << name;
    EXPECT_EQ(colmapModelName(id), name);
    EXPECT_EQ(colmapModelParamCount(id), count) << name;
    std::string line = std::string("1 ") + name + " 10 10";
    for (int k = 0; k < count; ++k) line += " 1";
    const std::string images = "1 1 0 0 0 0 0 0 1 a.jpg\n\n";
    EXPECT_NO_THROW(parseText({line + "\n", images, ""})) << name;
    EXPECT_EQ(errorOf(ColmapFormat::Text, {line + " 1\n", images, ""}),
              std::string("cameras.txt: line 1: record 1: camera model ") + name + " takes " +
                  std::to_string(count) + " parameters, found " + std::to_string(count + 1));
  }
  EXPECT_EQ(colmapModelParamCount(14), -1);
  EXPECT_EQ(colmapModelParamCount(-1), -1);
  EXPECT_EQ(colmapModelId("FISHEYE"), -1);
}

struct TextErrorCase {
  int file;  // 0 cameras, 1 images, 2 points
  std::string text;
  std::string message;
};

TEST(ColmapModel, RejectsBrokenText) {
  const std::string cam = "1 SIMPLE_PINHOLE 10 10 1 2 3\n";
  const std::string img = "4 1 0 0 0 0 0 0 1 a.jpg\n1 2 -1 3 4 -1\n";
  const TextErrorCase cases[] = {
      {0, "# c\n1 FISHEYE 10 10 1\n",
       "cameras.txt: line 2: record 1: unknown camera model 'FISHEYE'"},
      {0, "x SIMPLE_PINHOLE 10 10 1 2 3\n",
       "cameras.txt: line 1: record 1: expected an unsigned integer for its camera id, found 'x'"},
      {0, "4294967296 SIMPLE_PINHOLE 10 10 1 2 3\n",
       "cameras.txt: line 1: record 1: its camera id '4294967296' is out of range"},
      {0, "-1 SIMPLE_PINHOLE 10 10 1 2 3\n",
       "cameras.txt: line 1: record 1: expected an unsigned integer for its camera id, found '-1'"},
      {0, "1 SIMPLE_PINHOLE 10\n",
       "cameras.txt: line 1: record 1: the line ends before its height"},
      {0, "1 SIMPLE_PINHOLE 10 10 1 nan 3\n",
       "cameras.txt: line 1: record 1: expected a number for its parameter, found 'nan'"},
      {0, "1 SIMPLE_PINHOLE 10 10 1 1e999 3\n",
       "cameras.txt: line 1: record 1: its parameter '1e999' is out of range"},
      {0, cam + "\n" + cam, "cameras.txt: line 3: record 2: camera id 1 appears twice"},
      {1, "4 1 0 0 0 0 0 0 2 a.jpg\n\n",
       "images.txt: line 1: record 1: camera id 2 is not in the cameras file"},
      {1, img + img, "images.txt: line 3: record 2: image id 4 appears twice"},
      {1, "4 1 0 0 0 0 0 0 1\n\n", "images.txt: line 1: record 1: the line ends before its name"},
      {1, std::string("4 1 0 0 0 0 0 0 1 a\0.jpg\n\n", 26),
       "images.txt: line 1: record 1: its name holds a NUL byte"},
      {1, "4 1 0 0 0 0 0 0 1 a.jpg\n",
       "images.txt: line 1: record 1: file ends before the image's 2-D points line"},
      {1, "4 1 0 0 0 0 0 0 1 a.jpg\n1 2 -1 3 4\n",
       "images.txt: line 2: record 1: the line ends before its 2-D point's point3D id"},
      {1, "4 1 0 0 0 0 0 0 1 a.jpg\n1 2 -2\n",
       "images.txt: line 2: record 1: expected an unsigned integer for its 2-D point's point3D id, "
       "found '-2'"},
      {1, "4 1 0 0 0 0x1 0 0 1 a.jpg\n\n",
       "images.txt: line 1: record 1: expected a number for its tvec, found '0x1'"},
      {2, "1 0 0 0 1 2 3 0 5 0\n",
       "points3D.txt: line 1: record 1: track element 1: image id 5 is not in the images file"},
      {2, "1 0 0 0 1 2 3 0 4 0 4 2\n",
       "points3D.txt: line 1: record 1: track element 2: image 4 has no 2-D point 2 (it has 2)"},
      {2, "1 0 0 0 1 256 3 0 4 0\n",
       "points3D.txt: line 1: record 1: its colour '256' is out of range"},
      {2, "1 0 0 0 1 2 3 0 4\n",
       "points3D.txt: line 1: record 1: the line ends before its track's 2-D point index"},
      {2, "1 0 0 0 1 2 3 0 4 0\n\n1 0 0 0 1 2 3 0 4 1\n",
       "points3D.txt: line 3: record 2: point id 1 appears twice"},
  };
  for (const TextErrorCase& c : cases) {
    ColmapFiles files{cam, img, "1 0 0 0 1 2 3 0 4 0 4 1\n"};
    (c.file == 0 ? files.cameras : c.file == 1 ? files.images : files.points) = c.text;
    EXPECT_EQ(errorOf(ColmapFormat::Text, files), c.message) << c.text;
  }
}

TEST(ColmapModel, RejectsBrokenBinary) {
  const ColmapFiles good = formatColmapModel(fixture(), ColmapFormat::Binary);
  ASSERT_EQ(errorOf(ColmapFormat::Binary, good), "no error");
  const auto with = [&](int file, const std::function<void(std::string&)>& edit) {
    ColmapFiles f = good;
    edit(file == 0 ? f.cameras : file == 1 ? f.images : f.points);
    return errorOf(ColmapFormat::Binary, f);
  };
  // A count the bytes cannot back fails at the first missing record.
  const std::string huge = "\xff\xff\xff\xff\xff\xff\xff\x7f";
  EXPECT_EQ(with(0, [&](std::string& s) { s.replace(0, 8, huge); }),
            "cameras.bin: record 3: file ends before its camera id");
  EXPECT_EQ(with(1, [&](std::string& s) { s.replace(0, 8, huge); }),
            "images.bin: record 5: file ends before its image id");
  EXPECT_EQ(with(2, [&](std::string& s) { s.replace(0, 8, huge); }),
            "points3D.bin: record 5: file ends before its point id");
  EXPECT_EQ(with(0, [](std::string& s) { s.clear(); }),
            "cameras.bin: file ends before its camera count");
  EXPECT_EQ(with(0, [](std::string& s) { s += "abc"; }),
            "cameras.bin: 3 bytes follow the last record");
  // The model id of the first camera (after count and id).
  EXPECT_EQ(with(0, [](std::string& s) { s[12] = 14; }),
            "cameras.bin: record 1: unknown camera model id 14");
  // The first image's qw as a NaN.
  EXPECT_EQ(with(1, [](std::string& s) { s.replace(12, 8, "\0\0\0\0\0\0\xf8\x7f", 8); }),
            "images.bin: record 1: its qvec is not a finite number");
  EXPECT_EQ(with(1, [](std::string& s) { s.resize(8 + 4 + 56 + 4 + 3); }),
            "images.bin: record 1: file ends inside its name");
  // A 2-D point count that the record cannot back: the record runs into the
  // bytes of the next images and ends inside some 2-D point.
  const std::string points =
      with(1, [](std::string& s) { s.replace(8 + 4 + 56 + 4 + 6, 8, "\0\0\0\0\0\0\0\x10", 8); });
  EXPECT_EQ(points.rfind("images.bin: record 1: file ends before its 2-D point", 0), 0u) << points;
  // Point 3's track: first element's image id 4 -> 5.
  EXPECT_EQ(with(2, [](std::string& s) { s[8 + 8 + 24 + 3 + 8 + 8] = 5; }),
            "points3D.bin: record 1: track element 1: image id 5 is not in the images file");
}

TEST(ColmapModel, PicksBinaryBeforeText) {
  TempDir dir;
  const std::string d = dir.path.string();
  EXPECT_THROW(findColmapFormat(d), Error);
  const ColmapModel m = fixture();
  writeColmapModel(m, ColmapFormat::Text, d);
  EXPECT_EQ(findColmapFormat(d), ColmapFormat::Text);
  EXPECT_EQ(readText(dir.path / "images.txt"), kImages);
  // A partial binary model does not count.
  dir.write("cameras.bin", "");
  EXPECT_EQ(findColmapFormat(d), ColmapFormat::Text);
  writeColmapModel(m, ColmapFormat::Binary, d);
  EXPECT_EQ(findColmapFormat(d), ColmapFormat::Binary);
  EXPECT_TRUE(sameModel(loadColmapModel(d, ColmapFormat::Binary), m));
  EXPECT_TRUE(sameModel(loadColmapModel(d + "/", ColmapFormat::Text), m));
  fs::remove(dir.path / "points3D.bin");
  EXPECT_EQ(findColmapFormat(d), ColmapFormat::Text);
  fs::remove(dir.path / "points3D.txt");
  try {
    findColmapFormat(d);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              d + ": no COLMAP model (neither cameras.bin, images.bin and points3D.bin nor "
                  "cameras.txt, images.txt and points3D.txt)");
  }
  try {
    loadColmapModel(d, ColmapFormat::Text);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), d + "/points3D.txt: cannot read: No such file or directory");
  }
}

TEST(ColmapScene, CamerasInIdOrderWithBundlerPoses) {
  ColmapModel m = fixture();
  sortColmapModel(m);
  const Scene s = colmapToScene(m, "model");
  ASSERT_EQ(s.cameras.size(), 4u);
  const char* names[] = {"a.jpg", "c.jpg", "d.jpg", "b.jpg"};  // ids 4, 6, 8, 9
  for (int q = 0; q < 4; ++q) {
    EXPECT_EQ(s.cameras[q].name, names[q]);
    EXPECT_EQ(s.cameras[q].id, q);
  }
  // Image 9: half a turn about z, t = (1, 2, 3): C = -R^T t = (1, 2, -3).
  const Camera& b = s.cameras[3];
  EXPECT_EQ(b.R, (std::array<float, 9>{-1, 0, 0, 0, 1, 0, 0, 0, -1}));
  EXPECT_EQ(b.T, (std::array<float, 3>{1, -2, -3}));
  EXPECT_EQ(b.C, (std::array<float, 3>{1, 2, -3}));
  EXPECT_EQ(b.focal, 1000.0f);
  // Image 6: the quaternion (2, 0, 0, 0) is normalised to no rotation.
  EXPECT_EQ(s.cameras[1].C, (std::array<float, 3>{-5, -0.0f, -0.0f}));
  EXPECT_EQ(s.cameras[1].focal, 500.0f);
  EXPECT_TRUE(s.cameras[2].points.empty());

  // Points in id order, tracks as views of the images' positions.
  ASSERT_EQ(s.points.size(), 4u);
  const Point3D& p1 = s.points[0];
  EXPECT_EQ(p1.x, 0.5f);
  EXPECT_EQ(p1.r, 255);
  EXPECT_EQ(p1.nviews, 2);
  ASSERT_EQ(p1.views.size(), 2u);
  EXPECT_EQ(p1.views[0].camera, 3);
  EXPECT_EQ(p1.views[0].key, 0);
  EXPECT_EQ(p1.views[0].x, 100.0f);
  EXPECT_EQ(p1.views[1].camera, 0);
  EXPECT_EQ(s.points[1].views[2].camera, 3);
  EXPECT_EQ(s.points[1].views[2].key, 2);
  EXPECT_EQ(s.points[1].views[2].y, 600.0f);
  EXPECT_EQ(s.cameras[0].points, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(s.cameras[1].points, (std::vector<int>{1, 2, 3, 3}));
  EXPECT_EQ(s.cameras[1].pointViews, (std::vector<int>{1, 1, 0, 1}));
}

TEST(ColmapScene, RefusesWhatTheClusteringCannotTake) {
  ColmapModel m = fixture();
  EXPECT_THROW(colmapToScene(m, "model"), std::invalid_argument);  // not sorted
  sortColmapModel(m);
  ColmapModel few = m;
  few.points.resize(1);
  const auto errorOfScene = [](const ColmapModel& model) -> std::string {
    try {
      colmapToScene(model, "model");
    } catch (const Error& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_EQ(errorOfScene(few), "model: 4 images and 1 points: at least 2 of each are needed");
  ColmapModel far = m;
  far.points[2].xyz[1] = 1e39;
  EXPECT_EQ(errorOfScene(far), "model: point 3: its position is out of the single-precision range");
}

TEST(ColmapCluster, KeepsPointsTwoMembersSee) {
  ColmapModel m = fixture();
  sortColmapModel(m);
  const Scene s = colmapToScene(m, "model");
  // Images 4 and 6: point 1 is left with image 4 alone, point 4 with image 6
  // twice; points 2 and 3 stay, cut to the two images.
  const ColmapModel c = colmapClusterModel(m, s, {1, 0});
  ASSERT_EQ(c.cameras.size(), 1u);
  EXPECT_EQ(c.cameras[0].id, 1u);
  ASSERT_EQ(c.images.size(), 2u);
  EXPECT_EQ(c.images[0].id, 4u);
  EXPECT_EQ(c.images[1].name, "c.jpg");
  ASSERT_EQ(c.points.size(), 2u);
  EXPECT_EQ(c.points[0].id, 2u);
  ASSERT_EQ(c.points[0].track.size(), 2u);
  EXPECT_EQ(c.points[0].track[1].imageId, 6u);
  EXPECT_EQ(c.points[1].id, 3u);
  std::vector<std::uint64_t> ids4, ids6;
  for (const ColmapPoint2D& p : c.images[0].points2D) ids4.push_back(p.point3DId);
  for (const ColmapPoint2D& p : c.images[1].points2D) ids6.push_back(p.point3DId);
  EXPECT_EQ(ids4, (std::vector<std::uint64_t>{kNoPoint3D, 2, 3}));
  EXPECT_EQ(ids6, (std::vector<std::uint64_t>{3, 2, kNoPoint3D, kNoPoint3D}));
  EXPECT_EQ(c.images[1].points2D[3].x, 4.0);

  // Images 6 and 9 use both cameras; only point 2 is seen by both; the cluster
  // model is itself a valid model.
  const ColmapModel d = colmapClusterModel(m, s, {3, 1});
  ASSERT_EQ(d.cameras.size(), 2u);
  ASSERT_EQ(d.points.size(), 1u);
  EXPECT_EQ(d.points[0].id, 2u);
  EXPECT_EQ(d.points[0].track.size(), 2u);
  const ColmapFiles text = formatColmapModel(d, ColmapFormat::Text);
  EXPECT_TRUE(sameModel(parseText(text), d));
}

}  // namespace
}  // namespace korvane
