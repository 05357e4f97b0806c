/*
 * Loads small workspaces written to a temporary folder and checks the clusters, overlaps, cloud
 * flags and error messages that come back. The Files fixture lays down a bundle, a matrix and two
 * overlap files; a test then adds, replaces or removes files before calling loadWorkspace, which
 * reads them from disk at each call. The tables of bad input compare whole messages, path
 * included, so a change to wording or line counting in the readers shows up here.
 */
#include "merge/workspace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "util/error.h"
#include "util/test_support.h"

namespace korvane::merge {
namespace {

struct Files {
  TempDir dir;
  std::string bundle;
  Files(const std::string& matrix, const std::string& overlaps0, const std::string& overlaps1) {
    bundle = dir.write("bundle.rd.out", "# Bundle file v0.3\n");
    dir.write("clusters_matrix.txt", matrix);
    dir.write("overlaps_indices_cluster0.txt", overlaps0);
    dir.write("overlaps_indices_cluster1.txt", overlaps1);
    std::filesystem::create_directory(dir.path / "models");
  }
};

TEST(Workspace, FindsTheClustersTheirOverlapsAndTheirClouds) {
  // Both overlap files mean camera 2: it is at position 2 in {0, 1, 2} and at position 0 in {2, 3,
  // 4}.
  Files files("1 1 1 0 0\n0 0 1 1 1\n", "2\n", "0\n");
  files.dir.write("models/option-cluster0.ply", "");
  files.dir.write("models/option-cluster0.patch", "");
  files.dir.write("models/option-cluster1.patch", "");
  const Workspace ws = loadWorkspace(files.bundle);
  EXPECT_EQ(ws.dir, files.dir.prefix());
  EXPECT_EQ(ws.cameraCount, 5);
  ASSERT_EQ(ws.clusters.size(), 2u);
  EXPECT_EQ(ws.clusters[0].cameras, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ws.clusters[1].cameras, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(ws.clusters[0].overlapCameras, std::vector<int>{2});
  EXPECT_EQ(ws.clusters[1].overlapCameras, std::vector<int>{2});
  EXPECT_TRUE(ws.clusters[0].hasCloud && ws.clusters[0].hasPatches);
  EXPECT_FALSE(ws.clusters[1].hasCloud ||
               ws.clusters[1].hasPatches);  // a patch file alone is no cloud
  EXPECT_EQ(ws.clusters[1].plyPath, files.dir.prefix() + "models/option-cluster1.ply");
}

// The lists that take the matrix's place for large runs give the same workspace.
TEST(Workspace, ReadsMemberListsInPlaceOfTheMatrix) {
  Files files("", "2\n", "0\n");
  // The matrix has to go, since an existing one, even empty, is read in preference to the lists.
  std::filesystem::remove(files.dir.path / "clusters_matrix.txt");
  files.dir.write("clusters_members.txt", "0 1 2\n2 3 4\n");
  const Workspace ws = loadWorkspace(files.bundle);
  EXPECT_EQ(ws.cameraCount, 5);
  ASSERT_EQ(ws.clusters.size(), 2u);
  EXPECT_EQ(ws.clusters[1].cameras, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(ws.clusters[1].overlapCameras, std::vector<int>{2});

  const struct {
    std::string lists, message;
  } cases[] = {
      {"0 1\n1 x\n", "line 2: expected a camera number, found 'x'"},
      {"0 -1\n", "line 1: expected a camera number, found '-1'"},
      {"0 3 2\n", "line 1: camera 2 after camera 3 (the numbers must ascend)"},
  };
  for (const auto& c : cases) {
    // Replaces the lists of the previous case. Each of these fails while the lists are parsed,
    // before the overlap files are opened.
    files.dir.write("clusters_members.txt", c.lists);
    try {
      loadWorkspace(files.bundle);
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), files.dir.prefix() + "clusters_members.txt: " + c.message);
    }
  }
}

TEST(Workspace, ReadsKorvanesEmptyMatrix) {
  // With no clusters, the loop that opens overlap files never runs, so their content plays no
  // part.
  Files files("[matrix size: 0x4]\n", "", "");
  EXPECT_TRUE(loadWorkspace(files.bundle).clusters.empty());
  EXPECT_EQ(folderOf("bundle.rd.out"), "");
  EXPECT_EQ(folderOf("a/b/bundle.rd.out"), "a/b/");
}

TEST(Workspace, RefusesMalformedClusterFiles) {
  const struct {
    std::string matrix, overlaps0, file, message;
  } cases[] = {
      {"1 1 0\n0 1\n", "", "clusters_matrix.txt", "line 2: 2 columns, the lines before have 3"},
      {"1 2 0\n", "", "clusters_matrix.txt", "line 1: expected 0 or 1, found '2'"},
      {"1 1 0\n0 1 1\n", "x\n", "overlaps_indices_cluster0.txt",
       "line 1: expected a position, found 'x'"},
      {"1 1 0\n0 1 1\n", "\n2\n", "overlaps_indices_cluster0.txt",
       "line 2: position 2 out of range (the cluster holds 2 cameras)"},
  };
  for (const auto& c : cases) {
    Files files(c.matrix, c.overlaps0, "1\n");
    try {
      loadWorkspace(files.bundle);
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), files.dir.prefix() + c.file + ": " + c.message);
    }
  }
  // One row makes one cluster, so only overlaps file 0 is needed, and removing it must make the
  // load fail.
  Files files("1 1\n", "", "");
  std::filesystem::remove(files.dir.path / "overlaps_indices_cluster0.txt");
  EXPECT_THROW(loadWorkspace(files.bundle), Error);
  try {
    loadWorkspace(files.dir.prefix() + "other.rd.out");
  } catch (const Error& e) {
    EXPECT_EQ(e.what(),
              files.dir.prefix() + "other.rd.out: cannot read: No such file or directory");
  }
}

}  // namespace
}  // namespace korvane::merge
