/*
 * Checks the matrix build, the on-demand pairs and the sparse shared storage. Small scenes have
 * expected values worked out by hand; a seeded random scene is compared with directPair, a plain
 * evaluation of one pair at a time. The tests of the on-demand and sparse forms then take the
 * matrix as their reference, so they rest on that comparison. Values are mostly compared by bit
 * pattern, which makes the order of additions part of what is tested.
 */
#include "similarity/similarity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "scene/scene_test_support.h"
#include "similarity/covisibility.h"

namespace korvane {
namespace {

Camera cameraAt(float x, float y, float z, std::vector<int> points) {
  Camera c;
  c.C = {x, y, z};
  c.points = std::move(points);
  return c;
}

Point3D pointAt(float x, float y, float z) {
  Point3D p;
  p.x = x;
  p.y = y;
  p.z = z;
  return p;
}

struct Built {
  arma::mat matrix;
  std::string progress;
};

Built build(const std::vector<Point3D>& points, const std::vector<Camera>& cameras,
            SimilarityMode mode = SimilarityMode::Union, int threads = 1) {
  Built b;
  std::ostringstream out;
  buildSimilarityMatrix(points, cameras, b.matrix, threads, out, mode);
  b.progress = out.str();
  return b;
}

// The pair value written out step by step from its definition, one pair at a time.
float directPair(const std::vector<Point3D>& points, const std::vector<Camera>& cameras,
                 std::size_t i, std::size_t j, SimilarityMode mode) {
  // Sorted copies, as the set algorithms need. On repeats set_union keeps the larger count and
  // set_intersection the smaller, which are the multiplicity rules of the two modes: 0, 0, 1 and 0
  // unite to 0, 0, 1 and meet in 0.
  std::vector<int> a = cameras[i].points;
  std::vector<int> b = cameras[j].points;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<int> u;
  if (mode == SimilarityMode::Union) {
    // set_union writes through a plain iterator, so u first gets room for the longest possible
    // result and is then cut to the real length.
    u.assign(a.size() + b.size(), 0);
    u.resize(static_cast<std::size_t>(
        std::set_union(a.begin(), a.end(), b.begin(), b.end(), u.begin()) - u.begin()));
  } else {
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(u));
  }
  if (u.empty()) return 0.0f;
  const auto& ci = cameras[i].C;
  const auto& cj = cameras[j].C;
  float sum = 0.0f;
  // Ascending point order matters: single-precision sums depend on the order of their terms, and
  // the kernels add in this one.
  for (int k : u) {
    const Point3D& p = points[static_cast<std::size_t>(k)];
    float ax = ci[0] - p.x, ay = ci[1] - p.y, az = ci[2] - p.z;
    const float la = std::sqrt((ax * ax + ay * ay) + az * az);
    ax /= la;
    ay /= la;
    az /= la;
    float bx = cj[0] - p.x, by = cj[1] - p.y, bz = cj[2] - p.z;
    const float lb = std::sqrt((bx * bx + by * by) + bz * bz);
    bx /= lb;
    by /= lb;
    bz /= lb;
    const float d = (ax * bx + ay * by) + az * bz;
    const float theta = std::acos(d);
    const float degrees = static_cast<float>(static_cast<double>(theta) * 180.0 / M_PI);
    // A point at a camera centre divides 0 by 0 and arrives here as NaN. It adds no weight but
    // stays in u.size(), the divisor.
    if (std::isnan(degrees)) continue;
    const float q = degrees / 30.0f;
    sum += std::exp(-q * q);
  }
  return sum / static_cast<float>(u.size());
}

// Bit patterns tell 0.0 from -0.0 and let a NaN equal itself, unlike == on doubles.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Cameras 0 and 1 see point 0 from the same direction, and point 1 at a right angle.
const std::vector<Point3D> kGeometry = {pointAt(0, 0, 0), pointAt(5, 0, 15), pointAt(0, 0, 10)};
// 90 degrees over 30 is 3, and its square gives the exponent -9.
const float kRightAngle = std::exp(-9.0f);

TEST(Similarity, HandBuiltPairsGiveTheStepwiseValues) {
  struct Case {
    const char* what;
    std::vector<int> first, second;
    SimilarityMode mode;
    float expected;
  };
  // Expected sums are written in ascending point order, as the kernels add them. Point 2 lies on
  // the centre of the first camera, so it counts without weight: lists {2, 0} and {0} give 1 / 2 =
  // 0.5.
  const Case cases[] = {
      {"same direction", {0}, {0}, SimilarityMode::Union, 1.0f},
      {"right angle", {1}, {1}, SimilarityMode::Union, kRightAngle},
      {"union counts a point of one camera",
       {0, 1},
       {0},
       SimilarityMode::Union,
       (1.0f + kRightAngle) / 2.0f},
      {"point seen only by the other camera",
       {0},
       {1},
       SimilarityMode::Union,
       (1.0f + kRightAngle) / 2.0f},
      {"point at a camera centre counts", {2, 0}, {0}, SimilarityMode::Union, 0.5f},
      {"only a point at a camera centre", {2}, {2}, SimilarityMode::Union, 0.0f},
      {"duplicate weighs twice",
       {0, 1, 0},
       {0},
       SimilarityMode::Union,
       ((1.0f + 1.0f) + kRightAngle) / 3.0f},
      {"max of the multiplicities",
       {1, 0, 0},
       {0, 0, 0},
       SimilarityMode::Union,
       (((1.0f + 1.0f) + 1.0f) + kRightAngle) / 4.0f},
      {"no points at all", {}, {}, SimilarityMode::Union, 0.0f},
      {"shared keeps common points only", {0, 1}, {0}, SimilarityMode::Shared, 1.0f},
      {"shared without a common point", {0}, {1}, SimilarityMode::Shared, 0.0f},
      {"shared min of the multiplicities",
       {1, 0, 0, 1},
       {0, 1, 0, 0},
       SimilarityMode::Shared,
       (((1.0f + 1.0f) + kRightAngle)) / 3.0f},
      {"shared point at a camera centre counts", {0, 2}, {2, 0}, SimilarityMode::Shared, 0.5f},
  };
  for (const Case& c : cases) {
    const std::vector<Camera> cameras = {cameraAt(0, 0, 10, c.first), cameraAt(0, 0, 20, c.second)};
    const Built b = build(kGeometry, cameras, c.mode);
    ASSERT_EQ(b.matrix.n_rows, 2u) << c.what;
    ASSERT_EQ(b.matrix.n_cols, 2u) << c.what;
    EXPECT_EQ(bits(b.matrix(0, 1)), bits(static_cast<double>(c.expected))) << c.what;
    EXPECT_EQ(bits(b.matrix(1, 0)), bits(b.matrix(0, 1))) << c.what;
    EXPECT_EQ(b.matrix(0, 0), 1.0) << c.what;
    EXPECT_EQ(b.matrix(1, 1), 1.0) << c.what;
  }
}

TEST(Similarity, RightAngleAtTheOrigin) {
  const std::vector<Point3D> points = {pointAt(0, 0, 0)};
  // The directions run along the x and y axes, so their cosine is exactly 0.
  const std::vector<Camera> cameras = {cameraAt(10, 0, 0, {0}), cameraAt(0, 10, 0, {0})};
  EXPECT_EQ(build(points, cameras).matrix(0, 1), static_cast<double>(kRightAngle));
}

TEST(Similarity, NoCamerasPrintNothing) {
  const Built b = build({}, {});
  EXPECT_TRUE(b.matrix.is_empty());
  EXPECT_EQ(b.progress, "");
}

TEST(Similarity, OneCameraGivesTheUnitMatrixAndOneLine) {
  for (SimilarityMode mode : {SimilarityMode::Union, SimilarityMode::Shared}) {
    // With one camera there is no pair, so its points must not influence the result.
    const Built b = build(kGeometry, {cameraAt(0, 0, 10, {0, 1})}, mode);
    ASSERT_EQ(b.matrix.n_rows, 1u);
    ASSERT_EQ(b.matrix.n_cols, 1u);
    EXPECT_EQ(b.matrix(0, 0), 1.0);
    EXPECT_EQ(b.progress, "Computing similarities for Camera  0\n");
  }
}

TEST(Similarity, ProgressLinesComeInCameraOrderOnEveryThreadCount) {
  std::vector<Camera> cameras;
  std::string expected;
  for (int c = 0; c < 40; ++c) {
    cameras.push_back(cameraAt(static_cast<float>(c), 1, 10, {c % 3, 1}));
    expected += "Computing similarities for Camera  " + std::to_string(c) + "\n";
  }
  for (SimilarityMode mode : {SimilarityMode::Union, SimilarityMode::Shared}) {
    // With four threads rows may finish out of order, but the text must still match the
    // single-threaded one.
    for (int threads : {1, 4}) {
      EXPECT_EQ(build(kGeometry, cameras, mode, threads).progress, expected);
    }
  }
}

TEST(Similarity, CallerListsKeepTheirOrder) {
  // Both lists are out of ascending order, so sorting them in place would show.
  const std::vector<Camera> cameras = {cameraAt(0, 0, 10, {2, 0, 1}), cameraAt(0, 0, 20, {1, 0})};
  build(kGeometry, cameras);
  build(kGeometry, cameras, SimilarityMode::Shared);
  EXPECT_EQ(cameras[0].points, (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(cameras[1].points, (std::vector<int>{1, 0}));
}

// A scene with the awkward cases mixed in: repeated observations, cameras that see nothing,
// cameras sharing a centre, points at camera centres, lists long and short, in no order.
// The cameras' lists are built by hand (not as the reader records them) because any order
// is what the similarity must take.
Scene randomScene(unsigned seed) {
  // A fixed seed repeats the same scene on one standard library; the distributions may give other
  // numbers on another.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> coord(-20.0f, 20.0f);
  Scene s;
  const int pointCount = 500;
  const int cameraCount = 70;
  for (int c = 0; c < cameraCount; ++c) {
    // Cameras 4, 13, 22 and so on take the centre of the camera before them, which exists because
    // the first such c is 4.
    if (c % 9 == 4) {
      s.cameras.push_back(cameraAt(0, 0, 0, {}));
      s.cameras.back().C = s.cameras[static_cast<std::size_t>(c - 1)].C;
    } else {
      s.cameras.push_back(cameraAt(coord(rng), coord(rng), 30.0f + coord(rng), {}));
    }
  }
  for (int k = 0; k < pointCount; ++k) {
    // Points 7, 57, 107 and so on sit on a camera centre, for example point 107 on that of camera
    // 107 % 70 = 37.
    if (k % 50 == 7) {
      const auto& c = s.cameras[static_cast<std::size_t>(k) % cameraCount].C;
      s.points.push_back(pointAt(c[0], c[1], c[2]));
    } else {
      // These points stay within 4 of z = 0 while the cameras lie between 10 and 50, so none of
      // them meets a centre by chance.
      s.points.push_back(pointAt(coord(rng), coord(rng), coord(rng) * 0.2f));
    }
  }
  std::uniform_int_distribution<int> anyPoint(0, pointCount - 1);
  for (int c = 0; c < cameraCount; ++c) {
    // These cameras get no list here, though the last loop may still give them a point: camera 47
    // receives point 257.
    if (c % 11 == 3) continue;
    auto& list = s.cameras[static_cast<std::size_t>(c)].points;
    const int length = c % 7 == 0 ? c % 5 : 20 + static_cast<int>(rng() % 180);
    // Each camera looks at a window of the points, so that neighbours share many of them.
    const int first = static_cast<int>(rng() % pointCount);
    for (int o = 0; o < length; ++o) {
      // About three draws in four fall in the window, which wraps past the last point to point 0;
      // the rest fall anywhere.
      list.push_back(rng() % 4 == 0 ? anyPoint(rng)
                                    : (first + static_cast<int>(rng() % 120)) % pointCount);
      if (rng() % 25 == 0) list.push_back(list.back());
    }
  }
  // Each point at a camera centre is seen by that camera and by its neighbour.
  for (int k = 7; k < pointCount; k += 50) {
    // A second camera must list the point too, or no pair would share a point whose cosine is NaN.
    for (int c : {k % cameraCount, (k + 1) % cameraCount}) {
      s.cameras[static_cast<std::size_t>(c)].points.push_back(k);
    }
  }
  return s;
}

TEST(Similarity, MatchesTheDirectEvaluationBitForBit) {
  const Scene s = randomScene(20240611);
  const std::size_t n = s.cameras.size();
  for (SimilarityMode mode : {SimilarityMode::Union, SimilarityMode::Shared}) {
    const Built single = build(s.points, s.cameras, mode, 1);
    const Built threaded = build(s.points, s.cameras, mode, 4);
    useScalarCosinesForTesting(true);
    const Built scalar = build(s.points, s.cameras, mode, 1);
    // Restored before the first ASSERT, which returns from the test on failure and would leave the
    // scalar kernel chosen for later tests.
    useScalarCosinesForTesting(false);
    ASSERT_EQ(single.matrix.n_rows, n);
    ASSERT_EQ(single.matrix.n_cols, n);
    ASSERT_EQ(threaded.matrix.n_rows, n);
    int compared = 0, positive = 0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(single.matrix(i, i), 1.0);
      for (std::size_t j = 0; j < n; ++j) {
        ASSERT_EQ(bits(threaded.matrix(i, j)), bits(single.matrix(i, j))) << i << "," << j;
        ASSERT_EQ(bits(scalar.matrix(i, j)), bits(single.matrix(i, j))) << i << "," << j;
        ASSERT_EQ(bits(single.matrix(j, i)), bits(single.matrix(i, j))) << i << "," << j;
        if (i == j) continue;
        const double value = single.matrix(i, j);
        // The entry was widened from single precision, so narrowing and widening it again must not
        // change it.
        EXPECT_EQ(static_cast<double>(static_cast<float>(value)), value);
        EXPECT_GE(value, 0.0);
        EXPECT_LE(value, 1.0);
      }
    }
    // Every pair in one direction: the sampled pairs of a larger scene would see fewer cases.
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const float expected = directPair(s.points, s.cameras, i, j, mode);
        ASSERT_EQ(bits(single.matrix(i, j)), bits(static_cast<double>(expected)))
            << "pair " << i << "," << j << ": " << single.matrix(i, j) << " vs " << expected;
        ++compared;
        positive += expected > 0.0f;
      }
    }
    EXPECT_EQ(compared, static_cast<int>(n * (n - 1) / 2));
    // Guards against a scene so sparse that the comparison would mostly match zeros with zeros.
    EXPECT_GT(positive, compared / 4);
  }
}

