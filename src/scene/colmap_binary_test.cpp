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

}  // namespace
}  // namespace korvane
