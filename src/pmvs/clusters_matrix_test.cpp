#include "pmvs/clusters_matrix.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "util/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

TEST(ClustersMatrix, MatchesRawPrint) {
  struct Case {
    arma::umat matrix;
    std::string expected;  // empty: compared with raw_print only
  };
  std::mt19937 rng(7);
  arma::umat random(6, 9);
  for (auto& v : random) v = rng() % 2;
  const Case cases[] = {
      {{{1, 1, 0, 0}, {0, 1, 1, 1}}, "1 1 0 0\n0 1 1 1\n"},
      {arma::umat(3, 1, arma::fill::ones), "1\n1\n1\n"},
      {arma::umat(1, 3, arma::fill::zeros), "0 0 0\n"},
      {arma::umat(0, 5), "[matrix size: 0x5]\n"},
      {arma::umat(0, 0), "[matrix size: 0x0]\n"},
      {arma::umat(4, 0), "[matrix size: 4x0]\n"},
      {{{2, 0, 10}}, "2 0 10\n"},
      {random, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writeClustersMatrix(c.matrix, dir.prefix());
    const std::string written = readText(dir.path / "clusters_matrix.txt");
    std::ostringstream reference;
    c.matrix.raw_print(reference, "");
    EXPECT_EQ(written, reference.str()) << c.matrix.n_rows << "x" << c.matrix.n_cols;
    if (!c.expected.empty()) {
      EXPECT_EQ(written, c.expected);
    }
  }
}

// One byte past the limit, the member lists take the matrix's place.
TEST(ClustersMatrix, MemberListsPastTheLimit) {
  const Membership membership = membershipOf({{0, 2}, {1, 2, 3}, {}}, 4);
  EXPECT_EQ(clustersMatrixBytes(3, 4), 24u);
  EXPECT_EQ(clustersMatrixBytes(0, 4), std::string("[matrix size: 0x4]\n").size());
  for (const std::uint64_t limit : {std::uint64_t{24}, std::uint64_t{23}}) {
    TempDir dir;
    const MembershipFiles files = writeMembership(membership, dir.prefix(), limit);
    EXPECT_EQ(files.lists, limit < 24);
    EXPECT_EQ(std::string(files.written),
              files.lists ? "clusters_members.txt" : "clusters_matrix.txt");
    EXPECT_FALSE(fs::exists(dir.path / files.other));
    EXPECT_EQ(readText(dir.path / files.written),
              files.lists ? "0 2\n1 2 3\n\n" : "1 0 1 0\n0 1 1 1\n0 0 0 0\n");
  }
}

}  // namespace
}  // namespace korvane
