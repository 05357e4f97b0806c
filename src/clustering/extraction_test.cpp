/*
 * Checks the replicator weights and the split of cameras into selected and rest. Small matrices
 * built from groups pin down how the size limits act, while random ones are compared with a plain
 * rewrite of the loop, down to the bits of the weights and the order of the rankings. Larger
 * matrices repeat the bit comparison for several thread counts. The fixture holds the BLAS library
 * at one thread before each test, because the plain rewrite calls the library directly and doesn't
 * do so itself.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "clustering/clustering.h"
#include "util/blas_threads.h"
#include "util/error.h"

namespace korvane {
namespace {

// The replicator loop written out with the library's whole-matrix expressions,
// one product per use: the weights the extraction must reproduce bit for bit.
arma::vec directWeights(arma::mat A) {
  const arma::uword n = A.n_rows;
  // With the diagonal at zero, a camera's similarity to itself adds nothing to its weight.
  A = A - arma::eye(n, n);
  arma::vec x(n);
  x.fill(1.0 / n);
  const double first = arma::as_scalar(x.t() * A * x);
  // Starting from 0 makes the first relative change exactly 1, so at least one update runs. If no
  // two cameras are similar, first is 0, the quotient is NaN, the comparison fails and the uniform
  // weights are returned.
  double prev = 0.0;
  double cur = first;
  while ((cur - prev) / first > 0.001) {
    prev = cur;
    const arma::vec y = A.t() * x;
    // Dividing by prev, the value of x'Ax for this same x, keeps the weights summing to 1 up to
    // rounding. The product must therefore be taken before x changes.
    x = x % (y / prev);
    cur = arma::as_scalar(x.t() * A * x);
  }
  return x;
}

// The direct extraction, valid for n >= 1, 1 <= minsize <= n, maxsize >= 1.
void directExtraction(const arma::mat& A, arma::uvec& selected, arma::uvec& rest, int maxsize,
                      int minsize) {
  const arma::uword n = A.n_rows;
  const arma::vec x = directWeights(A);
  const arma::uvec ranking = arma::sort_index(x, "descend");
  const int m = static_cast<int>(arma::find(x > 1e-12).eval().n_elem);
  // The minimum is tested first, so it wins when the limits cross: with minsize 4 and maxsize 2, a
  // support of 3 gives 4 cameras, but a support of 6 gives 2.
  const int s = m <= minsize ? minsize : (m <= maxsize ? m : maxsize);
  selected = ranking.rows(0, s - 1);
  // When the selection takes every camera, rest keeps whatever the caller passed in, as in the
  // tested function.
  if (static_cast<arma::uword>(s) < n) rest = ranking.rows(s, n - 1);
}

bool sameBits(const arma::vec& a, const arma::vec& b) {
  // The lengths are compared first so that memcmp stays inside both vectors. Comparing bytes also
  // tells 0.0 from -0.0, which == would not.
  return a.n_elem == b.n_elem &&
         std::memcmp(a.memptr(), b.memptr(), a.n_elem * sizeof(double)) == 0;
}

// Symmetric, diagonal 1, entries in [0, 1]: groups of similar cameras, weak noise
// between groups, some isolated cameras; with `quantum` > 0 the entries are
// rounded to its multiples, so that equal values and equal weights occur.
arma::mat randomSimilarity(arma::uword n, std::mt19937& rng, double quantum = 0.0) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const arma::uword groups = 1 + rng() % 6;
  std::vector<arma::uword> group(n);
  std::vector<bool> isolated(n);
  for (arma::uword i = 0; i < n; ++i) {
    group[i] = rng() % groups;
    isolated[i] = rng() % 12 == 0;
  }
  arma::mat S(n, n, arma::fill::eye);
  for (arma::uword j = 0; j < n; ++j) {
    for (arma::uword i = 0; i < j; ++i) {
      double v = group[i] == group[j] ? 0.3 + 0.7 * unit(rng) : 0.2 * unit(rng) * unit(rng);
      // The value is drawn before this test, so an isolated camera doesn't shift the random
      // numbers used for later pairs.
      if (isolated[i] || isolated[j]) v = 0.0;
      // Rounding is downwards: with a quantum of 0.1, 0.37 becomes about 0.3, and anything below
      // 0.1 becomes 0.
      if (quantum > 0.0) v = std::floor(v / quantum) * quantum;
      S(i, j) = S(j, i) = v;
    }
  }
  return S;
}

// Cameras of each group are similar by the group's value, every other pair 0.
struct Group {
  std::vector<arma::uword> members;
  double value;
};

arma::mat groupMatrix(arma::uword n, const std::vector<Group>& groups) {
  arma::mat S(n, n, arma::fill::eye);
  // Groups are written in order and a later one overwrites shared pairs: {0..5} at 0.3 followed by
  // {0, 1} at 0.9 leaves 0.9 between cameras 0 and 1.
  for (const Group& g : groups) {
    for (arma::uword a : g.members) {
      for (arma::uword b : g.members) {
        if (a != b) S(a, b) = g.value;
      }
    }
  }
  return S;
}

class ExtractionTest : public ::testing::Test {
 protected:
  void SetUp() override { pinBlasThreads(); }
};

TEST_F(ExtractionTest, WorkedCases) {
  // No case has more than 8 cameras, so 99 can't be a real index; finding it afterwards shows that
  // rest was not written.
  const std::set<arma::uword> untouched{99};
  struct Case {
    std::string name;
    arma::uword n;
    std::vector<Group> groups;
    int minsize;
    int maxsize;
    std::set<arma::uword> selected;
    std::set<arma::uword> rest;  // {99}: left as passed
    int padding = -1;            // the camera expected last in `selected`, when fixed
  };
  // For a support of maxsize + 1, camera 5 is tied weakly to 0 and 1 and so keeps a small positive
  // weight: six cameras are in the support, the limit of 5 applies, and 5 is the one dropped. In
  // the padded case only 2 and 4 have weight, and camera 0 fills the third place.
  const std::vector<Case> cases = {
      {"1x1", 1, {}, 1, 1, {0}, untouched},
      {"2x2", 2, {{{0, 1}, 0.6}}, 1, 5, {0, 1}, untouched},
      {"all equal off-diagonals",
       6,
       {{{0, 1, 2, 3, 4, 5}, 0.3}},
       2,
       10,
       {0, 1, 2, 3, 4, 5},
       untouched},
      {"isolated camera ranks last", 5, {{{0, 1, 3, 4}, 0.5}}, 1, 10, {0, 1, 3, 4}, {2}},
      {"support of exactly minsize", 7, {{{1, 3, 5}, 0.5}}, 3, 5, {1, 3, 5}, {0, 2, 4, 6}},
      {"support of exactly maxsize", 8, {{{0, 2, 4, 6, 7}, 0.5}}, 3, 5, {0, 2, 4, 6, 7}, {1, 3, 5}},
      {"support of maxsize + 1",
       8,
       {{{0, 1, 2, 3, 4}, 0.5}, {{0, 5}, 0.2}, {{1, 5}, 0.2}},
       3,
       5,
       {0, 1, 2, 3, 4},
       {5, 6, 7}},
      {"support below minsize, padded by the lowest index",
       6,
       {{{2, 4}, 0.5}},
       3,
       5,
       {0, 2, 4},
       {1, 3, 5},
       0},
      {"minsize = n", 5, {{{0, 1}, 0.5}}, 5, 2, {0, 1, 2, 3, 4}, untouched},
      {"maxsize below minsize, small support",
       8,
       {{{0, 1, 2}, 0.5}},
       4,
       2,
       {0, 1, 2, 3},
       {4, 5, 6, 7},
       3},
      {"maxsize below minsize, large support",
       8,
       {{{0, 1, 2, 3, 4, 5}, 0.3}, {{0, 1}, 0.9}},
       4,
       2,
       {0, 1},
       {2, 3, 4, 5, 6, 7}},
      {"minsize above n selects all", 3, {{{0, 1, 2}, 0.5}}, 5, 5, {0, 1, 2}, untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const arma::mat A = groupMatrix(c.n, c.groups);
    arma::uvec selected;
    arma::uvec rest{99};
    extractDominantSet(A, selected, rest, c.maxsize, c.minsize, 1);
    EXPECT_EQ(std::set<arma::uword>(selected.begin(), selected.end()), c.selected);
    EXPECT_EQ(std::set<arma::uword>(rest.begin(), rest.end()), c.rest);
    if (c.padding >= 0) {
      EXPECT_EQ(selected.tail(1)(0), static_cast<arma::uword>(c.padding));
    }
    const arma::vec x = replicatorWeights(A, 1);
    // An untouched rest holds 99, which would be out of range as an index into x, so only the
    // selected weights are read then. Otherwise joining both lists also checks that no camera left
    // out outweighs a selected one.
    const arma::vec ranked =
        c.rest == untouched ? x(selected).eval() : x(arma::join_cols(selected, rest)).eval();
    EXPECT_TRUE(std::is_sorted(ranked.begin(), ranked.end(), std::greater<double>()));
  }
}

TEST_F(ExtractionTest, FewWeightsAreExact) {
  const arma::vec two = replicatorWeights(groupMatrix(2, {{{0, 1}, 0.6}}), 1);
  // Both products are 0.3 and so is x'Ax, so the update multiplies each weight by 1 and 0.5 stays
  // exact.
  EXPECT_EQ(two(0), 0.5);
  EXPECT_EQ(two(1), 0.5);
  const arma::vec isolated = replicatorWeights(groupMatrix(5, {{{0, 1, 3, 4}, 0.5}}), 1);
  // Camera 2 has no similarity to the others, so the first update multiplies its weight by 0.
  EXPECT_EQ(isolated(2), 0.0);
  const arma::vec none = replicatorWeights(arma::mat(4, 4, arma::fill::eye), 1);
  // The identity matrix becomes zero without its diagonal, so no update runs and each of the four
  // cameras keeps its starting 1/4.
  EXPECT_TRUE(arma::all(none == 0.25));
  EXPECT_TRUE(replicatorWeights(arma::mat(), 1).is_empty());
  EXPECT_THROW(replicatorWeights(arma::mat(2, 3, arma::fill::ones), 1), InternalError);
}

// Weights and rankings equal the direct loop's for every size, limit and tie.
TEST_F(ExtractionTest, MatchesDirectLoopBitForBit) {
  std::mt19937 rng(20240611);
  for (int trial = 0; trial < 300; ++trial) {
    const arma::uword n = 1 + rng() % 80;
    // Every third trial uses rounded entries, which makes tied weights likely and so tests the
    // order among equals.
    const arma::mat A = randomSimilarity(n, rng, trial % 3 == 0 ? 0.1 : 0.0);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", n " + std::to_string(n));
    ASSERT_TRUE(sameBits(replicatorWeights(A, 1), directWeights(A)));

    const int minsize = 1 + static_cast<int>(rng() % n);
    // The maximum is drawn independently of the minimum, so it may lie below it or above n; the
    // minimum stays within 1..n, as directExtraction requires.
    const int maxsize = 1 + static_cast<int>(rng() % (n + 2));
    arma::uvec selected, rest, directSelected, directRest;
    extractDominantSet(A, selected, rest, maxsize, minsize, 1);
    directExtraction(A, directSelected, directRest, maxsize, minsize);
    ASSERT_TRUE(arma::all(selected == directSelected) && selected.n_elem == directSelected.n_elem);
    ASSERT_TRUE(rest.n_elem == directRest.n_elem && arma::all(rest == directRest));
    // Both rest vectors start empty, so the sum still holds when all cameras are selected and rest
    // is not written.
    ASSERT_EQ(selected.n_elem + rest.n_elem, n);
  }
}

// The linear-algebra library splits large products over its threads; the
// extraction's own split must not change a bit.
TEST_F(ExtractionTest, ThreadCountDoesNotChangeWeights) {
  std::mt19937 rng(7);
  // Both sizes are above the 512 rows from which the product is shared out. Columns go out in
  // groups of 64, so 700 cameras give 11 groups and a request for 15 threads makes a team of 11,
  // while 1100 cameras use all 15.
  for (const arma::uword n : {700u, 1100u}) {
    const arma::mat A = randomSimilarity(n, rng);
    const arma::vec direct = directWeights(A);
    for (const int threads : {1, 4, 15}) {
      EXPECT_TRUE(sameBits(replicatorWeights(A, threads), direct)) << n << " cameras, " << threads;
    }
  }
}

TEST_F(ExtractionTest, HoldsOpenBlasAtOneThread) {
  using GetThreads = int (*)();
  // The function is looked up in the running process instead of being linked, so the test still
  // builds with another BLAS library and is skipped there.
  const auto get = reinterpret_cast<GetThreads>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
  if (!get) GTEST_SKIP() << "not linked with OpenBLAS";
  pinBlasThreads();
  EXPECT_EQ(get(), 1);
}

}  // namespace
}  // namespace korvane
