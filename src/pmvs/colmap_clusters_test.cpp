#include "pmvs/colmap_clusters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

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
  // The images are listed as 5, 2, 7, so the sort matters: only after it are cameras 0, 1 and 2
  // the images 2, 5 and 7.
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
    EXPECT_EQ(readText(dir.path / "clusters.txt"), "2 7\n5 7\n");
    const ColmapModel c0 = loadColmapModel((dir.path / "clusters/cluster_0").string(), format);
    ASSERT_EQ(c0.images.size(), 2u);
    EXPECT_EQ(c0.images[1].id, 7u);
    ASSERT_EQ(c0.points.size(), 2u);
    EXPECT_EQ(c0.points[0].track.size(), 2u);  // image 5 cut from point 10
    const ColmapModel c1 = loadColmapModel((dir.path / "clusters/cluster_1").string(), format);
    // Of images 5 and 7, point 11 is seen by image 7 alone and is dropped, while point 10 keeps
    // both its views.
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
  // mkdir reports that the name exists, and the check that follows finds no folder, hence "Not a
  // directory" in the message below.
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

// A stand-in colmap: logs each step with its cluster folder; patch_match_stereo -h
// fails under NO_PMS (a build without CUDA), patch_match_stereo fails for the
// folder ending in $FAIL, fusion writes no cloud for the one ending in $NOPLY.
constexpr const char* kColmapStandIn = R"SH(#!/bin/sh
step=$1
shift
if [ "$1" = -h ]; then
  [ "$step" = patch_match_stereo ] && [ -n "$NO_PMS" ] && exit 1
  exit 0
fi
images= folder= out=
while [ $# -gt 0 ]; do
  case $1 in
    --image_path) images=$2 ;;
    --output_path) [ -n "$folder" ] || folder=$2; out=$2 ;;
    --workspace_path) folder=$2 ;;
  esac
  shift
done
echo "$step ${folder##*/} $images" >>"$LOG"
case $step in
  patch_match_stereo) case $folder in *"$FAIL") [ -n "$FAIL" ] && exit 4 ;; esac ;;
  stereo_fusion) case $folder in *"$NOPLY") [ -n "$NOPLY" ] && exit 0 ;; esac
    echo ply >"$out" ;;
esac
exit 0
)SH";

TEST(ColmapClusters, RunnerRunsEveryClusterGoesOnPastFailuresAndStampsItsClouds) {
  TempDir dir;
  // The apostrophe and the blank test the quoting of the workspace path in the script.
  const std::string out = dir.prefix() + "it's here/";
  fs::create_directory(out);
  writeColmapScript(4, out, "0123456789abcdef");
  const std::string runner = out + "run-colmap-clusters.sh";
  struct stat st {};
  ASSERT_EQ(stat(runner.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  fs::create_directory(dir.path / "my images");
  const fs::path bin = dir.path / "bin";
  fs::create_directory(bin);
  std::ofstream(bin / "colmap") << kColmapStandIn;
  fs::permissions(bin / "colmap", fs::perms::owner_all);
  const std::string log = dir.prefix() + "log";
  // Started from another folder with a relative image folder.
  const auto run = [&](const std::string& env, const std::string& args) {
    // Each run starts without a log, so the log holds the steps of that run only, and its absence
    // shows that no step ran.
    fs::remove(log);
    const std::string command = "cd '" + dir.path.string() + "' && PATH='" + bin.string() +
                                "':\"$PATH\" LOG='" + log + "' " + env + " sh \"" + runner + "\" " +
                                args + " >'" + dir.prefix() + "out' 2>'" + dir.prefix() + "err'";
    const int status = std::system(command.c_str());
    // A shell ended by a signal has no exit status; -1 matches none of the expected ones.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const std::string images = dir.prefix() + "my images";
  // Cluster 1 fails in patch_match_stereo, cluster 2 ends with status 0 but no cloud, and 0 and 3
  // succeed. One job at a time makes the order of the log predictable.
  EXPECT_EQ(run("FAIL=cluster_1 NOPLY=cluster_2", "-j 1 'my images'"), 1);
  std::string expected;
  for (int i = 0; i < 4; ++i) {
    const std::string c = "cluster_" + std::to_string(i);
    // Only image_undistorter is given --image_path, so the lines of the other steps end in a
    // blank.
    expected += "image_undistorter " + c + " " + images + "\npatch_match_stereo " + c + " \n";
    // The exit status 4 of patch_match_stereo ends the steps of cluster 1 before fusion; cluster 2
    // still reaches it.
    if (i != 1) expected += "stereo_fusion " + c + " \n";
  }
  EXPECT_EQ(readText(log), expected);
  const std::string err = readText(dir.prefix() + "err");
  EXPECT_NE(err.find("COLMAP failed on 2 of 4 clusters: 1 2; rerun them with: "), std::string::npos)
      << err;
  // The relative folder was made absolute, so the printed command works from any folder.
  EXPECT_TRUE(err.ends_with("/my images' 1 2\n")) << err;
  const std::string console = readText(dir.prefix() + "out");
  EXPECT_NE(console.find("cluster 2: COLMAP exited 0 but wrote no cloud " + out +
                         "dense/cluster_2/fused.ply"),
            std::string::npos)
      << console;
  for (int i : {0, 3})
    EXPECT_EQ(readText(out + "dense/cluster_" + std::to_string(i) + "/fused.ply.stamp"),
              "0123456789abcdef\n");
  EXPECT_FALSE(fs::exists(out + "dense/cluster_2/fused.ply.stamp"));

  // The failed ones again, alone.
  EXPECT_EQ(run("", "'" + images + "' 2 1"), 0);
  // Two clusters of three steps each; the finished clusters 0 and 3 are not run again.
  EXPECT_EQ(lines(readText(log)).size(), 6u);

  // No patch_match_stereo, no image folder, no such cluster: nothing runs.
  for (const auto& [env, args] :
       {std::pair{"NO_PMS=1", "'my images'"}, {"", "'no such folder'"}, {"", "'my images' 4"}}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(run(env, args), 2);
    EXPECT_FALSE(fs::exists(log));
  }
  // Each run overwrites err, so this is the message of the last case: four clusters are numbered 0
  // to 3.
  EXPECT_NE(readText(dir.prefix() + "err").find("no cluster '4' here"), std::string::npos);
}

}  // namespace
}  // namespace korvane
