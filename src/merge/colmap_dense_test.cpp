/*
 * Writes small COLMAP models and visibility files byte by byte into a temporary folder and checks
 * what reading and merging make of them. One test follows valid data through reading, visibility
 * lookup, merging and reading back. The other damages the input in one way at a time and expects
 * an Error; for visibility files the message must also name the file and the cause.
 */
#include "merge/colmap_dense.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/test_support.h"

namespace korvane::merge {
namespace {

// The width written is that of T, so integer literals need an explicit type: a plain 1 would go
// out as a 4-byte int.
template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// A PINHOLE camera 7 and the images `ids` in that order, each with one 2-D point.
std::string camerasBin(std::int32_t model = 1) {
  std::string out;
  put<std::uint64_t>(out, 1);
  put<std::uint32_t>(out, 7);
  put<std::int32_t>(out, model);
  put<std::uint64_t>(out, 640);
  put<std::uint64_t>(out, 480);
  for (double p : {500.0, 500.0, 320.0, 240.0}) put(out, p);
  return out;
}

std::string imagesBin(const std::vector<std::uint32_t>& ids, std::uint32_t camera = 7) {
  std::string out;
  put<std::uint64_t>(out, ids.size());
  for (std::uint32_t id : ids) {
    put(out, id);
    for (int k = 0; k < 7; ++k) put(out, k == 0 ? 1.0 : 0.0);
    put(out, camera);
    out += "im" + std::to_string(id) + ".png";
    out.push_back('\0');
    put<std::uint64_t>(out, 1);
    put(out, 1.5);
    put(out, 2.5);
    put<std::uint64_t>(out, 99);
  }
  return out;
}

// Each call rewrites the same two files; a model returned earlier keeps its own copy of the
// records.
DenseModel model(const TempDir& dir, const std::string& cameras, const std::string& images) {
  dir.write("cameras.bin", cameras);
  dir.write("images.bin", images);
  return readDenseModel(dir.prefix());
}

TEST(ColmapDense, ReadsTheImagesInFileOrderAndTheirVisibility) {
  TempDir dir;
  const DenseModel m = model(dir, camerasBin(), imagesBin({9, 4, 6}));
  EXPECT_EQ(m.imageIds, (std::vector<std::uint32_t>{9, 4, 6}));
  ASSERT_EQ(m.cameras.count(7), 1u);
  EXPECT_EQ(m.cameras.at(7).size(), 24u + 4 * 8);

  std::string vis;
  put<std::uint64_t>(vis, 2);
  // Point 0 lists positions 0 and 2, which are ids 9 and 6; point 1 lists position 1, id 4.
  for (std::uint32_t v : {2u, 0u, 2u, 1u, 1u}) put(vis, v);  // {9, 6} and {4}
  dir.write("fused.ply.vis", vis);
  InputFile file = openInput(dir.prefix() + "fused.ply.vis");
  std::vector<std::uint64_t> begin, masks(2);
  std::vector<std::uint32_t> ids;
  std::vector<PatchRank> ranks(2);
  readVisibility(file, 2, m, {4, 6}, begin, ids, masks.data(), ranks.data());
  EXPECT_EQ(begin, (std::vector<std::uint64_t>{0, 2, 3}));
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{9, 6, 4}));
  // Id 6 is at position 1 of the overlap list, giving 1 << 1 = 2, while 9 is not in it and adds no
  // bit; id 4 is at position 0, giving 1.
  EXPECT_EQ(masks, (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(ranks[0].images, 2u);
  EXPECT_EQ(ranks[1].images, 1u);

  // The merged model: each image once, ascending id, without its 2-D points.
  std::vector<std::uint32_t> merged;
  // Image 6 and camera 7 are in both models, so repeats have to be dropped.
  const auto files = mergedModelFiles({m, model(dir, camerasBin(), imagesBin({6, 2}))}, merged);
  EXPECT_EQ(merged, (std::vector<std::uint32_t>{2, 4, 6, 9}));
  TempDir out;
  for (const auto& [name, bytes] : files) out.write(name, bytes);
  const DenseModel back = readDenseModel(out.prefix());
  EXPECT_EQ(back.imageIds, merged);
  // Id 9 was first in its file and is last once sorted; its record has to come through byte for
  // byte.
  EXPECT_EQ(back.imageRecords[3], m.imageRecords[0]);
}

TEST(ColmapDense, BrokenFilesAreNamed) {
  TempDir dir;
  EXPECT_THROW(model(dir, camerasBin(42), imagesBin({1})), Error);   // unknown model
  EXPECT_THROW(model(dir, camerasBin(), imagesBin({1}, 8)), Error);  // camera not there
  // 30 bytes leave 22 after the count, short of the 24-byte fixed part of a camera.
  EXPECT_THROW(model(dir, camerasBin().substr(0, 30), imagesBin({1})), Error);
  // 90 bytes leave 82 after the count, room for one 64-byte image at most, so the declared 2 are
  // refused before either is read.
  EXPECT_THROW(model(dir, camerasBin(), imagesBin({1, 2}).substr(0, 90)), Error);
  const DenseModel m = model(dir, camerasBin(), imagesBin({1, 2}));
  const struct {
    const char* what;
    std::vector<std::uint32_t> words;  // after the point count 1
    std::uint64_t count;
    std::string error;
  } cases[] = {
      {"count differs", {1, 0}, 2, "1 points, the cloud holds 2"},
      {"image out of range", {1, 2}, 1, "point 0: image 2 out of range (2 images)"},
      {"more images than the model", {3, 0, 1, 1}, 1, "point 0: 3 images, the model holds 2"},
      {"cut short", {2, 0}, 1, "the file ends in point 0"},
      {"data after the last point", {1, 0, 5}, 1, "data after the last point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string vis;
    put<std::uint64_t>(vis, 1);
    for (std::uint32_t w : c.words) put(vis, w);
    dir.write("v", vis);
    InputFile file = openInput(dir.prefix() + "v");
    std::vector<std::uint64_t> begin, masks(2);
    std::vector<std::uint32_t> ids;
    std::vector<PatchRank> ranks(2);
    try {
      readVisibility(file, c.count, m, {}, begin, ids, masks.data(), ranks.data());
      // Records the failure without throwing, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      // rfind limited to position 0 matches only at the very start, so the message must begin with
      // the path.
      EXPECT_EQ(std::string(e.what()).rfind(dir.prefix() + "v: ", 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace korvane::merge
