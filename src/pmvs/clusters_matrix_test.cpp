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

}  // namespace
}  // namespace korvane
