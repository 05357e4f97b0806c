/*
 * Computes the clustering a second, plainer way and supplies the matrices and checks that go with
 * it. A test builds a matrix with randomSimilarity() or groupMatrix(), runs clusterCameras() with
 * limits from options(), and turns the result into Tables for expectConsistent(). The matrix from
 * directClustering() can be compared with Tables::clusters entry by entry, as both number clusters
 * in the order they are extracted. Both sides call extractDominantSet(), so the comparison bears
 * on the steps around it: overlap choice, leftovers and overlap placement.
 */
#pragma once

// Reference driver, generated matrices and checks shared by the driver tests.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "clustering/clustering.h"
#include "util/blas_threads.h"
#include "util/error.h"

namespace korvane::driver_test {

// The driver with its n-by-n tables, the membership test against the whole
// overlap table and full rankings everywhere. Empty where it would take an entry
// of an empty list or write outside a table.
inline std::optional<arma::umat> directClustering(const arma::mat& similarity, int maxsize,
                                                  int minsize, int noverlap) {
  const arma::uword n = similarity.n_rows;
  arma::umat clusters(n, n, arma::fill::zeros);
  // Unused entries stay 0, so the membership tests below find camera 0 in the table from the start
  // and never pick it. The driver gets the same effect by passing 0 as neverOverlap.
  arma::umat table(n, n, arma::fill::zeros);
  arma::uvec labels(n, arma::fill::zeros);
  arma::uvec remaining = arma::conv_to<arma::uvec>::from(arma::linspace(0, n - 1.0, n));
  arma::uword counter = 0;
  // Needs minsize of at least 1: an empty list would still satisfy a minimum of 0.
  while (remaining.n_elem >= static_cast<std::uint32_t>(minsize)) {
    arma::uvec selected, rest;
    extractDominantSet(similarity(remaining, remaining), selected, rest, maxsize, minsize, 1);
    const arma::uvec members = remaining(selected);
    clusters(arma::uvec{counter}, members) = arma::ones<arma::umat>(1, members.n_elem);
    labels(members).fill(counter + 1);
    arma::uword prev = 0;
    for (int j = 0; j < noverlap; ++j) {
      if (static_cast<arma::uword>(j) >= n) return std::nullopt;
      arma::uword pick;
      if (j == 0) {
        const arma::uvec flags = isMember(arma::conv_to<arma::vec>::from(members),
                                          arma::conv_to<arma::mat>::from(table));
        const arma::uvec eligible = arma::find(flags == 0);
        if (eligible.is_empty()) return std::nullopt;
        // The first pick is the last member, in extraction order, that is not in the table yet.
        pick = members(eligible(eligible.n_elem - 1));
      } else {
        // Later picks are the member least similar to the previous pick among those not taken. For
        // members {4, 5, 6} with 6 picked and similarities 0.2, 0.6, 1.0 to it, D is {0, 1, 2},
        // kept is {0, 1} and camera 4 is next.
        const arma::mat row = similarity(arma::uvec{prev}, members);
        const arma::uvec D = arma::sort_index(row, "ascend");
        const arma::uvec flags = isMember(arma::conv_to<arma::vec>::from(members(D)),
                                          arma::conv_to<arma::mat>::from(table));
        const arma::uvec kept = D(arma::find(flags == 0));
        if (kept.is_empty()) return std::nullopt;
        pick = members(kept(0));
      }
      table(counter, j) = pick;
      prev = pick;
    }
    remaining = arma::uvec(remaining(rest));
    ++counter;
  }
  const arma::uword K = counter;
  // With one cluster an overlap camera has no candidate outside its own, and the ranking below
  // would be empty.
  if (K == 0 || (K == 1 && noverlap > 0)) return std::nullopt;
  clusters.resize(K, n);
  table.resize(K, noverlap);
  for (arma::uword i = 0; i < remaining.n_elem; ++i) {
    const arma::uword q = remaining(i);
    const arma::uvec candidates = arma::find(labels != 0);
    const arma::mat row = similarity(arma::uvec{q}, candidates);
    const arma::uword best = candidates(arma::sort_index(row, "descend").eval()(0));
    clusters(labels(best) - 1, q) = 1;
    // Labelled at once, so that a later leftover camera can follow this one.
    labels(q) = labels(best);
  }
  for (arma::uword r = 0; r < K; ++r) {
    for (int k = 0; k < noverlap; ++k) {
      const arma::uword ov = table(r, k);
      // Leftovers are labelled by now and count as candidates. Placing an overlap camera changes
      // only `clusters`, not `labels`, so the order of placement does not matter.
      const arma::uvec candidates = arma::find(labels != r + 1);
      const arma::mat row = similarity(arma::uvec{ov}, candidates);
      const arma::uword best = candidates(arma::sort_index(row, "descend").eval()(0));
      clusters(labels(best) - 1, ov) = 1;
    }
  }
  return clusters;
}

// Symmetric with a unit diagonal; `groups` must be at least 1. Pairs in one group get 0.3 to 1.0,
// others less than 0.2, and about one pair in 25 is set to 0.
inline arma::mat randomSimilarity(arma::uword n, std::mt19937& rng, arma::uword groups,
                                  double quantum = 0.0) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<arma::uword> group(n);
  for (arma::uword i = 0; i < n; ++i) group[i] = rng() % groups;
  arma::mat S(n, n, arma::fill::eye);
  for (arma::uword j = 0; j < n; ++j) {
    for (arma::uword i = 0; i < j; ++i) {
      double v = group[i] == group[j] ? 0.3 + 0.7 * unit(rng) : 0.2 * unit(rng) * unit(rng);
      if (rng() % 25 == 0) v = 0.0;
      // Rounding down to multiples of quantum makes ties: with 0.1, both 0.52 and 0.57 become 0.5.
      if (quantum > 0.0) v = std::floor(v / quantum) * quantum;
      S(i, j) = S(j, i) = v;
    }
  }
  return S;
}

