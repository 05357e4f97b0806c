/*
 * Checks the files written for each cluster of cameras: the bundle, the image list, the overlap
 * positions and the option file. Small hand-made scenes are compared with literal text, while
 * large random ones are written several ways and compared as folder snapshots, or parsed back and
 * checked against the source scene. The same writer is also run over ranges of points, and must
 * give the bytes it gives from the whole scene. The last tests make a pass, a signal, a write or a
 * missing folder interrupt the work and look at what is left on disk. The write-failure test swaps
 * a process-wide write function and has to put it back.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "clustering/clusters_test_support.h"
#include "pmvs/cluster_writers.h"
#include "scene/bundle_reader.h"
#include "scene/scene_test_support.h"
#include "util/error.h"
#include "util/output_file.h"
#include "util/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Builds a scene in memory whose values follow from camera indices and view keys, so that expected
// text can be worked out by hand.
struct SceneBuilder {
  Scene scene;

  // Camera q gets focal 500 + q, an identity rotation and T = (q, 0.5, -2). Camera 5 therefore
  // prints as "505 0 0", three identity rows and "5 0.5 -2".
  explicit SceneBuilder(int nCameras) {
    scene.cameras.resize(nCameras);
    for (int q = 0; q < nCameras; ++q) {
      Camera& c = scene.cameras[q];
      c.id = q;
      c.name = "img" + std::to_string(q) + ".jpg";
      c.focal = 500.0f + static_cast<float>(q);
      c.R = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      c.T = {static_cast<float>(q), 0.5f, -2.0f};
      cameraSetCfromT(c);
    }
  }

  // Adds a point with views (camera, key), keeping the cameras' lists consistent.
  void addPoint(float x, float y, float z, const std::vector<std::pair<int, int>>& views) {
    Point3D p;
    p.x = x, p.y = y, p.z = z;
    p.r = 255, p.g = 128, p.b = 0;
    std::vector<TestView> list;
    for (const auto& [camera, key] : views) {
      // The place is derived from the key, x = key / 4 and y = -key: key 10 is written as "10 2.5
      // -10". Key 0 gives y = -0, whose sign has to survive the round trip too.
      list.push_back({camera, key, static_cast<float>(key) * 0.25f, -static_cast<float>(key)});
    }
    // The qualification is needed: inside this member function a plain addPoint would find the
    // member and hide the namespace's function.
    korvane::addPoint(scene, std::move(p), list);
  }
};

// Ten cameras; the clusters exercise the point selection, view renumbering and
// overlap lists.
SceneBuilder smallScene() {
  SceneBuilder b(10);
  Camera& c2 = b.scene.cameras[2];
  // Needs more than six significant digits, so the bundle shows it rounded, as 1234.57. The 1e-5
  // below and the 1e6 of point 1 bring out the exponent form, 1e-05 and 1e+06.
  c2.focal = 1234.5678f;
  c2.k1 = -0.25f;
  c2.k2 = 0.0625f;
  c2.R = {1, 0, 0, 0, 0.6f, -0.8f, 0, 0.8f, 0.6f};
  c2.T = {0.5f, -1.5f, 1e-5f};
  // A camera without a name must still take up a line in its cluster's list, or the names after it
  // would shift against the cameras.
  b.scene.cameras[4].name.clear();
  b.addPoint(1, 2, 3, {{5, 10}, {5, 11}});                  // 0: listed twice by member 5
  b.addPoint(-0.5f, 4, 1e6f, {{2, 20}, {9, 21}, {5, 22}});  // 1: members 2, 5 and camera 9
  b.addPoint(7, 8, 9, {{2, 30}, {9, 31}});                  // 2: one member only
  b.addPoint(0, 0, 0, {{9, 40}, {7, 41}});                  // 3: no member of cluster 0
  return b;
}

// Covers a cluster without members, single-camera clusters and cameras shared between clusters: 5
// is in clusters 0 and 3, 0 in 2 and 9, 1 in 2 and 10. The tests refer to clusters by their
// position here, so inserting one in the middle changes the expected file names.
const std::vector<std::vector<int>> kSmallClusters = {{2, 5}, {},  {0, 1}, {5, 7}, {3}, {4},
                                                      {6},    {8}, {9},    {0},    {1}};

TEST(ClusteredBundlerOut, WritesEveryClusterFile) {
  TempDir dir;
  const SceneBuilder b = smallScene();
  writeClusterBundles(makeClusters(10, kSmallClusters), b.scene, dir.prefix(), 1);

  // Members 2 and 5 become cameras 0 and 1. Point 0 is kept because camera 5 lists it twice, point
  // 1 because 2 and 5 both see it, with camera 9's view dropped. Point 2 has a single view by a
  // member and point 3 has none, hence the "2 2" header.
  EXPECT_EQ(readText(dir.path / "bundler_cluster0.rd.out"),
            "# Bundle file v0.3\n"
            "2 2\n"
            "1234.57 -0.25 0.0625\n"
            "1 0 0 \n"
            "0 0.6 -0.8 \n"
            "0 0.8 0.6 \n"
            "0.5 -1.5 1e-05\n"
            "505 0 0\n"
            "1 0 0 \n"
            "0 1 0 \n"
            "0 0 1 \n"
            "5 0.5 -2\n"
            "1 2 3 255 128 0 2 1 10 2.5 -10 1 11 2.75 -11 \n"
            "-0.5 4 1e+06 255 128 0 2 0 20 5 -20 1 22 5.5 -22 \n");
  EXPECT_EQ(readText(dir.path / "list_cluster0.txt"), "img2.jpg\nimg5.jpg\n");

  // A cluster without members still gets its three files: a bundle with just the header, and two
  // empty texts.
  EXPECT_EQ(readText(dir.path / "bundler_cluster1.rd.out"), "# Bundle file v0.3\n0 0\n");
  EXPECT_EQ(readText(dir.path / "list_cluster1.txt"), "");
  EXPECT_EQ(readText(dir.path / "overlaps_indices_cluster1.txt"), "");

  // Camera 5 is in clusters 0 and 3, cameras 0 and 1 in clusters 2, 9 and 10.
  const std::pair<int, std::string> overlapCases[] = {{0, "1\n"}, {2, "0\n1\n"}, {3, "0\n"},
                                                      {4, ""},    {9, "0\n"},    {10, "0\n"}};
  for (const auto& [i, expected] : overlapCases)
    EXPECT_EQ(readText(dir.path / ("overlaps_indices_cluster" + std::to_string(i) + ".txt")),
              expected)
        << i;

  // Camera 9 alone sees points 1, 2 and 3 once each; cluster 3 = {5, 7} selects
  // point 0 (twice by 5) and point 3 is seen by 7 only once there.
  EXPECT_EQ(lines(readText(dir.path / "bundler_cluster8.rd.out"))[1], "1 0");
  // Two cameras and one point: point 1 is seen here by camera 5 alone, once, and so falls short of
  // two views.
  EXPECT_EQ(lines(readText(dir.path / "bundler_cluster3.rd.out"))[1], "2 1");
  // Cluster 5 holds just the nameless camera 4, so its list is a single empty line, unlike the
  // empty file of cluster 1.
  EXPECT_EQ(readText(dir.path / "list_cluster5.txt"), "\n");
  EXPECT_EQ(readText(dir.path / "list_cluster10.txt"), "img1.jpg\n");
  EXPECT_TRUE(fs::exists(dir.path / "bundler_cluster10.rd.out"));
  // Eleven clusters with three files each make 33, so a leftover temporary or a stray file would
  // fail here.
  EXPECT_EQ(snapshot(dir.path).size(), 3 * kSmallClusters.size());
}

TEST(ClusteredBundlerOut, NoClustersWriteNothing) {
  TempDir dir;
  const SceneBuilder b = smallScene();
  writeClusterBundles(makeClusters(10, {}), b.scene, dir.prefix(), 4);
  EXPECT_TRUE(snapshot(dir.path).empty());
}

// The clusters are declared over 11 cameras but the scene has 10, so index 10 has no camera behind
// it. The writer must refuse rather than read past the end.
TEST(ClusteredBundlerOut, RefusesMoreColumnsThanCameras) {
  TempDir dir;
  const SceneBuilder b = smallScene();
  EXPECT_THROW(writeClusterBundles(makeClusters(11, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}), b.scene,
                                   dir.prefix(), 1),
               InternalError);
}

// Cameras along a line, each point seen by nearby cameras, clusters of consecutive
// cameras with a shared border: every cluster selects many points.
Scene syntheticScene(int nCameras, int nPoints, int viewsPerPoint, std::uint32_t seed) {
  SceneBuilder b(nCameras);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> coordinate(-100.0f, 100.0f);
  for (int p = 0; p < nPoints; ++p) {
    const int centre = static_cast<int>(rng() % nCameras);
    std::vector<std::pair<int, int>> views;
    for (int v = 0; v < viewsPerPoint; ++v) {
      // The draw moves the camera by -20 to 20 from the centre, then clamps it: centre 5 with an
      // offset of -20 gives camera 0. A point can therefore list one camera several times, which
      // matters because views are counted, not distinct cameras.
      const int q = std::clamp(centre + static_cast<int>(rng() % 41) - 20, 0, nCameras - 1);
      views.push_back({q, static_cast<int>(rng() % 5000)});
    }
    b.addPoint(coordinate(rng), coordinate(rng), coordinate(rng) * 1e-3f, views);
  }
  // Replaces the builder's round numbers with random ones, so that the cameras' text depends on
  // rounding to six digits as well.
  for (Camera& c : b.scene.cameras) {
    c.focal = 1000.0f + coordinate(rng);
    c.k1 = coordinate(rng) * 1e-4f;
    c.T = {coordinate(rng), coordinate(rng), coordinate(rng)};
  }
  // The move is spelled out because a member of a local object is not moved implicitly on return;
  // without it the whole scene would be copied.
  return std::move(b.scene);
}

Clusters bandClusters(int nCameras, int size, int overlap) {
  std::vector<std::vector<int>> members;
  // Bands reach back over the end of the previous one: with size 20 and overlap 2, cluster 0 is
  // cameras 0 to 19 and cluster 1 is 18 to 39, sharing 18 and 19. The last band stops at the
  // camera count.
  for (int start = 0; start < nCameras; start += size) {
    members.emplace_back();
    for (int q = std::max(0, start - overlap); q < std::min(nCameras, start + size); ++q)
      members.back().push_back(q);
  }
  return makeClusters(nCameras, members);
}

TEST(ClusteredBundlerOut, ThreadCountDoesNotChangeTheBytes) {
  const Scene scene = syntheticScene(600, 30000, 8, 11);
  const Clusters clusters = bandClusters(600, 20, 2);
  // Each run has a folder of its own, so the second cannot overwrite the first and both can be
  // compared in full.
  TempDir one, four;
  writeClusterBundles(clusters, scene, one.prefix(), 1);
  writeClusterBundles(clusters, scene, four.prefix(), 4);
  const auto a = snapshot(one.path), b = snapshot(four.path);
  // Checked apart from the comparison below, which two equally incomplete folders would also pass.
  EXPECT_EQ(a.size(), 3 * clusters.members.size());
  EXPECT_TRUE(a == b);
}

// The scene's places handed to the writer a range of points at a time, as the
// reading back from a bundle file hands them.
PlacePasses passesOver(const Scene& scene, const std::vector<int>& bounds) {
  PlacePasses passes;
  passes.bounds = bounds;
  // The bounds are copied into the function but the scene is held by reference, so the scene must
  // outlive the returned passes.
  passes.read = [&scene, bounds](std::size_t k, PlaceRange& range) {
    range.first = bounds[k];
    range.end = bounds[k + 1];
    // The range may come back from an earlier pass, so its old places are dropped before the new
    // ones are added.
    range.places.clear();
    // `start` has one entry more than the range has points: the places of point p run from start[p
    // - first] to start[p - first + 1]. The leading 0 is the start of the first point.
    range.start.assign(1, 0);
    for (int p = range.first; p < range.end; ++p) {
      const ViewPlace* at = placesOf(scene, static_cast<std::size_t>(p));
      range.places.insert(range.places.end(), at,
                          at + viewsOf(scene, static_cast<std::size_t>(p)).size());
      range.start.push_back(range.places.size());
    }
  };
  return passes;
}

std::vector<int> everyPoint(int npoints, int step) {
  std::vector<int> bounds;
  // Stops before the point count, which is then added once as the closing bound. everyPoint(4, 1)
  // gives 0, 1, 2, 3, 4, four passes; everyPoint(30000, 97) gives 310 passes, the last with 27
  // points.
  for (int p = 0; p < npoints; p += step) bounds.push_back(p);
  bounds.push_back(npoints);
  return bounds;
}

TEST(ClusteredBundlerOut, PassesOverPointRangesWriteTheSameBytes) {
  const SceneBuilder small = smallScene();
  const Scene large = syntheticScene(600, 30000, 8, 11);
  // The scene is a reference to avoid copying the large one for each case, so both scenes are
  // declared before the table.
  struct Case {
    const Scene& scene;
    Clusters clusters;
    std::vector<int> bounds;
  };
  // The bounds include a single pass over everything, very uneven ranges of 1, 29998 and 1 points,
  // and many short passes in which a bundle is picked up again and again.
  const Case cases[] = {
      // A point per pass, one listed twice by a member, clusters of no points.
      {small.scene, makeClusters(10, kSmallClusters), everyPoint(4, 1)},
      {large, bandClusters(600, 20, 2), {0, 30000}},
      {large, bandClusters(600, 20, 2), {0, 1, 29999, 30000}},
      {large, bandClusters(600, 20, 2), everyPoint(30000, 3750)},
      {large, bandClusters(600, 20, 2), everyPoint(30000, 97)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bounds.size() - 1) + " passes");
    TempDir whole;
    writeClusterBundles(c.clusters, c.scene, whole.prefix(), 1);
    // The reference comes from one thread and no passes, so a difference below is due to the
    // passes or to the threads used with them.
    const auto expected = snapshot(whole.path);
    const PlacePasses passes = passesOver(c.scene, c.bounds);
    for (int threads : {1, 4}) {
      TempDir dir;
      StageCounter counter;
      writeClusterBundles(c.clusters, c.scene, dir.prefix(), threads, &counter, &passes);
      EXPECT_TRUE(snapshot(dir.path) == expected) << threads << " threads";
      // The progress must end complete: a cluster's bundle is spread over many passes but must not
      // be counted once per pass.
      EXPECT_EQ(counter.done.load(), counter.total.load());
    }
  }
}

// 5000 points in steps of 1000 make five passes, and the fourth fails, when the bundles already
// hold text from three passes.
TEST(ClusterWriters, FailedPassLeavesNoBundleAndNoTemporary) {
  const Scene scene = syntheticScene(200, 5000, 6, 3);
  const Clusters clusters = bandClusters(200, 20, 2);
  PlacePasses passes = passesOver(scene, everyPoint(5000, 1000));
  // The original function is copied first because the wrapper replaces it in `passes`; calling
  // passes.read from inside the wrapper would recurse without end.
  const auto read = passes.read;
  passes.read = [&read](std::size_t k, PlaceRange& range) {
    if (k == 3) throw Error("b.out: the file changed during the run (its size changed)");
    read(k, range);
  };
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "committed as written");
    TempDir dir;
    {
      // Optional so that one body serves both modes. The enclosing block destroys it before the
      // folder is examined, so the snapshot shows what remains once the hold has ended.
      std::optional<HeldOutputs> outputs;
      if (held) outputs.emplace(dir.prefix());
      EXPECT_THROW(writeClusterBundles(clusters, scene, dir.prefix(), 3, nullptr, &passes), Error);
    }
    // Only the lists and overlap files, committed in the first pass, when not held.
    for (const auto& [name, text] : snapshot(dir.path)) {
      // While outputs were held nothing may have reached its final name, so one file of whatever
      // kind is a failure.
      EXPECT_FALSE(held) << name;
      EXPECT_TRUE(name.starts_with("list_cluster") || name.starts_with("overlaps_indices_cluster"))
          << name;
    }
  }
}

// In a child, a signal between two passes: the bundles set aside go with it, held or not.
TEST(ClusterWriters, SignalBetweenPassesRemovesTheBundlesSetAside) {
  const Scene scene = syntheticScene(200, 5000, 6, 3);
  const Clusters clusters = bandClusters(200, 20, 2);
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "committed as written");
    TempDir dir;
    // The folder is created before the fork so that both processes use the same path. The child
    // ends by the signal or by _exit, neither of which runs its destructors, so the folder is
    // still there for the parent to inspect.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Installed in the child alone, which leaves the signal handling of the test process as it
      // was.
      removeTemporariesOnSignal();
      std::optional<HeldOutputs> outputs;
      if (held) outputs.emplace(dir.prefix());
      PlacePasses passes = passesOver(scene, everyPoint(5000, 1000));
      const auto read = passes.read;
      passes.read = [&read](std::size_t k, PlaceRange& range) {
        // Raised on entry to the third pass, when two ranges have been written and the bundles are
        // set aside.
        if (k == 2) ::raise(SIGTERM);
        read(k, range);
      };
      writeClusterBundles(clusters, scene, dir.prefix(), 2, nullptr, &passes);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child must die of SIGTERM itself, not exit normally after cleaning up. Exit code 3 means
    // the writer ran to its end and the signal did not stop it.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    std::size_t files = 0;
    for (const auto& [name, text] : snapshot(dir.path)) {
      EXPECT_FALSE(held) << name;
      EXPECT_TRUE(name.starts_with("list_cluster") || name.starts_with("overlaps_indices_cluster"))
          << name;
      ++files;
    }
    // 200 cameras in bands of 20 make 10 clusters, so 20 files are expected when not held: a list
    // and an overlap file for each. The count also catches files missing from the first pass,
    // which the name check alone would not.
    EXPECT_EQ(files, held ? 0 : 2 * clusters.members.size());
  }
}

// A float as it reads back after being written with six significant digits.
float sixDigits(float v) {
  char buf[32];
  // For example 1234.5678 becomes "1234.57" and then the float nearest to that. Comparing with
  // this value allows for the rounding of the text and for nothing else.
  std::snprintf(buf, sizeof buf, "%.6g", static_cast<double>(v));
  return std::strtof(buf, nullptr);
}

void expectSameBits(float actual, float expected, const std::string& what) {
  // Compares the bit patterns because == would take 0 and -0 as equal, and would reject a NaN that
  // came back unchanged.
  std::uint32_t a, e;
  std::memcpy(&a, &actual, 4);
  std::memcpy(&e, &expected, 4);
  EXPECT_EQ(a, e) << what << ": " << actual << " vs " << expected;
}

// Every cluster bundle reads back into the member cameras and the points seen
// at least twice by members, with exactly their views by members; every option
// file names the members by their input index.
void expectClusterFilesReadBack(const Scene& scene, const Clusters& clusters, const TempDir& dir) {
  for (std::size_t i = 0; i < clusters.members.size(); ++i) {
    const std::string id = std::to_string(i);
    const std::vector<int>& members = clusters.members[i];
    std::map<int, int> local;
    // Relies on the right side of an assignment being evaluated first, as C++17 guarantees: the
    // size is taken before local[q] inserts its entry. Members 22, 23, 24 get 0, 1, 2.
    for (int q : members) local[q] = static_cast<int>(local.size());
    std::vector<int> expectedPoints;
    for (std::size_t p = 0; p < scene.points.size(); ++p) {
      int seen = 0;
      // Adds 1 for a view by a member and 0 otherwise, so a member listing the point twice counts
      // twice, which is the selection rule of the writer.
      for (const View& v : viewsOf(scene, p)) seen += local.count(v.camera);
      if (seen >= 2) expectedPoints.push_back(static_cast<int>(p));
    }

    const std::string name = dir.prefix() + "bundler_cluster" + id + ".rd.out";
    Scene back;
    ASSERT_NO_THROW(parseBundle(readText(name), name, back));
    // The sizes are asserted, not merely expected, because the loops below index `back` by the
    // expected counts and would run past its end.
    ASSERT_EQ(back.cameras.size(), members.size()) << name;
    ASSERT_EQ(back.points.size(), expectedPoints.size()) << name;
    for (std::size_t j = 0; j < members.size(); ++j) {
      const Camera& in = scene.cameras[members[j]];
      const Camera& out = back.cameras[j];
      const std::string what = name + " camera " + std::to_string(j);
      expectSameBits(out.focal, sixDigits(in.focal), what);
      expectSameBits(out.k1, sixDigits(in.k1), what);
      expectSameBits(out.k2, sixDigits(in.k2), what);
      for (int e = 0; e < 9; ++e) expectSameBits(out.R[e], sixDigits(in.R[e]), what);
      for (int e = 0; e < 3; ++e) expectSameBits(out.T[e], sixDigits(in.T[e]), what);
    }
    for (std::size_t k = 0; k < expectedPoints.size(); ++k) {
      const Point3D& in = scene.points[expectedPoints[k]];
      const Point3D& out = back.points[k];
      const std::string what = name + " point " + std::to_string(k);
      expectSameBits(out.x, sixDigits(in.x), what);
      expectSameBits(out.y, sixDigits(in.y), what);
      expectSameBits(out.z, sixDigits(in.z), what);
      EXPECT_EQ(std::tie(out.r, out.g, out.b), std::tie(in.r, in.g, in.b)) << what;
      std::vector<TestView> views;
      // Views and places are parallel arrays: entry v of each describes the same observation, so
      // both are read with one index.
      const ViewPlace* inPlaces = placesOf(scene, expectedPoints[k]);
      const std::span<const View> inViews = viewsOf(scene, expectedPoints[k]);
      for (std::size_t v = 0; v < inViews.size(); ++v) {
        // Keeps the order of the source views and replaces the camera by its position in the
        // cluster. The count check comes first because local[c] would insert an entry for a camera
        // outside the cluster and make it look like a member.
        const int c = inViews[v].camera;
        if (local.count(c))
          views.push_back({local[c], inPlaces[v].key, inPlaces[v].x, inPlaces[v].y});
      }
      ASSERT_EQ(viewsOf(back, k).size(), views.size()) << what;
      const ViewPlace* outPlaces = placesOf(back, k);
      for (std::size_t v = 0; v < views.size(); ++v) {
        EXPECT_EQ(viewsOf(back, k)[v].camera, views[v].camera) << what;
        EXPECT_EQ(outPlaces[v].key, views[v].key) << what;
        expectSameBits(outPlaces[v].x, sixDigits(views[v].x), what);
        expectSameBits(outPlaces[v].y, sixDigits(views[v].y), what);
      }
    }

    std::string names;
    for (int q : members) names += scene.cameras[q].name + "\n";
    EXPECT_EQ(readText(dir.path / ("list_cluster" + id + ".txt")), names);

    std::string timages = "timages " + std::to_string(members.size());
    for (int q : members) timages += " " + std::to_string(q);
    // Index 13 is the fourteenth line, after the comment and the twelve fixed settings; a setting
    // added before it moves this index. Unlike the bundle it holds scene-wide camera indices: in
    // bands of 25 with overlap 3, cluster 1 starts "timages 28 22 23".
    EXPECT_EQ(lines(readText(dir.path / ("option-cluster" + id)))[13], timages);
  }
}

TEST(ClusteredBundlerOut, RoundTripThroughTheReader) {
  Scene scene = syntheticScene(300, 12000, 6, 5);
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> any(-3.0f, 3.0f);
  // The builder's rotations are identities, which any formatting would preserve; random entries
  // put the rounding and the order of the nine values to the test.
  for (Camera& c : scene.cameras)
    for (float& r : c.R) r = any(rng);
  const Clusters clusters = bandClusters(300, 25, 3);
  TempDir dir;
  writeClusterBundles(clusters, scene, dir.prefix(), 4);
  // Needed before the check below, which also reads an option file for each cluster.
  writePmvsOptionFiles(clusters, dir.prefix());
  expectClusterFilesReadBack(scene, clusters, dir);
}

TEST(ClusteredBundlerOut, RoundTripOfARealReconstruction) {
  const std::string input = KORVANE_SOURCE_DIR "/../shared/data/real-dronarch/";
  // The data set is optional: without it the test is reported as skipped, not failed.
  if (!fs::exists(input + "bundle.rd.out")) GTEST_SKIP() << "no " << input;
  Scene scene;
  loadBundlerOut(input + "bundle.rd.out", input + "list.txt", scene);
  const int n = static_cast<int>(scene.cameras.size());
  const Clusters clusters = bandClusters(n, 30, 4);
  TempDir dir;
  writeClusterBundles(clusters, scene, dir.prefix(), 4);
  writePmvsOptionFiles(clusters, dir.prefix());
  expectClusterFilesReadBack(scene, clusters, dir);
}

// Fault injection: the first write stores half its data, every later one fails.
std::atomic<int> writeCalls{0};
ssize_t halfThenFail(int fd, const void* data, std::size_t size) {
  // Returns a short count, as a real write may, so the caller has to come back for the rest and
  // then meets the error. The minimum of 1 keeps a one-byte write from reporting no progress.
  if (writeCalls++ == 0) return ::write(fd, data, std::max<std::size_t>(1, size / 2));
  errno = EIO;
  return -1;
}

// Each case starts with a file of an earlier run under the final name. A failure halfway must
// leave that text untouched, which rules out writing straight into the target.
TEST(ClusterWriters, FailedWriteKeepsEarlierFileAndLeavesNoTemporary) {
  const SceneBuilder b = smallScene();
  const Clusters clusters = makeClusters(10, kSmallClusters);
  struct Case {
    std::string file;
    std::function<void(const std::string&)> write;
  };
  const Case cases[] = {
      {"clusters_matrix.txt", [&](const std::string& p) { writeClustersMatrix(clusters, p); }},
      {"bundler_cluster0.rd.out",
       [&](const std::string& p) { writeClusterBundles(clusters, b.scene, p, 1); }},
      {"option-cluster0", [&](const std::string& p) { writePmvsOptionFiles(clusters, p); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    { std::ofstream(dir.path / c.file) << "earlier run\n"; }
    // Reset for each case; otherwise the later cases would fail on their first write and never
    // leave a partly written file behind.
    writeCalls = 0;
    setOutputWriteFunctionForTesting(halfThenFail);
    try {
      c.write(dir.prefix());
      // Reached when the writer returned without throwing, in which case the error was swallowed.
      ADD_FAILURE() << c.file << ": no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(dir.prefix() + c.file), std::string::npos) << e.what();
    }
    // The replacement applies to the whole process, so the normal function has to be back before
    // other tests write.
    setOutputWriteFunctionForTesting(nullptr);
    // Compares the whole folder, so both a changed earlier file and a temporary left beside it
    // fail.
    EXPECT_EQ(snapshot(dir.path), (std::map<std::string, std::string>{{c.file, "earlier run\n"}}))
        << c.file;
  }
}

TEST(ClusterWriters, MissingFolderIsAnErrorNamingTheFile) {
  TempDir dir;
  const SceneBuilder b = smallScene();
  const Clusters clusters = makeClusters(10, {{1, 2}});
  // This folder is never created, so the failure comes from opening the file, before there is text
  // to write.
  const std::string prefix = dir.prefix() + "missing/";
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"clusters_matrix.txt", [&] { writeClustersMatrix(clusters, prefix); }},
      {"bundler_cluster0.rd.out", [&] { writeClusterBundles(clusters, b.scene, prefix, 2); }},
      {"option-cluster0", [&] { writePmvsOptionFiles(clusters, prefix); }},
  };
  for (const auto& [file, write] : cases) {
    try {
      write();
      ADD_FAILURE() << file << ": no error";
    } catch (const Error& e) {
      // The message must hold the full path, prefix included, so that the user can see which
      // folder is missing.
      EXPECT_NE(std::string(e.what()).find(prefix + file), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace korvane
