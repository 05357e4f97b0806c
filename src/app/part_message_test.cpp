/*
 * Checks that a part, its settings and its clustering survive the trip through bytes. Two
 * hand-filled samples carry values that a careless encoding would change, and the first tests
 * compare them field by field. A larger generated scene then goes through clusterPart twice, once
 * directly and once after travelling, and the two results must encode to the same bytes. The last
 * tests damage the samples' messages and expect std::runtime_error.
 */
#include "app/part_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>

namespace korvane {
namespace {

// Bit for bit, so that -0 and NaN count as themselves.
template <typename T>
bool sameBits(const T& a, const T& b) {
  // With == a -0 turned into 0 would pass and an unchanged NaN would fail. Padding bytes would be
  // compared too, so T should be a plain type without any.
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// The lists agree in length: three cameras with three cameraIds, four points with four pointIds,
// and point lists that stay within 0..3.
PartInput samplePart() {
  PartInput part;
  part.part = 7;
  part.cameraIds = {3, 9, 12};
  part.pointIds = {0, 5, 6, 40};
  // No camera id above is 0; the negative value must keep its sign on the way.
  part.sceneCamera0 = -1;
  part.cameras.resize(3);
  part.cameras[0].C = {1.5f, -0.0f, 3.25e-7f};
  part.cameras[0].points = {0, 1, 3};
  part.cameras[1].C = {std::numeric_limits<float>::quiet_NaN(), 2.0f, -1e30f};
  part.cameras[1].points = {};  // a camera that sees nothing
  part.cameras[2].C = {0.1f, 0.2f, 0.3f};
  part.cameras[2].points = {1, 1, 2};  // a point listed twice
  // The id is the camera's index within the part (0, 1, 2), not its entry in cameraIds (3, 9, 12).
  for (std::size_t k = 0; k < 3; ++k) part.cameras[k].id = static_cast<int>(k);
  part.points.resize(4);
  // 1e-38f lies below the smallest normal float, about 1.18e-38, so an encoding that flushed such
  // values to zero would show.
  const float xyz[4][3] = {{1, 2, 3}, {-0.0f, 1e-38f, 7}, {4, 5, 6}, {0.5f, 0.25f, 0.125f}};
  for (std::size_t k = 0; k < 4; ++k) {
    part.points[k].x = xyz[k][0];
    part.points[k].y = xyz[k][1];
    part.points[k].z = xyz[k][2];
  }
  // 1 << 40 does not fit in 32 bits, so a cost cut to a narrower type would come back as 0.
  part.cost = {1, 0, 1ull << 40};
  part.peak = {7, 8, 9};
  part.budgetFixed = 17;
  part.budgetLimit = 1ull << 41;
  return part;
}

// Labels and members tell the same story: cameras 0 and 2 have label 0, cameras 1 and 4 label 1,
// camera 3 label 2. Each cluster has one candidate list per overlap camera: one for cluster 0, two
// for cluster 1 (the second empty), none for cluster 2.
PartClustering sampleClustering() {
  PartClustering c;
  c.labels = {0, 1, 0, 2, 1};
  c.members = {{0, 2}, {1, 4}, {3}};
  c.overlaps = {{2}, {4, 1}, {}};
  c.candidates = {
      {{{1, 0.75, 4}, {2, -0.0, 3}}}, {{{0, std::numeric_limits<double>::quiet_NaN(), 0}}, {}}, {}};
  return c;
}

TEST(PartMessage, PartInputComesBackAsClusterPartReadsIt) {
  const PartInput part = samplePart();
  const PartInput back = decodePartInput(encodePartInput(part));
  EXPECT_EQ(back.part, part.part);
  EXPECT_EQ(back.sceneCamera0, part.sceneCamera0);
  EXPECT_EQ(back.cameraIds, part.cameraIds);
  EXPECT_EQ(back.pointIds, part.pointIds);
  // An ASSERT, since the loop below indexes both vectors and must not run when their sizes differ.
  ASSERT_EQ(back.cameras.size(), part.cameras.size());
  for (std::size_t k = 0; k < part.cameras.size(); ++k) {
    EXPECT_EQ(back.cameras[k].id, part.cameras[k].id);
    EXPECT_TRUE(sameBits(back.cameras[k].C, part.cameras[k].C)) << k;
    EXPECT_EQ(back.cameras[k].points, part.cameras[k].points);
  }
  ASSERT_EQ(back.points.size(), part.points.size());
  for (std::size_t k = 0; k < part.points.size(); ++k) {
    EXPECT_TRUE(sameBits(back.points[k].x, part.points[k].x)) << k;
    EXPECT_TRUE(sameBits(back.points[k].y, part.points[k].y)) << k;
    EXPECT_TRUE(sameBits(back.points[k].z, part.points[k].z)) << k;
  }
  EXPECT_EQ(back.cost, part.cost);
  EXPECT_EQ(back.peak, part.peak);
  EXPECT_EQ(back.budgetFixed, part.budgetFixed);
  EXPECT_EQ(back.budgetLimit, part.budgetLimit);
}

TEST(PartMessage, PartClusteringComesBackFieldByField) {
  const PartClustering c = sampleClustering();
  const PartClustering back = decodePartClustering(encodePartClustering(c));
  EXPECT_EQ(back.labels, c.labels);
  EXPECT_EQ(back.members, c.members);
  EXPECT_EQ(back.overlaps, c.overlaps);
  ASSERT_EQ(back.candidates.size(), c.candidates.size());
  for (std::size_t r = 0; r < c.candidates.size(); ++r) {
    ASSERT_EQ(back.candidates[r].size(), c.candidates[r].size());
    for (std::size_t k = 0; k < c.candidates[r].size(); ++k) {
      ASSERT_EQ(back.candidates[r][k].size(), c.candidates[r][k].size());
      for (std::size_t i = 0; i < c.candidates[r][k].size(); ++i) {
        // The similarity needs sameBits because the sample holds a NaN and a -0.0.
        const ClusterCandidate &a = back.candidates[r][k][i], &b = c.candidates[r][k][i];
        EXPECT_EQ(a.cluster, b.cluster);
        EXPECT_TRUE(sameBits(a.similarity, b.similarity)) << r << " " << k << " " << i;
        EXPECT_EQ(a.camera, b.camera);
      }
    }
  }
}

// Cameras on a ring looking inwards at a ring of points, each seeing the points
// nearest to it (ascending, some twice), as the reader leaves them.
Scene ringScene(int cameras, int points, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> jitter(-0.3f, 0.3f);
  Scene s;
  for (int p = 0; p < points; ++p) {
    const float a = 6.2831853f * static_cast<float>(p) / static_cast<float>(points);
    Point3D point;
    point.x = 10.0f * std::cos(a) + jitter(rng);
    point.y = 10.0f * std::sin(a) + jitter(rng);
    point.z = jitter(rng);
    s.points.push_back(point);
  }
  for (int c = 0; c < cameras; ++c) {
    const float a = 6.2831853f * static_cast<float>(c) / static_cast<float>(cameras);
    Camera camera;
    camera.id = c;
    camera.C = {20.0f * std::cos(a) + jitter(rng), 20.0f * std::sin(a) + jitter(rng), 1.0f};
    // The point at the camera's own angle: with 60 cameras and 240 points, camera 15 gets point
    // 60, both a quarter turn round.
    const int centre = c * points / cameras;
    for (int k = -points / 6; k <= points / 6; ++k) {
      // Adding `points` keeps the left side of % from going negative: for camera 0 and k = -40, (0
      // - 40 + 240) % 240 = 200.
      const int p = (centre + k + points) % points;
      if (rng() % 2 == 0) camera.points.push_back(p);
      // Drawn whether or not the line above added the point, so a point is listed twice when both
      // draws hit, about once in 50.
      if (rng() % 25 == 0) camera.points.push_back(p);
    }
    // The wrap-around lists high indices before low ones, for camera 0 from 200 up and then from
    // 0, so the order has to be restored.
    std::sort(camera.points.begin(), camera.points.end());
    s.cameras.push_back(std::move(camera));
  }
  return s;
}

// What matters of the encoding: clusterPart cannot tell a part that travelled from
// the part itself, in either similarity mode, with camera 0 in the part or not.
TEST(PartMessage, PartThatTravelledClustersAsThePartItself) {
  const Scene s = ringScene(60, 240, 5);
  std::vector<int> withZero, withoutZero;
  // Every third camera, 0 to 57, makes a part of 20 with camera 0; the other 40 make one without
  // it.
  for (int c = 0; c < 60; ++c) (c % 3 == 0 ? withZero : withoutZero).push_back(c);
  for (const SimilarityMode mode : {SimilarityMode::Union, SimilarityMode::Shared}) {
    for (const auto* ids : {&withZero, &withoutZero}) {
      const PartInput part = makePartInput(s.cameras, s.points, *ids, 3);
      PartOptions options;
      options.clustering.maxSize = 6;
      options.clustering.minSize = 2;
      options.clustering.cap = 7;
      options.similarity = mode;
      const PartClustering here = clusterPart(part, options);
      // With a single cluster or none, the comparison below would prove little.
      ASSERT_GT(here.members.size(), 1u);
      const std::string bytes = encodePartOptions(options);
      ByteReader reader(bytes);
      const PartOptions travelled = decodePartOptions(reader);
      // The reader may hold more than the options, so the test itself checks that decoding used up
      // exactly what was encoded.
      EXPECT_TRUE(reader.atEnd());
      const PartClustering there = clusterPart(decodePartInput(encodePartInput(part)), travelled);
      // Comparing the bytes covers all encoded fields at once, NaN included; that no field is left
      // out is for the field-by-field test above.
      EXPECT_EQ(encodePartClustering(there), encodePartClustering(here))
          << (mode == SimilarityMode::Shared) << " " << ids->size();
    }
  }
}

// Every clustering setting travels, the cap included; the thread count does not.
TEST(PartMessage, PartOptionsTravelWhole) {
  PartOptions options;
  // Filled by position, so a field added or moved in the struct changes what these numbers mean.
  // They all differ, so two settings swapped on the way would show.
  options.clustering = {7, 4, 3, 5, 9, {}};
  options.similarity = SimilarityMode::Shared;
  const std::string bytes = encodePartOptions(options);
  ByteReader reader(bytes);
  const PartOptions back = decodePartOptions(reader);
  EXPECT_TRUE(reader.atEnd());
  EXPECT_EQ(back.clustering.maxSize, 7);
  EXPECT_EQ(back.clustering.minSize, 4);
  EXPECT_EQ(back.clustering.overlap, 3);
  EXPECT_EQ(back.clustering.cap, 9);
  EXPECT_EQ(back.clustering.threads, 1);
  EXPECT_EQ(back.similarity, SimilarityMode::Shared);
}

// A message cut anywhere, or with bytes beyond its end, is refused, never read
// as a smaller part or clustering.
TEST(PartMessage, CutOrOverlongMessagesAreRefused) {
  const std::string messages[] = {encodePartInput(samplePart()),
                                  encodePartClustering(sampleClustering())};
  for (int kind = 0; kind < 2; ++kind) {
    const std::string& bytes = messages[kind];
    auto decode = [&](const std::string& b) {
      if (kind == 0)
        decodePartInput(b);
      else
        decodePartClustering(b);
    };
    // Starts at length 0: an empty message is refused too, not read as an empty part.
    for (std::size_t length = 0; length < bytes.size(); ++length)
      EXPECT_THROW(decode(bytes.substr(0, length)), std::runtime_error) << kind << " " << length;
    EXPECT_THROW(decode(bytes + '\0'), std::runtime_error) << kind;
    // The whole message must still decode, or the refusals above could have another cause than the
    // length.
    EXPECT_NO_THROW(decode(bytes)) << kind;
  }
}

// A count far beyond the bytes (a corrupted length) fails without allocating it.
TEST(PartMessage, HugeCountFailsBeforeAllocating) {
  std::string bytes = encodePartClustering(sampleClustering());
  const std::uint64_t huge = std::uint64_t{1} << 60;
  // Relies on the encoding starting with the label count as 64 bits. Had the count been believed,
  // the allocation would fail with std::bad_alloc or std::length_error; neither is a
  // std::runtime_error, so the test tells the two apart.
  std::memcpy(bytes.data(), &huge, sizeof huge);  // the label count
  EXPECT_THROW(decodePartClustering(bytes), std::runtime_error);
}

}  // namespace
}  // namespace korvane
