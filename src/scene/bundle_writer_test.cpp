/*
 * Tests the writer in two ways: a scene is written and read back through parseBundle, and a single
 * point is compared with its exact text. The first also looks at the text itself, since six digits
 * do not bring every float back.
 */
#include "scene/bundle_writer.h"

#include <gtest/gtest.h>

#include "scene/bundle_reader.h"
#include "scene/scene_test_support.h"
#include "util/test_support.h"

namespace korvane {
namespace {

TEST(BundleWriter, WritesTheTextTheReaderReadsBack) {
  Scene scene;
  scene.cameras.resize(2);
  scene.cameras[0].focal = 512.5f;
  scene.cameras[0].R = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  scene.cameras[1].focal = 1e-7f;
  scene.cameras[1].k1 = -0.125f;
  scene.cameras[1].T = {1.0f / 3.0f, -2, 1e6f};
  Point3D point;
  point.x = 0.1f, point.y = -7, point.z = 123456.7f;
  point.r = 255, point.g = 0, point.b = 9;
  addPoint(scene, point, {{1, 4, 0.5f, -1.25f}, {0, 9, 100, 200}});
  addPoint(scene, Point3D{}, {{0, 0, 0, 0}, {1, 1, 1, 1}});

  std::string text;
  appendBundleHeader(text, 2, 2);
  for (const Camera& camera : scene.cameras) appendBundleCamera(text, camera);
  for (std::size_t p = 0; p < scene.points.size(); ++p)
    appendBundlePoint(text, scene.points[p], viewsOf(scene, p), placesOf(scene, p), {0, 1});
  // The first line feed is at index 18, so the search from 20 finds the one that ends the counts
  // line.
  EXPECT_EQ(text.substr(0, text.find('\n', 20) + 1), "# Bundle file v0.3\n2 2\n");
  EXPECT_NE(text.find("\n0.333333 -2 1e+06\n"), std::string::npos) << text;

  Scene back;
  parseBundle(text, "written", back);
  ASSERT_EQ(back.cameras.size(), 2u);
  // -0.125 fits in six digits and returns exactly; 1/3 would not.
  EXPECT_EQ(back.cameras[1].k1, -0.125f);
  ASSERT_EQ(back.points.size(), 2u);
  EXPECT_EQ(viewsOf(back, 0).size(), 2u);
  EXPECT_EQ(viewsOf(back, 0)[0].camera, 1);
  EXPECT_EQ(placesOf(back, 0)[1].key, 9);
  EXPECT_EQ(back.points[0].b, 9);
}

TEST(BundleWriter, KeepsOnlyViewsOfMappedCamerasUnderTheirNewIndex) {
  // Views 3 and 1 survive, so the count is 2, and their keys 2 and 4 show that places follow the
  // original positions.
  const View views[] = {{0}, {3}, {7}, {1}};
  const ViewPlace places[] = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}};
  std::string text;
  // Camera 3 becomes 0, camera 1 becomes 1; camera 0 is dropped, camera 7 lies beyond the map.
  appendBundlePoint(text, Point3D{}, views, places, {-1, 1, -1, 0});
  EXPECT_EQ(text, "0 0 0 0 0 0 2 0 2 2 2 1 4 4 4 \n");
}

}  // namespace
}  // namespace korvane