// `values` needs one entry per group; where groups share a pair, the later group's value stays.
inline arma::mat groupMatrix(arma::uword n, const std::vector<std::vector<arma::uword>>& groups,
                             const std::vector<double>& values, double between) {
  arma::mat S(n, n);
  S.fill(between);
  S.diag().ones();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (arma::uword a : groups[g]) {
      for (arma::uword b : groups[g]) {
        if (a != b) S(a, b) = values[g];
      }
    }
  }
  return S;
}

// A result as the tables the reference driver keeps: K by n membership, labels + 1,
// and the overlap cameras per cluster with their count.
struct Tables {
  arma::umat clusters;
  arma::uvec labels;
  // Rows are padded with 0, which is also a camera number, so read only the first overlapCounts(r)
  // entries of row r.
  arma::umat overlaps;
  arma::uvec overlapCounts;
  std::size_t overlapsMoved = 0;
  std::size_t overlapsUnplaced = 0;
};

inline Tables tablesOf(const Clusters& c) {
  Tables t;
  const std::size_t n = c.labels.size();
  const std::size_t K = c.members.size();
  t.clusters.zeros(K, n);
  for (std::size_t r = 0; r < K; ++r) {
    for (int q : c.members[r]) t.clusters(r, static_cast<arma::uword>(q)) = 1;
  }
  t.labels.set_size(n);
  for (std::size_t q = 0; q < n; ++q) t.labels(q) = static_cast<arma::uword>(c.labels[q]) + 1;
  std::size_t columns = 0;
  for (const auto& list : c.overlaps) columns = std::max(columns, list.size());
  t.overlaps.zeros(K, columns);
  t.overlapCounts.zeros(K);
  for (std::size_t r = 0; r < K && r < c.overlaps.size(); ++r) {
    t.overlapCounts(r) = c.overlaps[r].size();
    for (std::size_t k = 0; k < c.overlaps[r].size(); ++k)
      t.overlaps(r, k) = static_cast<arma::uword>(c.overlaps[r][k]);
  }
  t.overlapsMoved = c.overlapsMoved;
  t.overlapsUnplaced = c.overlapsUnplaced;
  return t;
}

// What every result promises, whatever the limits.
inline void expectConsistent(const Tables& c, arma::uword n, int noverlap) {
  const arma::uword K = c.clusters.n_rows;
  ASSERT_EQ(c.clusters.n_cols, n);
  ASSERT_EQ(K == 0, n == 0);
  ASSERT_EQ(c.labels.n_elem, n);
  ASSERT_EQ(c.overlaps.n_rows, K);
  ASSERT_LE(c.overlaps.n_cols, std::min<arma::uword>(std::max(noverlap, 0), n));
  ASSERT_EQ(c.overlapCounts.n_elem, K);
  EXPECT_TRUE(arma::all(arma::vectorise(c.clusters) <= 1));

  const arma::urowvec columnSums = arma::sum(c.clusters, 0);
  EXPECT_TRUE(arma::all(columnSums >= 1 && columnSums <= 2));
  if (K > 0) {
    EXPECT_TRUE(arma::all(arma::sum(c.clusters, 1) >= 1));
  }
  std::set<arma::uword> overlapCameras;
  for (arma::uword r = 0; r < K; ++r) {
    ASSERT_LE(c.overlapCounts(r), c.overlaps.n_cols);
    for (arma::uword k = 0; k < c.overlapCounts(r); ++k) {
      const arma::uword ov = c.overlaps(r, k);
      EXPECT_EQ(c.labels(ov), r + 1) << "overlap camera outside its cluster";
      // Its own cluster and the one it joined. An overlap camera left unplaced under a cap or
      // budget would fail here.
      EXPECT_EQ(columnSums(ov), 2u);
      EXPECT_NE(ov, 0u);
      EXPECT_TRUE(overlapCameras.insert(ov).second) << "camera " << ov << " chosen twice";
    }
  }
  // The converse: no camera is in two clusters without being an overlap camera.
  EXPECT_EQ(arma::accu(columnSums == 2), overlapCameras.size());
  for (arma::uword q = 0; q < n; ++q) {
    ASSERT_GE(c.labels(q), 1u);
    ASSERT_LE(c.labels(q), K);
    EXPECT_EQ(c.clusters(c.labels(q) - 1, q), 1u);
  }
  if (K == 1) {
    EXPECT_EQ(c.overlapCounts(0), 0u);
  }
  if (K >= 2 && noverlap > 0 && arma::all(c.overlapCounts == static_cast<arma::uword>(noverlap))) {
    EXPECT_EQ(arma::accu(columnSums == 2), K * noverlap);
  }
}

// Does not check its values, so tests can build refused options too; cap 0 means no cap.
inline ClusteringOptions options(int maxSize, int minSize, int overlap, int threads = 1,
                                 int cap = 0) {
  ClusteringOptions o;
  o.maxSize = maxSize;
  o.minSize = minSize;
  o.overlap = overlap;
  o.threads = threads;
  o.cap = cap;
  return o;
}

class ClusteringTest : public ::testing::Test {
 protected:
  void SetUp() override { pinBlasThreads(); }
};

}  // namespace korvane::driver_test
