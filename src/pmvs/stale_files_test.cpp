/*
 * Fills a temporary folder with names that nearly or exactly match cluster outputs and checks
 * which ones staleClusterOutputs returns for a given cluster count. One test covers plain files of
 * four kinds, the other folders inside a subfolder.
 */
#include "pmvs/stale_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "util/output_names.h"
#include "util/test_support.h"

namespace korvane {
namespace {

// Only the four numbered kinds, numbered as the writers number them, at or above
// the new count; anything else of the user's stays.
TEST(StaleClusterFiles, FindsOnlyNumberedClusterFilesFromTheCount) {
  TempDir dir;
  // list_cluster-1.txt and option-cluster+4 parse as 1 and 4, but the names built from those
  // numbers carry no sign, so they are refused. option-cluster02 fails in the same way.
  for (const char* name :
       {"bundler_cluster0.rd.out", "bundler_cluster3.rd.out", "list_cluster10.txt",
        "option-cluster1", "option-cluster2", "option-cluster02", "option-cluster2x",
        "overlaps_indices_cluster5.txt", "bundler_cluster.rd.out", "list_cluster-1.txt",
        "clusters_matrix.txt", "option-all", "option-cluster+4"})
    std::ofstream(dir.path / name) << "x";
  // A folder with a fitting name, which a search for files must leave out.
  std::filesystem::create_directory(dir.path / "option-cluster9");
  const std::string d = dir.prefix();
  const auto staleClusterFiles = [](const std::string& folder, std::size_t clusters) {
    std::vector<std::string> all;
    for (ClusterOutputName name :
         {&clusterBundleName, &clusterListName, &clusterOverlapsName, &optionFileName}) {
      for (std::string& path : staleClusterOutputs(folder, clusters, name)) all.push_back(path);
    }
    // Each call sorts only its own kind, so the joined list needs sorting again.
    std::sort(all.begin(), all.end());
    return all;
  };
  EXPECT_EQ(staleClusterFiles(d, 2),
            (std::vector<std::string>{d + "bundler_cluster3.rd.out", d + "list_cluster10.txt",
                                      d + "option-cluster2", d + "overlaps_indices_cluster5.txt"}));
  // The highest file number is 10, so a count of 11 leaves nothing.
  EXPECT_EQ(staleClusterFiles(d, 11), std::vector<std::string>{});
  // Count 0 lets every number through, so only the name comparison rejects the look-alikes here.
  EXPECT_EQ(staleClusterFiles(d, 0).size(), 6u);
  EXPECT_EQ(staleClusterFiles(d + "missing/", 0), std::vector<std::string>{});
}

// COLMAP's cluster models are folders in a subfolder; a file of such a name is not one.
TEST(StaleClusterFiles, FindsClusterFoldersInTheirSubfolder) {
  TempDir dir;
  for (const char* name : {"clusters/cluster_0", "clusters/cluster_4", "clusters/cluster_12",
                           "clusters/cluster_012", "clusters/other_5"})
    std::filesystem::create_directories(dir.path / name);
  std::ofstream(dir.path / "clusters/cluster_7") << "x";
  // Lies beside clusters/, not in it, so it is not searched.
  std::filesystem::create_directory(dir.path / "cluster_9");
  const std::string d = dir.prefix();
  // The order is that of text, not of numbers: cluster_12 comes before cluster_4.
  EXPECT_EQ(staleClusterOutputs(d, 3, &colmapClusterFolderName, true),
            (std::vector<std::string>{d + "clusters/cluster_12", d + "clusters/cluster_4"}));
  EXPECT_EQ(staleClusterOutputs(d, 3, &colmapClusterFolderName, false),
            std::vector<std::string>{d + "clusters/cluster_7"});
}

}  // namespace
}  // namespace korvane
