#include "pmvs/clusters_matrix.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The clusters whose members are the entries above 0 of each row.
Clusters clustersOf(const arma::umat& matrix) {
  Clusters c;
  c.labels.assign(matrix.n_cols, 0);
  c.members.resize(matrix.n_rows);
  for (arma::uword r = 0; r < matrix.n_rows; ++r) {
    for (arma::uword q = 0; q < matrix.n_cols; ++q) {
      if (matrix(r, q) > 0) c.members[r].push_back(static_cast<int>(q));
    }
  }
  return c;
}

// The text is what Armadillo's raw_print gives for the membership matrix, which the
// file had when it was printed from one.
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
      {random, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writeClustersMatrix(clustersOf(c.matrix), dir.prefix());
    const std::string written = readText(dir.path / "clusters_matrix.txt");
    std::ostringstream reference;
    c.matrix.raw_print(reference, "");
    EXPECT_EQ(written, reference.str()) << c.matrix.n_rows << "x" << c.matrix.n_cols;
    if (!c.expected.empty()) {
      EXPECT_EQ(written, c.expected);
    }
  }
}

TEST(ClustersMatrix, RefusesAMemberOfNoColumn) {
  TempDir dir;
  Clusters c;
  c.labels.assign(3, 0);
  c.members = {{0, 3}};
  EXPECT_THROW(writeClustersMatrix(c, dir.prefix()), InternalError);
}

// The member lists that take the matrix's place for large runs, and the size that
// decides it.
TEST(ClustersMatrix, MemberListsAndTheMatrixSize) {
  Clusters clusters;
  clusters.members = {{0, 2}, {1, 2, 3}, {}};
  clusters.labels = {0, 1, 0, 1};
  EXPECT_EQ(clustersMatrixBytes(3, 4), 24u);
  EXPECT_EQ(clustersMatrixBytes(0, 4), std::string("[matrix size: 0x4]\n").size());
  TempDir dir;
  writeClustersMatrix(clusters, dir.prefix());
  EXPECT_EQ(readText(dir.path / "clusters_matrix.txt").size(), clustersMatrixBytes(3, 4));
  writeClusterMembers(clusters, dir.prefix());
  EXPECT_EQ(readText(dir.path / "clusters_members.txt"), "0 2\n1 2 3\n\n");
}

}  // namespace
}  // namespace korvane
