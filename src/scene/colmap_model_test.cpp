/*
 * Tests the camera model table, the choice of file format in a directory, the conversion of a
 * model to a Scene and the cutting of a cluster out of a model. Most tests start from fixture(),
 * whose records are out of id order, so the scene and cluster tests run sortColmapModel first. The
 * Scene is then built from the sorted model, and both go to colmapClusterModel together. From
 * there on images are named by their position in the sorted list, not by their COLMAP id.
 */
#include "scene/colmap_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "scene/colmap_test_model.h"
#include "util/error.h"
#include "util/test_support.h"

namespace korvane {
namespace {

using namespace colmap_test;

TEST(ColmapModel, KnowsEveryCameraModel) {
  // A row's position is the model id the test expects, so rows cannot be reordered and a new model
  // goes at the end.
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
    // For PINHOLE this builds "1 PINHOLE 10 10 1 1 1 1": camera id, model, size, then exactly as
    // many parameters as the row says.
    std::string line = std::string("1 ") + name + " 10 10";
    for (int k = 0; k < count; ++k) line += " 1";
    // The second line is empty because an image record needs its 2-D points line even when it has
    // no points.
    const std::string images = "1 1 0 0 0 0 0 0 1 a.jpg\n\n";
    EXPECT_NO_THROW(parseText({line + "\n", images, ""})) << name;
    // One parameter too many must be refused with both counts in the message, for PINHOLE "takes 4
    // parameters, found 5".
    EXPECT_EQ(errorOf(ColmapFormat::Text, {line + " 1\n", images, ""}),
              std::string("cameras.txt: line 1: record 1: camera model ") + name + " takes " +
                  std::to_string(count) + " parameters, found " + std::to_string(count + 1));
  }
  // The table ends at id 13, so 14 is the first id past it. An id outside the table gives -1
  // instead of an exception.
  EXPECT_EQ(colmapModelParamCount(14), -1);
  EXPECT_EQ(colmapModelParamCount(-1), -1);
  EXPECT_EQ(colmapModelId("FISHEYE"), -1);
}

// The steps build on each other: the directory starts empty, gains a text model, one stray binary
// file and a full binary model, then loses one file of each form. Moving a step changes what the
// later ones see.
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
  // The text files are still there beside the binary ones, and a trailing slash on the directory
  // must not matter.
  EXPECT_TRUE(sameModel(loadColmapModel(d + "/", ColmapFormat::Text), m));
  // Losing one of the three binary files is enough to fall back to text.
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
    // A caller that names the format gets no fallback. The cameras and images files still exist,
    // so the error names the points file.
    loadColmapModel(d, ColmapFormat::Text);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), d + "/points3D.txt: cannot read: No such file or directory");
  }
}

// Sorted ids 4, 6, 8 and 9 become camera positions 0 to 3, and Camera::id holds that position.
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
  // The quaternion (0, 0, 0, 1) gives the rotation diag(-1, -1, 1). The scene's form negates the y
  // and z rows, which makes diag(-1, 1, -1) and turns t = (1, 2, 3) into (1, -2, -3). The centre C
  // is not affected by that flip.
  EXPECT_EQ(b.R, (std::array<float, 9>{-1, 0, 0, 0, 1, 0, 0, 0, -1}));
  EXPECT_EQ(b.T, (std::array<float, 3>{1, -2, -3}));
  EXPECT_EQ(b.C, (std::array<float, 3>{1, 2, -3}));
  EXPECT_EQ(b.focal, 1000.0f);
  // Image 6: the quaternion (2, 0, 0, 0) is normalised to no rotation.
  EXPECT_EQ(s.cameras[1].C, (std::array<float, 3>{-5, -0.0f, -0.0f}));
  EXPECT_EQ(s.cameras[1].focal, 500.0f);
  // Position 2 is image 8, which has an empty 2-D points line.
  EXPECT_TRUE(s.cameras[2].points.empty());

  // Points in id order, tracks as views of the images' positions.
  ASSERT_EQ(s.points.size(), 4u);
  const Point3D& p1 = s.points[0];
  EXPECT_EQ(p1.x, 0.5f);
  EXPECT_EQ(p1.r, 255);
  // Point 1 has the track "9 0 4 0". Its views keep that order, so image 9 (position 3) comes
  // before image 4 (position 0).
  ASSERT_EQ(viewsOf(s, 0).size(), 2u);
  EXPECT_EQ(viewsOf(s, 0)[0].camera, 3);
  // One entry more than there are points: 4 + 1.
  ASSERT_EQ(s.viewStart.size(), 5u);
  // The key is the index of the 2-D point in its image: image 9's point 0 lies at (100, 200).
  EXPECT_EQ(placesOf(s, 0)[0].key, 0);
  EXPECT_EQ(placesOf(s, 0)[0].x, 100.0f);
  EXPECT_EQ(viewsOf(s, 0)[1].camera, 0);
  // The third element of point 2's track "4 1 6 1 9 2" is image 9's 2-D point 2, at (500, 600).
  EXPECT_EQ(viewsOf(s, 1)[2].camera, 3);
  EXPECT_EQ(placesOf(s, 1)[2].key, 2);
  EXPECT_EQ(placesOf(s, 1)[2].y, 600.0f);
  EXPECT_EQ(s.cameras[0].points, (std::vector<int>{0, 1, 2}));
  // Point 4 sits at position 3 and is listed twice because image 6 sees it twice. The list follows
  // the order of the points, not that of the image's 2-D points, which would give 2, 1, 3, 3.
  EXPECT_EQ(s.cameras[1].points, (std::vector<int>{1, 2, 3, 3}));
}

TEST(ColmapScene, RefusesWhatTheClusteringCannotTake) {
  ColmapModel m = fixture();
  // Missing sorting is a caller's mistake and raises std::invalid_argument, while unusable data
  // raises Error, as below.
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
  // 1e39 is a fine double but lies above the largest float, about 3.4e38. After sorting, index 2
  // holds point 3.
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
  // Images 4 and 6 share camera 1, so camera 7 is dropped.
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
  // 2-D points keep their places so that track indices stay valid; those of dropped points are set
  // to kNoPoint3D. Image 4 goes from 1, 2, 3 to none, 2, 3, and image 6 from 3, 2, 4, 4 to 3, 2,
  // none, none.
  EXPECT_EQ(ids4, (std::vector<std::uint64_t>{kNoPoint3D, 2, 3}));
  EXPECT_EQ(ids6, (std::vector<std::uint64_t>{3, 2, kNoPoint3D, kNoPoint3D}));
  // A 2-D point that lost its 3-D point still keeps its coordinates.
  EXPECT_EQ(c.images[1].points2D[3].x, 4.0);

  // Images 6 and 9 use both cameras; only point 2 is seen by both; the cluster
  // model is itself a valid model.
  const ColmapModel d = colmapClusterModel(m, s, {3, 1});
  ASSERT_EQ(d.cameras.size(), 2u);
  // Without image 4, point 1 is left with image 9 alone and point 3 with image 6 alone.
  ASSERT_EQ(d.points.size(), 1u);
  EXPECT_EQ(d.points[0].id, 2u);
  EXPECT_EQ(d.points[0].track.size(), 2u);
  const ColmapFiles text = formatColmapModel(d, ColmapFormat::Text);
  // Parsing the written text runs the reader's checks on ids and track indices again, so a
  // dangling reference in the cluster would throw here.
  EXPECT_TRUE(sameModel(parseText(text), d));
}

}  // namespace
}  // namespace korvane
