/*
 * Tests the COLMAP text form in both directions: field values read from the fixture, output
 * compared byte for byte, and the full message for each kind of broken input. The error test
 * starts from three short files and replaces one of them per case. Since files are parsed in the
 * order cameras, images, points, a fault in a later file is reached only when the earlier ones are
 * accepted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "scene/colmap_model.h"
#include "scene/colmap_test_model.h"
#include "util/error.h"
#include "util/test_support.h"

namespace korvane {
namespace {

using namespace colmap_test;

TEST(ColmapModel, ReadsTheTextForm) {
  const ColmapModel m = fixture();
  ASSERT_EQ(m.cameras.size(), 2u);
  // Records stay in file order, so index 0 is camera 7 and not camera 1.
  EXPECT_EQ(m.cameras[0].id, 7u);
  // OPENCV has id 4 and takes the eight parameters compared below.
  EXPECT_EQ(m.cameras[0].model, 4);
  EXPECT_EQ(m.cameras[0].width, 1600u);
  // The file spells the fifth value 0.10000000000000001, which reads as the same double as 0.1.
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
  // The "-1" in the file has become the marker for a 2-D point without a 3-D point.
  EXPECT_EQ(b.points2D[1].point3DId, kNoPoint3D);
  EXPECT_EQ(b.points2D[2].point3DId, 2u);
  // Index 2 is image 8. Its blank line was taken as an empty points line, and image 6 after it was
  // still read as a record of its own.
  EXPECT_TRUE(m.images[2].points2D.empty());
  ASSERT_EQ(m.points.size(), 4u);
  const ColmapPoint3D& p = m.points[1];
  EXPECT_EQ(p.id, 1u);
  EXPECT_EQ(p.xyz, (std::array<double, 3>{0.5, 0.25, -1}));
  EXPECT_EQ(p.rgb, (std::array<std::uint8_t, 3>{255, 0, 10}));
  EXPECT_EQ(p.error, 0.5);
  ASSERT_EQ(p.track.size(), 2u);
  // The track "9 0 4 0" keeps its order although image 9 has the higher id.
  EXPECT_EQ(p.track[0].imageId, 9u);
  EXPECT_EQ(p.track[1].imageId, 4u);
  EXPECT_EQ(p.track[1].point2DIdx, 0u);
}

TEST(ColmapModel, WritesTextAsCOLMAPDoes) {
  // COLMAP's header comments and 17 significant digits: the fixture comes back
  // byte for byte.
  const ColmapFiles text = formatColmapModel(fixture(), ColmapFormat::Text);
  // The writer does not sort, so the fixture's unordered records come back in place. Any change to
  // its header counts or number spelling makes these comparisons fail.
  EXPECT_EQ(text.cameras, kCameras);
  EXPECT_EQ(text.images, kImages);
  EXPECT_EQ(text.points, kPoints);
}

// One broken input: text replaces the whole of the chosen file, and message is the complete text
// of the Error.
struct TextErrorCase {
  int file;  // 0 cameras, 1 images, 2 points
  std::string text;
  std::string message;
};

TEST(ColmapModel, RejectsBrokenText) {
  const std::string cam = "1 SIMPLE_PINHOLE 10 10 1 2 3\n";
  // Image 4 has two 2-D points, so 0 and 1 are the valid track indices. The case with index 2 is
  // refused with "it has 2".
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
    // Built afresh for each case, so a replacement does not carry over to the next one.
    ColmapFiles files{cam, img, "1 0 0 0 1 2 3 0 4 0 4 1\n"};
    (c.file == 0 ? files.cameras : c.file == 1 ? files.images : files.points) = c.text;
    // The input is printed on failure because the cases have no names.
    EXPECT_EQ(errorOf(ColmapFormat::Text, files), c.message) << c.text;
  }
}

}  // namespace
}  // namespace korvane
