/*
 * Drives the whole merge through runMerge on small workspaces written to a temporary folder, then
 * checks the returned report, the files on disk or the error text. Scene writes the cluster files
 * first, then clouds and patches as text, runs the merge and reads the binary result back with the
 * merge's own PLY reader. Expected clouds are compared in order as well as in content, since
 * survivors are written cluster by cluster in their input order. The geometry is chosen so that
 * each removal count can be worked out by hand.
 */
#include "merge/merge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "merge/input.h"
#include "util/error.h"
#include "util/test_support.h"

namespace korvane::merge {
namespace {

namespace fs = std::filesystem;

// Points on the plane z = 0 at x0 + i*step, y0 + j*step, all with one normal.
std::vector<CloudPoint> grid(float x0, int nx, float y0, int ny, float step, float nz = 1) {
  // Point (i, j) lands at index i * ny + j, so a column of equal x is one contiguous run of ny
  // points; tests rely on this to cut whole columns off the front. The colour carries i and j
  // modulo 256, which lets a comparison tell points apart beyond their position.
  std::vector<CloudPoint> points;
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j)
      points.push_back(
          {{x0 + i * step, y0 + j * step, 0}, {0, 0, nz}, {std::uint8_t(i), std::uint8_t(j), 9}});
  return points;
}

std::string pmvsPly(const std::vector<CloudPoint>& points) {
  std::string text =
      "ply\nformat ascii 1.0\nelement vertex " + std::to_string(points.size()) +
      "\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\n"
      "property float ny\nproperty float nz\nproperty uchar diffuse_red\n"
      "property uchar diffuse_green\nproperty uchar diffuse_blue\nproperty float quality\n"
      "end_header\n";
  for (const CloudPoint& p : points) {
    std::ostringstream line;
    // Nine significant digits bring every float back to the same bits after the trip through text,
    // which the bytewise comparison in same() needs.
    line.precision(9);
    line << p.position[0] << ' ' << p.position[1] << ' ' << p.position[2] << ' ' << p.normal[0]
         << ' ' << p.normal[1] << ' ' << p.normal[2] << ' ' << int(p.colour[0]) << ' '
         << int(p.colour[1]) << ' ' << int(p.colour[2]) << " 0.9\n";
    text += line.str();
  }
  return text;
}

// A workspace as korvane and pmvs2 leave it, written for each test.
struct Scene {
  TempDir dir;
  // Path handed to the merge as -i; the cluster files and the models folder are found beside it.
  std::string bundle;

