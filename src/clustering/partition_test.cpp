/*
 * Checks the splitting of a scene's cameras into parts, the clustering of each part and the
 * joining of the results, on synthetic street scenes built from fixed seeds. Most tests follow one
 * path: a scene gives a covisibility graph, the graph gives parts, each part is clustered by
 * itself, and the clusterings are combined before overlap cameras are placed across parts. The
 * results are held against a reference computed another way, such as the whole scene's dense
 * similarity matrix, a separate component search or a run with another thread count. Where the
 * arithmetic must be identical the comparison is on the bits of the doubles, and a tolerance is
 * used only where sums run in a different order. Several tests also assert that their scene
 * produced the situation under test, so that they cannot pass on trivial data.
 */
#include "clustering/partition.h"

#include <gtest/gtest.h>

#include <bit>
#include <numeric>
#include <random>
#include <set>
#include <sstream>

#include "clustering/clustering.h"
#include "scene/scene_test_support.h"

namespace korvane {
namespace {

// Cameras in groups along a street: each group looks at its own stretch of points, and
// neighbouring groups share the points where their stretches meet. Groups listed in
// `gaps` start a new connected component (they share nothing with the group before).
Scene streetScene(int groups, int perGroup, unsigned seed, std::set<int> gaps = {}) {
  // All randomness comes from this one generator, so adding, removing or reordering a draw changes
  // the rest of the scene, and with it the thresholds the tests assert.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> jitter(-1.0f, 1.0f);
  Scene s;
  constexpr int kStretch = 60;
  for (int g = 0; g < groups; ++g) {
    for (int k = 0; k < kStretch; ++k) {
      Point3D p;
      // Positions of neighbouring stretches overlap although their indices do not: before jitter,
      // group 0 covers x from 0 to 35.4 and group 1 from 24 to 59.4. What cameras share is decided
      // by point index below, not by position.
      p.x = static_cast<float>(g * 40 + k) * 0.6f + jitter(rng);
      p.y = 5.0f + jitter(rng);
      p.z = 2.0f * jitter(rng);
      s.points.push_back(p);
    }
  }
  for (int g = 0; g < groups; ++g) {
    for (int i = 0; i < perGroup; ++i) {
      Camera c;
      c.id = static_cast<int>(s.cameras.size());
      c.C = {static_cast<float>(g * 40 + i * 3) * 0.6f + jitter(rng), -10.0f + jitter(rng),
             1.5f + jitter(rng)};
      // A camera reaches 15 points past both ends of its stretch unless a gap lies there. Without
      // gaps, group 0 looks at indices up to 74 and group 1 from 45 on, so they can share 45 to
      // 74. With a gap at 1, group 0 stops at 59 and group 1 starts at 60, leaving nothing in
      // common.
      const int reach = gaps.count(g + 1) ? kStretch : kStretch + 15;
      const int from = gaps.count(g) ? 0 : -15;
      for (int k = from; k < reach; ++k) {
        const int p = g * kStretch + k;
        // The first group reaches below index 0 and the last beyond the final point, so the range
        // test has to come first. About one point in three is kept, which makes cameras of one
        // group see different but overlapping sets.
        if (p < 0 || p >= groups * kStretch || rng() % 3 != 0) continue;
        c.points.push_back(p);
        if (rng() % 40 == 0) c.points.push_back(p);  // a repeated observation
      }
      s.cameras.push_back(std::move(c));
    }
  }
  setViewsFromCameras(s);
  return s;
}

// Compares doubles more strictly than ==: 0.0 and -0.0 differ, and two NaNs with the same pattern
// are equal.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The components of the graph, each as a sorted list.
std::vector<std::vector<int>> componentsOf(const CovisibilityGraph& g) {
  // The neighbours of camera c lie in g.neighbour from begin[c] up to, not including, begin[c +
  // 1], so `begin` has one entry more than there are cameras and must not be empty.
  const std::size_t n = g.begin.size() - 1;
  std::vector<int> comp(n, -1);
  std::vector<std::vector<int>> result;
  // Starts are tried in ascending order, so each component is found from its lowest camera and the
  // result is ordered by lowest camera.
  for (std::size_t s = 0; s < n; ++s) {
    if (comp[s] >= 0) continue;
    std::vector<int> stack{static_cast<int>(s)}, members;
    comp[s] = static_cast<int>(result.size());
    while (!stack.empty()) {
      const int c = stack.back();
      stack.pop_back();
      members.push_back(c);
      for (std::size_t e = g.begin[static_cast<std::size_t>(c)];
           e < g.begin[static_cast<std::size_t>(c) + 1]; ++e) {
        if (comp[static_cast<std::size_t>(g.neighbour[e])] < 0) {
          // Marked when pushed, not when popped; otherwise a camera reachable from several others
          // would be pushed more than once and be listed twice.
          comp[static_cast<std::size_t>(g.neighbour[e])] = comp[s];
          stack.push_back(g.neighbour[e]);
        }
      }
    }
    std::sort(members.begin(), members.end());
    result.push_back(members);
  }
  return result;
}

TEST(Partition, PartsAreBoundedOrderedAndNeverCutAComponentThatFits) {
  // Components of 4x8, 1x8, 10x8 and 2x8 cameras.
  const Scene s = streetScene(17, 8, 3, {4, 5, 15});
  const CovisibilityGraph graph = buildCovisibilityGraph(s, s.cameras.size(), 1);
  const std::vector<std::vector<int>> components = componentsOf(graph);
  ASSERT_EQ(components.size(), 4u);
  const std::size_t n = s.cameras.size();
  // The bounds sit around the component sizes 32, 8, 80 and 16, 136 cameras in all. 2 and 7 force
  // even the smallest component to be cut, 33 leaves only the one of 80 too large, 80 lets each
  // fit, and 135 and 136 lie on either side of the total.
  for (int bound : {2, 7, 8, 16, 33, 80, 135, 136, 1000}) {
    SCOPED_TRACE(bound);
    const Partition partition = partitionCameras(graph, bound);
    ASSERT_EQ(partition.partOf.size(), n);
    std::vector<int> seen(n, 0);
    for (std::size_t p = 0; p < partition.parts.size(); ++p) {
      const std::vector<int>& part = partition.parts[p];
      ASSERT_FALSE(part.empty());
      EXPECT_LE(part.size(), static_cast<std::size_t>(bound));
      EXPECT_TRUE(std::is_sorted(part.begin(), part.end()));
      if (p > 0) {
        // Comparing first cameras is enough for the order of the parts, since each part was just
        // checked to be ascending and its first camera is its lowest.
        EXPECT_LT(partition.parts[p - 1][0], part[0]);
      }
      for (int c : part) {
        ++seen[static_cast<std::size_t>(c)];
        EXPECT_EQ(partition.partOf[static_cast<std::size_t>(c)], static_cast<int>(p));
      }
    }
    // The number of cameras seen exactly once must equal n, which rules out both a missing camera
    // and one held by two parts.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(n));
    for (const std::vector<int>& component : components) {
      // Only a component larger than the bound may be spread over parts; the others must lie
      // wholly in the part of their first camera.
      if (component.size() > static_cast<std::size_t>(bound)) continue;
      const int part = partition.partOf[static_cast<std::size_t>(component[0])];
      for (int c : component) EXPECT_EQ(partition.partOf[static_cast<std::size_t>(c)], part);
    }
    if (static_cast<std::size_t>(bound) >= n) {
      EXPECT_EQ(partition.parts.size(), 1u);
    }
    // The same parts from a graph built on several threads, and on a second call.
    const Partition again = partitionCameras(buildCovisibilityGraph(s, s.cameras.size(), 4), bound);
    EXPECT_EQ(again.parts, partition.parts);
  }
}

TEST(Partition, APartsSimilarityIsTheWholeMatrixRestrictedBitForBit) {
  const Scene s = streetScene(6, 12, 9);
  std::vector<int> ids;
  for (int c = 0; c < static_cast<int>(s.cameras.size()); ++c) {
    // Leaving out every third camera makes local and scene indices drift apart: local cameras 0,
    // 1, 2, 3 are scene cameras 0, 2, 3, 5. A mix-up of the two numberings would then show. 48 of
    // the 72 cameras remain, scene camera 0 among them.
    if (c % 3 != 1) ids.push_back(c);
  }
  const PartInput part = makePartInput(s.cameras, s.points, ids, 0);
  EXPECT_EQ(part.sceneCamera0, 0);
  std::ostringstream progress;
  for (SimilarityMode mode : {SimilarityMode::Union, SimilarityMode::Shared}) {
    arma::mat full, restricted;
    buildSimilarityMatrix(s.points, s.cameras, full, 2, progress, mode);
    buildSimilarityMatrix(part.points, part.cameras, restricted, 2, progress, mode);
    ASSERT_EQ(restricted.n_rows, ids.size());
    int positive = 0;
    for (std::size_t a = 0; a < ids.size(); ++a) {
      for (std::size_t b = 0; b < ids.size(); ++b) {
        const double whole =
            full(static_cast<arma::uword>(ids[a]), static_cast<arma::uword>(ids[b]));
        ASSERT_EQ(bits(restricted(a, b)), bits(whole)) << a << "," << b;
        // Counts nonzero entries off the diagonal, each pair twice, so that the bitwise match is
        // not merely one of zeros with zeros.
        positive += a != b && whole > 0;
      }
    }
    EXPECT_GT(positive, 100);
  }
}

struct PartitionedRun {
  Partition partition;
  std::vector<PartClustering> parts;
  Clusters clustering;
};

// Runs the whole chain without a budget. `cap` limits only the placement of overlap cameras; a cap
// for the clustering inside the parts would have to be set in options.clustering.
PartitionedRun runParts(const Scene& s, const CovisibilityGraph& graph, int bound,
                        const PartOptions& options, int cap) {
  PartitionedRun run;
  run.partition = partitionCameras(graph, bound);
  for (std::size_t p = 0; p < run.partition.parts.size(); ++p) {
    // Results are appended in part order because combineParts and placeOverlapCameras match
    // parts[p] with part p of the partition.
    run.parts.push_back(clusterPart(
        makePartInput(s.cameras, s.points, run.partition.parts[p], static_cast<int>(p)), options));
  }
  run.clustering = combineParts(run.partition, run.parts);
  // Has to follow combineParts, which supplies the base members and the numbering over all parts
  // that the overlap cameras are added to.
  placeOverlapCameras(run.clustering, run.partition, run.parts, graph, s.cameras, s.points,
                      options.similarity, cap, 3);
  return run;
}

TEST(Partition, OnePartClustersAsTheWholeRun) {
  const Scene s = streetScene(8, 10, 21);
  const CovisibilityGraph graph = buildCovisibilityGraph(s, s.cameras.size(), 1);
  for (SimilarityMode mode : {SimilarityMode::Union, SimilarityMode::Shared}) {
    PartOptions options;
    options.clustering.maxSize = 12;
    options.similarity = mode;
    options.clustering.threads = 2;
    // A bound of 1000 is far above the 80 cameras, so there is a single part, and the route
    // through parts has to agree with clustering the full matrix directly.
    const PartitionedRun run = runParts(s, graph, 1000, options, 0);
    ASSERT_EQ(run.partition.parts.size(), 1u);

    arma::mat similarity;
    std::ostringstream progress;
    buildSimilarityMatrix(s.points, s.cameras, similarity, 1, progress, mode);
    ClusteringOptions wholeOptions;
    wholeOptions.maxSize = 12;
    const Clusters whole = clusterCameras(similarity, wholeOptions);
    // With one cluster no overlap camera is placed, so several are required for the comparison to
    // cover placement.
    ASSERT_GE(whole.members.size(), 3u);
    EXPECT_EQ(run.clustering.members, whole.members);
    EXPECT_EQ(run.clustering.labels, whole.labels);
    EXPECT_EQ(run.clustering.overlaps, whole.overlaps);
    EXPECT_EQ(run.clustering.overlapsUnplaced, 0u);

    // Counted for a display, the part's work ends all done and its clusters stay.
    PartCounters counters;
    const PartClustering counted = clusterPart(
        makePartInput(s.cameras, s.points, run.partition.parts[0], 0), options, &counters);
    // Compared with the part's own clusters, which hold base members only; run.clustering.members
    // already contains the placed overlap cameras.
    EXPECT_EQ(counted.members, run.parts[0].members);
    EXPECT_GT(counters.similarity.total.load(), 0u);
    EXPECT_EQ(counters.similarity.done.load(), counters.similarity.total.load());
    EXPECT_EQ(counters.extraction.total.load(), s.cameras.size());
    // The extraction counts what it placed; the last few cameras join as left-overs.
    EXPECT_GT(counters.extraction.done.load(), s.cameras.size() / 2);
    EXPECT_LE(counters.extraction.done.load(), s.cameras.size());
  }
}

TEST(Partition, OverlapCamerasCrossPartsAndRespectTheCap) {
  const Scene s = streetScene(12, 10, 33);
  const CovisibilityGraph graph = buildCovisibilityGraph(s, s.cameras.size(), 2);
  PartOptions options;
  options.clustering.maxSize = 10;
  const PartitionedRun free = runParts(s, graph, 40, options, 0);
  ASSERT_GE(free.partition.parts.size(), 3u);
  const Clusters& c = free.clustering;
  std::size_t overlaps = 0, crossing = 0;
  std::vector<int> memberships(s.cameras.size(), 0);
  for (std::size_t r = 0; r < c.members.size(); ++r) {
    overlaps += c.overlaps[r].size();
    for (int q : c.members[r]) {
      ++memberships[static_cast<std::size_t>(q)];
      // A label other than r means the camera is here as an overlap camera, since its label stays
      // that of its base cluster. It crosses when its part also differs from that of the cluster's
      // front member.
      if (c.labels[static_cast<std::size_t>(q)] != static_cast<int>(r) &&
          c.partOf[static_cast<std::size_t>(q)] !=
              c.partOf[static_cast<std::size_t>(c.members[r].front())])
        ++crossing;
    }
  }
  EXPECT_EQ(c.overlapsUnplaced, 0u);
  // Without a cap each overlap camera belongs to its base cluster and to one other, so the cameras
  // with two memberships must number as many as the overlap choices.
  EXPECT_EQ(std::count(memberships.begin(), memberships.end(), 2), static_cast<long>(overlaps));
  EXPECT_GT(crossing, 0u) << "no overlap camera joined a cluster of a neighbouring part";

  // A cap at the largest base cluster lets no cluster grow past it; one of 1 places none.
  std::size_t largest = 0;
  // Taken from the parts, not from free.clustering, whose clusters have already grown by the
  // overlap cameras placed in them.
  for (const auto& part : free.parts) {
    for (const auto& m : part.members) largest = std::max(largest, m.size());
  }
  const PartitionedRun capped = runParts(s, graph, 40, options, static_cast<int>(largest));
  for (const auto& m : capped.clustering.members) EXPECT_LE(m.size(), largest);
  // Every base cluster already holds at least one camera, so a cap of 1 leaves no room anywhere.
  // The choices are those of the free run, because only the placement cap differs, hence the same
  // count in `overlaps`.
  const PartitionedRun none = runParts(s, graph, 40, options, 1);
  EXPECT_EQ(none.clustering.overlapsUnplaced, overlaps);
  EXPECT_EQ(none.clustering.overlapsMoved, 0u);
}

// A random symmetric sparse similarity: each camera linked to some of the cameras near it
// in index order, with values in (0, 1], a few of them exactly equal.
SparseSimilarity randomSparse(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<std::pair<int, float>>> columns(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < std::min(n, i + 80); ++j) {
      if (rng() % 3 != 0) continue;
      // About one value in 17 is exactly 0.5 to create ties; the others are thousandths from 0.001
      // to 1, so a stored link is never zero.
      const float v = rng() % 17 == 0 ? 0.5f : static_cast<float>(rng() % 1000 + 1) / 1000.0f;
      // Each link goes into both columns to keep the matrix symmetric. The diagonal is never
      // stored.
      columns[i].emplace_back(static_cast<int>(j), v);
      columns[j].emplace_back(static_cast<int>(i), v);
    }
  }
  SparseSimilarity a;
  a.n = n;
  a.begin.push_back(0);
  for (auto& column : columns) {
    std::sort(column.begin(), column.end());
    for (const auto& [j, v] : column) {
      a.index.push_back(j);
      a.value.push_back(v);
    }
    a.begin.push_back(a.index.size());
  }
  return a;
}

arma::mat denseOf(const SparseSimilarity& a) {
  // The identity fill supplies the ones on the diagonal, which the sparse form leaves out; pairs
  // without a stored link stay 0.
  arma::mat m(a.n, a.n, arma::fill::eye);
  for (std::size_t c = 0; c < a.n; ++c) {
    for (std::size_t e = a.begin[c]; e < a.begin[c + 1]; ++e)
      m(static_cast<arma::uword>(a.index[e]), c) = static_cast<double>(a.value[e]);
  }
  return m;
}

TEST(SparseParts, ReplicatorWeightsMatchTheWholeMatrixAndEveryThreadCount) {
  // Large enough that the products run on a team of threads.
  const SparseSimilarity a = randomSparse(6000, 5);
  // Each camera tries up to 79 later ones and keeps about a third, so 6000 cameras give roughly
  // 316000 entries, counting both directions.
  ASSERT_GT(a.stored(), 200000u);
  const arma::vec one = replicatorWeights(a, 1);
  for (int threads : {2, 5}) {
    const arma::vec more = replicatorWeights(a, threads);
    ASSERT_EQ(more.n_elem, one.n_elem);
    for (arma::uword i = 0; i < one.n_elem; ++i)
      ASSERT_EQ(bits(more(i)), bits(one(i))) << threads << " threads, weight " << i;
  }
  // The same dynamics as the whole matrix's, up to the order of the sums.
  const SparseSimilarity small = randomSparse(400, 6);
  const arma::vec sparse = replicatorWeights(small, 1);
  const arma::vec dense = replicatorWeights(denseOf(small), 1);
  ASSERT_EQ(sparse.n_elem, dense.n_elem);
  // The bound is relative to the largest weight, as the two routes add the same terms in different
  // orders and may differ in rounding.
  EXPECT_LT(arma::abs(sparse - dense).max(), 1e-12 * arma::abs(dense).max());
  EXPECT_EQ(replicatorWeights(SparseSimilarity{}, 3).n_elem, 0u);
}

TEST(SparseParts, ExtractionMatchesTheWholeMatrixWithAndWithoutCap) {
  const Scene s = streetScene(9, 14, 41, {5});
  std::ostringstream progress;
  arma::mat dense;
  buildSimilarityMatrix(s.points, s.cameras, dense, 2, progress, SimilarityMode::Shared);
  const SparseSimilarity sparse = buildSparseSharedSimilarity(s.points, s.cameras, 2);
  struct Case {
    int maxSize, minSize, overlap, cap;
    long long never;
  };
  // The cases vary size limits, overlap count and cap, with overlap switched off in the third. A
  // `never` of -1 names no camera. In the last case minSize is 200 while the scene has only 126
  // cameras, so the extraction starts with fewer than it needs.
  for (const Case& c : {Case{12, 3, 2, 0, 0}, Case{8, 5, 3, 9, -1}, Case{20, 3, 0, 0, 7},
                        Case{10, 4, 2, 10, 0}, Case{5, 200, 2, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.maxSize << " " << c.minSize << " " << c.cap);
    ClusteringOptions options;
    options.maxSize = c.maxSize;
    options.minSize = c.minSize;
    options.overlap = c.overlap;
    options.cap = c.cap;
    options.threads = 3;
    const ClusterExtraction want = extractClusters(dense, options, c.never);
    const ClusterExtraction got = extractClusters(sparse, options, c.never);
    EXPECT_TRUE(arma::all(got.labels == want.labels));
    ASSERT_EQ(got.chosen.size(), want.chosen.size());
    for (std::size_t r = 0; r < want.chosen.size(); ++r)
      EXPECT_TRUE(arma::all(got.chosen[r] == want.chosen[r])) << "cluster " << r;
  }
}

// Every cluster of the part spelled out in an overlap camera's candidates, as the dense
// route lists them: the left-out ones at similarity 0 with their lowest camera.
std::vector<PartClustering> spelledOut(std::vector<PartClustering> parts) {
  for (PartClustering& part : parts) {
    for (std::size_t r = 0; r < part.candidates.size(); ++r) {
      for (auto& ranking : part.candidates[r]) {
        std::vector<char> listed(part.members.size(), 0);
        for (const ClusterCandidate& c : ranking) listed[static_cast<std::size_t>(c.cluster)] = 1;
        for (std::size_t k = 0; k < part.members.size(); ++k) {
          // The overlap camera's own cluster r is left out, as it is no candidate. With four
          // clusters, r = 1 and only cluster 2 listed at 0.4, clusters 0 and 3 are added at 0 and
          // the order becomes 2, 0, 3. members[k][0] is the lowest camera because members are
          // ascending.
          if (!listed[k] && k != r)
            ranking.push_back({static_cast<int>(k), 0.0, part.members[k][0]});
        }
        std::stable_sort(ranking.begin(), ranking.end(),
                         [](const ClusterCandidate& a, const ClusterCandidate& b) {
                           if (a.similarity != b.similarity) return a.similarity > b.similarity;
                           return a.cluster < b.cluster;
                         });
      }
    }
  }
  return parts;
}

TEST(SparseParts, PartsListTheirCovisibleClustersAndPlaceAsIfAllWereListed) {
  // Components far apart, so that many clusters share no point with an overlap camera.
  const Scene s = streetScene(14, 9, 77, {3, 6, 9, 12});
  const CovisibilityGraph graph = buildCovisibilityGraph(s, s.cameras.size(), 2);
  PartOptions options;
  options.clustering.maxSize = 7;
  options.similarity = SimilarityMode::Shared;
  options.clustering.threads = 2;
  // The components have 27, 27, 27, 27 and 18 cameras. A bound of 60 lets two of 27 share a part
  // (54) but not three (81), so a part can hold clusters that have no point in common.
  const PartitionedRun run = runParts(s, graph, 60, options, 0);
  ASSERT_GE(run.partition.parts.size(), 2u);
  std::size_t shortLists = 0;
  for (std::size_t p = 0; p < run.parts.size(); ++p) {
    const PartInput input =
        makePartInput(s.cameras, s.points, run.partition.parts[p], static_cast<int>(p));
    arma::mat dense;
    std::ostringstream progress;
    buildSimilarityMatrix(input.points, input.cameras, dense, 1, progress, SimilarityMode::Shared);
    const PartClustering& part = run.parts[p];
    for (std::size_t r = 0; r < part.overlaps.size(); ++r) {
      for (std::size_t k = 0; k < part.overlaps[r].size(); ++k) {
        const arma::uword q = static_cast<arma::uword>(part.overlaps[r][k]);
        const auto& ranking = part.candidates[r][k];
        // A full list names every cluster but the camera's own. With five clusters that is four
        // entries, so a list of three counts as short.
        shortLists += ranking.size() + 1 < part.members.size();
        for (const ClusterCandidate& c : ranking) {
          // The best member of the cluster by the whole column, lowest camera on a tie.
          const std::vector<int>& members = part.members[static_cast<std::size_t>(c.cluster)];
          int best = members[0];
          for (int m : members) {
            // The strict comparison over ascending members keeps the lowest camera when several
            // share the largest similarity.
            if (dense(static_cast<arma::uword>(m), q) > dense(static_cast<arma::uword>(best), q))
              best = m;
          }
          EXPECT_EQ(c.camera, best);
          EXPECT_EQ(bits(c.similarity), bits(dense(static_cast<arma::uword>(best), q)));
          EXPECT_GT(c.similarity, 0.0);
        }
      }
    }
  }
  EXPECT_GT(shortLists, 0u);

  const std::vector<PartClustering> full = spelledOut(run.parts);
  for (int cap : {0, 1, 7, 8, 9}) {
    SCOPED_TRACE(cap);
    // Both are combined afresh for each cap because placement changes the clusters in place. A cap
    // matters here: once the similar clusters are full, a camera moves on to those at similarity
    // 0, which only the spelled-out lists name, and both must still end alike.
    Clusters implicit = combineParts(run.partition, run.parts);
    Clusters spelled = combineParts(run.partition, full);
    placeOverlapCameras(implicit, run.partition, run.parts, graph, s.cameras, s.points,
                        SimilarityMode::Shared, cap, 2);
    placeOverlapCameras(spelled, run.partition, full, graph, s.cameras, s.points,
                        SimilarityMode::Shared, cap, 2);
    EXPECT_EQ(implicit.members, spelled.members);
    EXPECT_EQ(implicit.overlapsUnplaced, spelled.overlapsUnplaced);
    EXPECT_EQ(implicit.overlapsMoved, spelled.overlapsMoved);
  }
}

}  // namespace
}  // namespace korvane
