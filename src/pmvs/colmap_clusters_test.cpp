#include "pmvs/colmap_clusters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "clustering/clusters_test_support.h"
#include "util/error.h"
#include "util/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Three images on one camera, ids 2, 5, 7; point 10 seen by all three, point 11
// by images 2 and 7 only.
ColmapModel threeImages() {
  const ColmapFiles text{"1 PINHOLE 100 80 90 90 50 40\n",
                         "5 1 0 0 0 1 0 0 1 b.jpg\n1 1 10 2 2 -1\n"
                         "2 1 0 0 0 0 0 0 1 a.jpg\n3 3 10 4 4 11\n"
                         "7 1 0 0 0 2 0 0 1 c.jpg\n5 5 11 6 6 10\n",
                         "10 0 0 5 1 2 3 0.5 2 0 5 0 7 1\n11 1 0 5 4 5 6 0.25 2 1 7 0\n"};
  ColmapModel m = parseColmapModel(ColmapFormat::Text, text, colmapFileNames(ColmapFormat::Text));
  sortColmapModel(m);
  return m;
}

TEST(ColmapClusters, WritesAModelPerClusterAndTheList) {
  const ColmapModel m = threeImages();
  const Scene scene = colmapToScene(m, "model");
  // Images 2 and 7, then 5 and 7.
  const Clusters clusters = makeClusters(3, {{0, 2}, {1, 2}});
  for (ColmapFormat format : {ColmapFormat::Text, ColmapFormat::Binary}) {
    TempDir dir;
    writeColmapClusters(clusters, m, scene, format, dir.prefix());
    EXPECT_EQ(readText(dir.path / "clusters.txt"), "a.jpg c.jpg\nb.jpg c.jpg\n");
    const ColmapModel c0 = loadColmapModel((dir.path / "clusters/cluster_0").string(), format);
    ASSERT_EQ(c0.images.size(), 2u);
    EXPECT_EQ(c0.images[1].id, 7u);
    ASSERT_EQ(c0.points.size(), 2u);
    EXPECT_EQ(c0.points[0].track.size(), 2u);  // image 5 cut from point 10
    const ColmapModel c1 = loadColmapModel((dir.path / "clusters/cluster_1").string(), format);
    ASSERT_EQ(c1.points.size(), 1u);
    EXPECT_EQ(c1.points[0].id, 10u);
    EXPECT_EQ(c1.images[0].points2D[0].point3DId, 10u);
    EXPECT_EQ(c1.images[1].points2D[0].point3DId, kNoPoint3D);  // point 11 is not kept
  }
}

TEST(ColmapClusters, FolderThatCannotBeMadeIsAnError) {
  const ColmapModel m = threeImages();
  const Scene scene = colmapToScene(m, "model");
  TempDir dir;
  dir.write("clusters", "a file where the folder goes");
  const Clusters clusters = makeClusters(3, {{0, 1, 2}});
  try {
    writeColmapClusters(clusters, m, scene, ColmapFormat::Text, dir.prefix());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              dir.prefix() + "clusters: cannot create folder: Not a directory");
  }
}

TEST(ColmapClusters, ScriptQuotesItsPaths) {
  TempDir dir;
  const std::string out = dir.prefix() + "it's here/";
  fs::create_directory(out);
  writeColmapScript(2, out);
  const std::string script = readText(out + "run-colmap-clusters.sh");
  std::string q = "'";  // the folder as the script quotes it
  q += dir.prefix() + "it'\\''s here/";
  EXPECT_NE(script.find("\ncolmap image_undistorter --image_path \"$images\" --input_path " + q +
                        "clusters/cluster_1' --output_path " + q +
                        "dense/cluster_1' --output_type COLMAP\n"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("\ncolmap stereo_fusion --workspace_path " + q +
                        "dense/cluster_0' --workspace_format COLMAP --input_type geometric "
                        "--output_path " +
                        q + "dense/cluster_0/fused.ply'\n"),
            std::string::npos)
      << script;
  struct stat st {};
  ASSERT_EQ(stat((out + "run-colmap-clusters.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The script runs each cluster's steps in order, with the image folder given.
  const fs::path bin = dir.path / "bin";
  fs::create_directory(bin);
  std::ofstream(bin / "colmap") << "#!/bin/sh\necho \"$1 $3\" >> \"$LOG\"\n";
  fs::permissions(bin / "colmap", fs::perms::owner_all);
  const std::string log = dir.prefix() + "log";
  const std::string run = "PATH='" + bin.string() + "':\"$PATH\" LOG='" + log + "' sh \"" + out +
                          "run-colmap-clusters.sh\" 'my images'";
  ASSERT_EQ(std::system(run.c_str()), 0) << run;
  EXPECT_EQ(readText(log), "image_undistorter my images\npatch_match_stereo " + out +
                               "dense/cluster_0\n" + "stereo_fusion " + out +
                               "dense/cluster_0\nimage_undistorter my images\n" +
                               "patch_match_stereo " + out + "dense/cluster_1\nstereo_fusion " +
                               out + "dense/cluster_1\n");
}

}  // namespace
}  // namespace korvane