  // `matrix`: one line of 0s and 1s per cluster; `overlaps`: each cluster's overlap
  // positions, one per line.
  Scene(const std::string& matrix, const std::vector<std::string>& overlaps) {
    // The header line alone is enough here: the merges below succeed without a single camera in
    // the bundle.
    bundle = dir.write("bundle.rd.out", "# Bundle file v0.3\n");
    dir.write("clusters_matrix.txt", matrix);
    // One file per entry, also for an empty string, which gives a cluster that shares no camera.
    // The vector needs an entry for every line of the matrix.
    for (std::size_t c = 0; c < overlaps.size(); ++c)
      dir.write("overlaps_indices_cluster" + std::to_string(c) + ".txt", overlaps[c]);
    fs::create_directory(dir.path / "models");
  }
  void cloud(int c, const std::vector<CloudPoint>& points) {
    dir.write("models/option-cluster" + std::to_string(c) + ".ply", pmvsPly(points));
  }
  // Patches for the points, each seen well in `images[i]` and in no further image,
  // with the score scores[i] (0.9 when not given).
  void patches(int c, const std::vector<CloudPoint>& points,
               const std::vector<std::vector<int>>& images, const std::vector<float>& scores = {}) {
    // `images` must have an entry for each point, while `scores` may be shorter. Image numbers are
    // global camera numbers, not positions within the cluster. The lone 0 that ends a record is
    // the count of its second image list, so no image numbers follow it.
    std::ostringstream text;
    text.precision(9);
    text << "PATCHES\n" << points.size() << "\n";
    for (std::size_t i = 0; i < points.size(); ++i) {
      const CloudPoint& p = points[i];
      text << "PATCHS\n"
           << p.position[0] << ' ' << p.position[1] << ' ' << p.position[2] << " 1\n"
           << p.normal[0] << ' ' << p.normal[1] << ' ' << p.normal[2] << " 0\n"
           << (i < scores.size() ? scores[i] : 0.9f) << " 0.1 0.5\n"
           << images[i].size() << "\n";
      for (int image : images[i]) text << image << ' ';
      text << "\n0\n\n\n";
    }
    dir.write("models/option-cluster" + std::to_string(c) + ".patch", text.str());
  }
  // Leaves the output path empty, so the result goes to models/merged.ply, where merged() looks
  // for it. A radius of 0 takes the radius from the data. Errors pass through to the test, and a
  // scene can be run several times with different settings.
  MergeReport run(double radius = 0, int threads = 2, bool allowMissing = false,
                  bool allowStale = false) {
    MergeOptions options;
    options.bundlePath = bundle;
    options.radius = radius;
    options.threads = threads;
    options.allowMissing = allowMissing;
    options.allowStale = allowStale;
    return runMerge(options);
  }
  std::vector<CloudPoint> merged() const {
    InputFile file = openInput((dir.path / "models/merged.ply").string());
    const PlyHeader header = readPlyHeader(file);
    EXPECT_EQ(header.format, PlyFormat::BinaryLittleEndian);
    // The reader fills a caller's buffer, so it has to be sized from the header's vertex count
    // first.
    std::vector<CloudPoint> points(header.vertexCount);
    readPlyVertices(file, header, points.data());
    return points;
  }
};

// Compares bits, not values: 12 bytes are three floats, and 0 and -0 would differ. Going field by
// field keeps any padding in the struct out of the comparison.
bool same(const CloudPoint& a, const CloudPoint& b) {
  return std::memcmp(a.position, b.position, 12) == 0 && std::memcmp(a.normal, b.normal, 12) == 0 &&
         std::memcmp(a.colour, b.colour, 3) == 0;
}

void expectPoints(const std::vector<CloudPoint>& got, const std::vector<CloudPoint>& want) {
  // A fatal assertion returns from this helper, so the loop below never indexes past the shorter
  // vector.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same(got[i], want[i])) << "point " << i;
}

// Cluster 0 covers x 0..9, cluster 1 x 8.5..17.5, both on y 0..9 with spacing 1:
// the columns x = 8.5 and 9.5 of cluster 1 lie 0.5 from a point of cluster 0.
TEST(Merge, TheSecondCopyOfASeamGoes) {
  // The last column of a is x = 9. Column 8.5 of b is 0.5 from it, 9.5 is 0.5 and 10.5 is 1.5.
  // Radius 0.8 therefore takes two columns of ten points, 1.6 takes three and 0.4 none.
  const auto a = grid(0, 10, 0, 10, 1), b = grid(8.5f, 10, 0, 10, 1);
  const struct {
    const char* what;
    std::string matrix;
    float normalB;
    double radius;
    std::uint64_t removed;
  } cases[] = {
      {"shared camera", "1 1 1 0\n0 0 1 1\n", 1, 0.8, 20},
      {"no shared camera: the clouds meet all the same", "1 1 0 0\n0 0 1 1\n", 1, 0.8, 20},
      {"opposite normals (two sides of a wall)", "1 1 1 0\n0 0 1 1\n", -1, 0.8, 0},
      {"radius below the offset", "1 1 1 0\n0 0 1 1\n", 1, 0.4, 0},
      {"radius over both columns and the next", "1 1 1 0\n0 0 1 1\n", 1, 1.6, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The shared camera is number 2: position 2 in cluster 0, which has cameras 0 1 2, and
    // position 0 in cluster 1, which has 2 3. Overlap files hold positions within the cluster,
    // hence the different numbers for one camera.
    const bool shared = c.matrix.find("1 1 1") != std::string::npos;
    Scene scene(c.matrix, {shared ? "2\n" : "", shared ? "0\n" : ""});
    std::vector<CloudPoint> second = b;
    for (CloudPoint& p : second) p.normal[2] = c.normalB;
    scene.cloud(0, a);
    scene.cloud(1, second);
    const MergeReport report = scene.run(c.radius);
    EXPECT_EQ(report.removed, (std::vector<std::uint64_t>{0, c.removed}));
    std::vector<CloudPoint> want = a;
    want.insert(want.end(), second.begin() + c.removed, second.end());  // x-major: whole columns
    expectPoints(scene.merged(), want);
  }
}

TEST(Merge, WritesTheReportBesideTheCloud) {
  Scene scene("1 1 1 0\n0 0 1 1\n", {"2\n", "0\n"});
  scene.cloud(0, grid(0, 10, 0, 10, 1));
  scene.cloud(1, grid(8.5f, 10, 0, 10, 1));
  const MergeReport result = scene.run(0.8);
  const std::string models = scene.dir.prefix() + "models/";
  const std::string report =
      "clusters         2 (2 clouds, 0 with patches; missing: none)\n"
      "radius           0.8 (-radius)\n"
      "cluster 0        100 points read, 0 duplicates removed\n"
      "cluster 1        100 points read, 20 duplicates removed\n"
      "points read      200\n"
      "duplicates       20 removed\n"
      "points written   180 to " +
      models + "merged.ply\n";
  // The file on disk and the text built from the returned report must both match the expected
  // lines, so neither can drift from the other.
  std::ifstream in(models + "merged.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), report);
  EXPECT_EQ(reportText(result), report);
}

// Clusters 0, 1 and 2 all share camera 1. Cluster 1's point is a copy of cluster
// 0's; cluster 2's point is 0.6 from cluster 1's, a removed one, and 1.2 from
// cluster 0's: it is the only reconstruction of its spot and stays.
TEST(Merge, PointsAreThinnedOnlyAgainstPointsThatStay) {
  Scene scene("1 1 0\n0 1 1\n1 1 1\n", {"0\n1\n", "0\n", "0\n1\n"});
  const CloudPoint p0{{0, 0, 0}, {0, 0, 1}, {1, 1, 1}}, p1{{0.6f, 0, 0}, {0, 0, 1}, {2, 2, 2}},
      p2{{1.2f, 0, 0}, {0, 0, 1}, {3, 3, 3}};
  scene.cloud(0, {p0});
  scene.cloud(1, {p1});
  scene.cloud(2, {p2});
  // Without patches the points are taken in cluster order: p0 stays, p1 at 0.6 repeats it and
  // goes, and p2 is measured against p0 alone, at 1.2 beyond the radius of 0.8. Comparing against
  // removed points too would wrongly drop p2.
  const MergeReport report = scene.run(0.8);
  EXPECT_EQ(report.removed, (std::vector<std::uint64_t>{0, 1, 0}));
  expectPoints(scene.merged(), {p0, p2});
}

// Near-copies inside one cluster stay, with one cluster or beside others.
TEST(Merge, PointsOfOneClusterAreNeverThinned) {
  std::vector<CloudPoint> a = grid(0, 10, 0, 10, 1);
  const std::vector<CloudPoint> nearCopies = grid(0.01f, 10, 0, 10, 1);
  a.insert(a.end(), nearCopies.begin(), nearCopies.end());
  {
    Scene scene("1 1\n", {""});
    scene.cloud(0, a);
    scene.run();
    expectPoints(scene.merged(), a);
  }
  Scene scene("1 1 0\n0 1 1\n", {"1\n", "0\n"});
  scene.cloud(0, a);
  scene.cloud(1, grid(20, 3, 0, 3, 1));
  // Radius 2 reaches the copies 0.01 away and the neighbours a step of 1 away, yet none may go.
  // Cluster 1 starts at x = 20, about 11 beyond cluster 0's last column, so it cannot cause a
  // removal either.
  EXPECT_EQ(scene.run(2).removed, (std::vector<std::uint64_t>{0, 0}));
}

// Camera 2 is the one cluster 0 (cameras 0 1 2) and cluster 1 (2 3) share. The two
// copies in cluster 1 of cluster 0's point differ in what their patches list.
TEST(Merge, PatchesMustListACameraTheClustersShare) {
  const CloudPoint p{{0, 0, 0}, {0, 0, 1}, {1, 1, 1}},
      listsShared{{0.1f, 0, 0}, {0, 0, 1}, {2, 2, 2}},
      listsOther{{0, 0.1f, 0}, {0, 0, 1}, {3, 3, 3}};
  for (bool firstHasPatches : {true, false}) {
    SCOPED_TRACE(firstHasPatches ? "both with patches" : "cluster 0 without patches");
    Scene scene("1 1 1 0\n0 0 1 1\n", {"2\n", "0\n"});
    scene.cloud(0, {p});
    if (firstHasPatches) scene.patches(0, {p}, {{0, 1, 2}});
    scene.cloud(1, {listsShared, listsOther});
    // Both copies are 0.1 from p, well inside the radius of 0.5, so only the image lists separate
    // them. With patches on both sides, p has three images and ranks first; it removes the copy
    // listing camera 2 and leaves the one listing only camera 3.
    scene.patches(1, {listsShared, listsOther}, {{2, 3}, {3}});
    const MergeReport report = scene.run(0.5);
    if (firstHasPatches) {
      expectPoints(scene.merged(), {p, listsOther});  // p has the more images
    } else {
      // Without both patch files distance and normal decide, and a point with a
      // patch ranks above one without.
      expectPoints(scene.merged(), {listsShared, listsOther});
    }
    EXPECT_EQ(report.patches, (std::vector<bool>{firstHasPatches, true}));
  }
}

// Of two duplicates the one with more images in its patch stays, then the one with
// the higher score, then the earlier cluster's; also for clusters that share no camera.
TEST(Merge, TheBetterOfTwoDuplicatesStays) {
  const CloudPoint p{{0, 0, 0}, {0, 0, 1}, {1, 1, 1}}, q{{0.1f, 0, 0}, {0, 0, 1}, {2, 2, 2}};
  const struct {
    const char* what;
    std::vector<int> imagesP, imagesQ;
    float scoreP, scoreQ;
    bool keepP;
  } cases[] = {
      {"more images", {0, 1}, {2, 3, 4}, 0.9f, 0.5f, false},
      {"fewer images", {0, 1, 5}, {2, 3}, 0.5f, 0.9f, true},
      {"same images, higher score", {0, 1}, {2, 3}, 0.6f, 0.8f, false},
      {"a tie: the earlier cluster", {0, 1}, {2, 3}, 0.7f, 0.7f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cluster 0 has cameras 0 1 5 and cluster 1 has 2 3 4. With nothing shared, the rule about
    // listing a shared camera does not apply, and the 0.1 between p and q makes them duplicates.
    Scene scene("1 1 0 0 0 1\n0 0 1 1 1 0\n", {"", ""});
    scene.cloud(0, {p});
    scene.patches(0, {p}, {c.imagesP}, {c.scoreP});
    scene.cloud(1, {q});
    scene.patches(1, {q}, {c.imagesQ}, {c.scoreQ});
    const MergeReport report = scene.run(0.5);
    EXPECT_EQ(report.removed, (std::vector<std::uint64_t>{c.keepP ? 0u : 1u, c.keepP ? 1u : 0u}));
    expectPoints(scene.merged(), {c.keepP ? p : q});
  }
}

// Clouds older than the clustering, or stamped by another run, are refused by name.
TEST(Merge, CloudsOfAnotherRunAreRefusedUnlessAllowed) {
  const struct {
    const char* what;
    int older;           // the cluster whose cloud predates the cluster files; -1: none
    std::string stamp1;  // cluster 1's stamp file; none when empty
    std::string error;   // empty: the merge goes ahead
  } cases[] = {
      {"this run's", -1, "00000000000000aa\n", ""},
      {"no stamp file (pmvs2 run by hand)", -1, "", ""},
      {"another run's stamp", -1, "00000000000000bb\n",
       "1 cloud is not of this clustering (run stamp 00000000000000aa): option-cluster1.ply (run "
       "stamp '00000000000000bb')"},
      {"older than the clustering, no stamp file", 1, "",
       "1 cloud is not of this clustering (run stamp 00000000000000aa): option-cluster1.ply "
       "(older than clusters_matrix.txt)"},
      {"older, but stamped by this clustering (a rerun of it)", 0, "00000000000000aa\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene("1 1 1 0\n0 0 1 1\n", {"2\n", "0\n"});
    scene.dir.write("clusters_summary.txt",
                    "clusters         2\nrun stamp        00000000000000aa\n");
    scene.cloud(0, grid(0, 3, 0, 3, 1));
    scene.cloud(1, grid(5, 3, 0, 3, 1));
    // Cluster 0 always carries this clustering's stamp, so in the last case its cloud is accepted
    // in spite of its age: a matching stamp outweighs the file time.
    scene.dir.write("models/option-cluster0.stamp", "00000000000000aa\n");
    if (!c.stamp1.empty()) scene.dir.write("models/option-cluster1.stamp", c.stamp1);
    if (c.older >= 0) {
      const fs::path cloud =
          scene.dir.path / ("models/option-cluster" + std::to_string(c.older) + ".ply");
      // The time is set relative to the matrix file, not to the clock, and five seconds is a wide
      // enough step for file systems with coarse timestamps.
      fs::last_write_time(cloud, fs::last_write_time(scene.dir.path / "clusters_matrix.txt") -
                                     std::chrono::seconds(5));
    }
    if (c.error.empty()) {
      // Two grids of nine points, 3 apart at the nearest, so radius 0.5 removes nothing and all 18
      // are written.
      EXPECT_EQ(scene.run(0.5).written, 18u);
      continue;
    }
    try {
      scene.run(0.5);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                scene.dir.prefix() + "models/: " + c.error +
                    "; run pmvs2 on them again, or -allow-stale merges them");
    }
    EXPECT_FALSE(fs::exists(scene.dir.path / "models/merged.ply"));
    // The same workspace merges once stale clouds are allowed, so the refusal came from that check
    // alone.
    EXPECT_EQ(scene.run(0.5, 2, false, true).written, 18u);
  }
}

TEST(Merge, TheDefaultRadiusFollowsThePointSpacing) {
  Scene scene("1 1 1 0\n0 0 1 1\n", {"2\n", "0\n"});
  // The columns run from 0 to 19.5. A step of 0.5 is exact in binary, which lets the spacing and
  // radius be compared for equality below.
  scene.cloud(0, grid(0, 40, 0, 40, 0.5f));
  // Its first column lies 0.15 from cluster 0's last, its second 0.35: only the
  // first is within half the spacing.
  scene.cloud(1, grid(19.35f, 40, 0, 40, 0.5f));
  const MergeReport report = scene.run();
  EXPECT_EQ(report.spacing, 0.5);
  EXPECT_EQ(report.radius, 0.25);
  // One column of 40 points goes.
  EXPECT_EQ(report.removed[1], 40u);
  EXPECT_NE(reportText(report).find("radius           0.25 (0.5 x the median point spacing 0.5)\n"),
            std::string::npos);
}

TEST(Merge, EmptyCloudsMergeToAnEmptyCloud) {
  Scene scene("1 1 1 0\n0 0 1 1\n", {"2\n", "0\n"});
  scene.cloud(0, {});
  scene.cloud(1, {});
  scene.patches(1, {}, {});
  const MergeReport report = scene.run();
  EXPECT_EQ(report.written, 0u);
  // No cluster has two points to measure, so the spacing is 0 and the derived radius with it; the
  // run must still write a valid cloud with no vertices.
  EXPECT_EQ(report.radius, 0);
  EXPECT_TRUE(scene.merged().empty());
}

TEST(Merge, MissingCloudsAreNamedAndMergedOnlyWhenAllowed) {
  Scene scene("1 1 0 0\n0 1 1 0\n0 0 1 1\n", {"1\n", "0\n1\n", "0\n"});
  scene.cloud(1, grid(0, 2, 0, 2, 1));
  const std::string models = scene.dir.prefix() + "models/";
  try {
    scene.run();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.what(),
              models +
                  ": no cloud for clusters 0 and 2 (option-cluster0.ply, option-cluster2.ply; "
                  "pmvs2 failed or has not run; -allow-missing merges the others)");
  }
  EXPECT_FALSE(fs::exists(models + "merged.ply"));
  const MergeReport report = scene.run(0, 2, true);
  EXPECT_EQ(report.written, 4u);
  std::ifstream in(models + "merged.txt");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // Searching backwards from position 0 can match only at the start, so this checks a prefix. The
  // four points have spacing 1, which gives the radius of 0.5.
  EXPECT_EQ(text.rfind("clusters         3 (1 clouds, 0 with patches; missing: 0 and 2)\n"
                       "radius           0.5 (0.5 x the median point spacing 1)\n"
                       "cluster 0        missing\n",
                       0),
            0u)
      << text;
  // Allowing missing clouds still requires at least one to exist.
  fs::remove(models + "option-cluster1.ply");
  EXPECT_THROW(scene.run(0, 2, true), Error);  // nothing at all to merge
}

TEST(Merge, BadInputLeavesTheEarlierOutputAsItWas) {
  Scene scene("1 1 1 0\n0 0 1 1\n", {"2\n", "0\n"});
  scene.cloud(0, grid(0, 3, 0, 3, 1));
  std::string broken = pmvsPly(grid(0, 3, 0, 3, 1));
  broken.replace(broken.rfind("0.9"), 3, "0.9 1");
  scene.dir.write("models/option-cluster1.ply", broken);
  scene.dir.write("models/merged.ply", "earlier");
  const std::string models = scene.dir.prefix() + "models/";
  try {
    scene.run();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.what(),
              models + "option-cluster1.ply: line 23: vertex 8: expected 10 values, found 11");
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(models)) names.push_back(entry.path().filename());
  // Directory order is unspecified, so the names are sorted before comparing. The exact list also
  // proves that no temporary file and no merged.txt is left behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"merged.ply", "option-cluster0.ply", "option-cluster1.ply"}));
  std::ifstream in(models + "merged.ply");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier");
}

TEST(Merge, TheSameBytesForEveryThreadCount) {
  // Three overlapping random clouds on one plane, with patches on two of them.
  Scene scene("1 1 1 0 0\n0 0 1 1 1\n1 0 0 0 1\n", {"0\n2\n", "0\n2\n", "0\n1\n"});
  std::mt19937 random(5);
  std::uniform_real_distribution<float> coordinate(0, 30), tilt(-0.5f, 0.5f);
  std::vector<std::vector<CloudPoint>> clouds(3);
  for (int c = 0; c < 3; ++c) {
    // The clouds span x 0 to 30, 10 to 40 and 20 to 50, so every pair overlaps. The tilted normals
    // stay well within 90 degrees of each other and never rule out a pair.
    for (int i = 0; i < 6000; ++i)
      clouds[c].push_back({{coordinate(random) + 10 * c, coordinate(random), 0},
                           {tilt(random), tilt(random), 1},
                           {std::uint8_t(c), std::uint8_t(i), 0}});
    scene.cloud(c, clouds[c]);
  }
  std::vector<std::vector<int>> images;
  // Clusters 0 and 2 share camera 0. Two thirds of the patches list it and every third does not,
  // so the shared-camera test both passes and fails. Equal scores leave many ties, which must fall
  // back to cluster and point order whatever the threads do.
  for (int i = 0; i < 6000; ++i)
    images.push_back(i % 3 ? std::vector<int>{0, 2} : std::vector<int>{1});
  scene.patches(0, clouds[0], images);
  scene.patches(2, clouds[2], images);
  std::string first;
  for (int threads : {1, 2, 7}) {
    const MergeReport report = scene.run(0, threads);
    // Guards the comparison below: identical bytes would prove little if hardly any point were
    // removed.
    EXPECT_GT(report.removed[1] + report.removed[2], 1000u);
    std::ifstream in(scene.dir.prefix() + "models/merged.ply", std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    // The single-threaded run comes first and sets the bytes that the runs with 2 and 7 threads
    // must reproduce.
    if (first.empty()) first = bytes;
    EXPECT_EQ(bytes, first) << threads << " threads";
  }
}

}  // namespace
}  // namespace korvane::merge
