#include "pmvs/stale_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "util/test_support.h"

namespace korvane {
namespace {

// Only the four numbered kinds, numbered as the writers number them, at or above
// the new count; anything else of the user's stays.
TEST(StaleClusterFiles, FindsOnlyNumberedClusterFilesFromTheCount) {
  TempDir dir;
  for (const char* name :
       {"bundler_cluster0.rd.out", "bundler_cluster3.rd.out", "list_cluster10.txt",
        "option-cluster1", "option-cluster2", "option-cluster02", "option-cluster2x",
        "overlaps_indices_cluster5.txt", "bundler_cluster.rd.out", "list_cluster-1.txt",
        "clusters_matrix.txt", "option-all", "option-cluster+4"})
    std::ofstream(dir.path / name) << "x";
  std::filesystem::create_directory(dir.path / "option-cluster9");
  const std::string d = dir.prefix();
  EXPECT_EQ(staleClusterFiles(d, 2),
            (std::vector<std::string>{d + "bundler_cluster3.rd.out", d + "list_cluster10.txt",
                                      d + "option-cluster2", d + "overlaps_indices_cluster5.txt"}));
  EXPECT_EQ(staleClusterFiles(d, 11), std::vector<std::string>{});
  EXPECT_EQ(staleClusterFiles(d, 0).size(), 6u);
  EXPECT_EQ(staleClusterFiles(d + "missing/", 0), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvane
