// korvane on a bundle file and image list that COLMAP wrote (tests/data/colmap).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "e2e_support.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

struct ColmapScene {
  TempDir dir;
  fs::path bundle, list;
  ColmapScene() {
    const fs::path data = fs::path(KORVANE_SOURCE_DIR) / "tests" / "data" / "colmap";
    bundle = dir.path / "scene.bundle.out";
    list = dir.path / "scene.list.txt";
    fs::copy_file(data / "scene.bundle.out", bundle);
    fs::copy_file(data / "scene.list.txt", list);
  }
};

TEST(Colmap, RunsOnCOLMAPsBundlerExport) {
  ColmapScene scene;
  // With the default size all ten cameras would make one cluster.
  const RunResult r =
      runBinary({"-i", scene.bundle.string(), "-l", scene.list.string(), "-maxsize", "6"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> out = lines(r.out);
  ASSERT_GE(out.size(), 6u) << r.out;
  EXPECT_EQ(out[0], "Loading Bundler Output File...");
  EXPECT_EQ(out[1], "Using image list: " + scene.list.string());
  EXPECT_EQ(out[2], "10 cameras; 93 3D points;");
  EXPECT_EQ(out[3], "Building similarity matrix...");
  EXPECT_NE(std::find(out.begin(), out.end(), "Clustering with dominant sets..."), out.end());

  // Each camera in one cluster, or in two for the two overlap cameras of each cluster.
  const fs::path& d = scene.dir.path;
  const std::vector<std::string> rows = lines(readText(d / "clusters_matrix.txt"));
  const std::size_t k = rows.size();
  ASSERT_GE(k, 2u);
  EXPECT_NE(std::find(out.begin(), out.end(), std::to_string(k) + " clusters found"), out.end());
  std::vector<int> columnSums(10, 0);
  for (const std::string& row : rows) {
    std::istringstream in(row);
    for (int& sum : columnSums) {
      int entry = -1;
      in >> entry;
      EXPECT_TRUE(entry == 0 || entry == 1) << row;
      sum += entry;
    }
  }
  EXPECT_EQ(std::count(columnSums.begin(), columnSums.end(), 2), static_cast<long>(2 * k));
  EXPECT_EQ(std::count(columnSums.begin(), columnSums.end(), 1), static_cast<long>(10 - 2 * k));

  const std::vector<std::string> names = lines(readText(scene.list));
  ASSERT_EQ(names.size(), 10u);
  for (std::size_t i = 0; i < k; ++i) {
    const std::string n = std::to_string(i);
    for (const std::string& file :
         {"bundler_cluster" + n + ".rd.out", "list_cluster" + n + ".txt",
          "overlaps_indices_cluster" + n + ".txt", "option-cluster" + n}) {
      EXPECT_TRUE(fs::is_regular_file(d / file)) << file;
    }
    const std::vector<std::string> listed = lines(readText(d / ("list_cluster" + n + ".txt")));
    EXPECT_EQ(static_cast<long>(listed.size()), std::count(rows[i].begin(), rows[i].end(), '1'));
    for (const std::string& name : listed) {
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
  }
  EXPECT_EQ(lines(readText(d / "pmvs-clusters.sh")).size(), k);
  for (const char* file : {"camerasimilaritymatrix.txt", "points.txt", "cameras.txt",
                           "clusters.svg", "cluster_cameras.ply"}) {
    EXPECT_TRUE(fs::is_regular_file(d / file)) << file;
  }
  EXPECT_NE(r.err.find("is not a pmvs2 workspace: missing txt/"), std::string::npos) << r.err;
}

TEST(Colmap, NoWorkspaceWarningInAPMVSWorkspace) {
  ColmapScene scene;
  for (const char* sub : {"txt", "visualize", "models"}) fs::create_directory(scene.dir.path / sub);
  const RunResult r = runBinary({"-i", scene.bundle.string(), "-l", scene.list.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace korvane::e2e