TEST(Similarity, PairsOnDemandAreTheMatrixEntriesBitForBit) {
  const Scene s = randomScene(77);
  const int n = static_cast<int>(s.cameras.size());
  std::vector<int> everyone(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) everyone[static_cast<std::size_t>(c)] = c;
  for (SimilarityMode mode : {SimilarityMode::Union, SimilarityMode::Shared}) {
    const Built full = build(s.points, s.cameras, mode, 3);
    for (int q = 0; q < n; ++q) {
      // Lower and higher cameras, q itself, in a shuffled order with a repeat.
      std::vector<int> others = everyone;
      // The start moves with q (q = 3 starts at camera 21), and the push below makes q appear
      // twice.
      std::rotate(others.begin(), others.begin() + (q * 7) % n, others.end());
      others.push_back(q);
      const std::vector<double> values = cameraSimilarities(s.points, s.cameras, q, others, mode);
      ASSERT_EQ(values.size(), others.size());
      for (std::size_t o = 0; o < others.size(); ++o) {
        ASSERT_EQ(bits(values[o]), bits(full.matrix(static_cast<arma::uword>(q),
                                                    static_cast<arma::uword>(others[o]))))
            << "pair " << q << "," << others[o];
      }
    }
  }
}

TEST(Similarity, SparseSharedStoresExactlyTheCovisiblePairsWithTheMatrixBits) {
  // Cameras without points, repeated observations, a camera at a point and equal centres.
  Scene s = randomScene(4242);
  const std::size_t n = s.cameras.size();
  setViewsFromCameras(s);
  const Built full = build(s.points, s.cameras, SimilarityMode::Shared, 1);
  const CovisibilityGraph graph = buildCovisibilityGraph(s, n, 1);
  for (int threads : {1, 3}) {
    const SparseSimilarity sparse = buildSparseSharedSimilarity(s.points, s.cameras, threads);
    ASSERT_EQ(sparse.n, n);
    ASSERT_EQ(sparse.begin.size(), n + 1);
    // The co-visibility graph holds the same pairs, each column ascending.
    EXPECT_EQ(sparse.begin, graph.begin);
    EXPECT_EQ(sparse.index, graph.neighbour);
    for (std::size_t c = 0; c < n; ++c) {
      // Rebuilds the dense column: pairs not stored stay 0, and the diagonal, which is not stored
      // either, is set to 1.
      std::vector<double> column(n, 0.0);
      column[c] = 1.0;
      for (std::size_t e = sparse.begin[c]; e < sparse.begin[c + 1]; ++e) {
        column[static_cast<std::size_t>(sparse.index[e])] = static_cast<double>(sparse.value[e]);
      }
      for (std::size_t r = 0; r < n; ++r)
        ASSERT_EQ(bits(column[r]), bits(full.matrix(r, c))) << r << "," << c;
    }
    // Both directions of a pair are stored, so with n = 70 the count must lie above 280 and below
    // 4830, the number of off-diagonal entries. This keeps the scene from being nearly empty or
    // full, where the test would show little.
    EXPECT_GT(sparse.stored(), n * 4);
    EXPECT_LT(sparse.stored(), n * (n - 1));
  }
}

}  // namespace
}  // namespace korvane
