#pragma once

// Module clustering: the one cluster result of every run (Clusters), replicator
// dynamics, dominant-set extraction, the cluster driver and the overlap cameras
// (this header); the split into parts and the clustering of a part
// (partition.h); the coverage pass that adds cameras to reach a share of the
// stereo points (coverage.h). It prints nothing; it depends on similarity/,
// scene/ and util/, never on pmvs/, report/ or app/.

#include <armadillo>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "similarity/similarity.h"
#include "util/progress.h"

namespace korvane {

// A bound on what each cluster costs (say, the memory of its stereo run): a cluster's
// cost is `fixed`, plus the sum of its cameras' `cost`, plus the largest `peak` among
// them. Whole numbers, so that a sum does not depend on the order of its terms.
struct ClusterBudget {
  std::vector<std::uint64_t> cost;  // per camera
  std::vector<std::uint64_t> peak;  // per camera; only a cluster's largest counts
  std::uint64_t fixed = 0;
  std::uint64_t limit = 0;  // no cluster costs more

  std::uint64_t costOf(const std::vector<int>& members) const;
  // Whether `members` with `camera` added stay within the limit.
  bool fitsWith(const std::vector<int>& members, std::size_t camera) const;
};

// How full each cluster is under a camera cap and a budget (either may be absent):
// whether one more camera fits, and booking it when it joins.
struct ClusterRoom {
  std::size_t cap = 0;                    // 0: no cap
  const ClusterBudget* budget = nullptr;  // nullptr: no budget
  std::vector<std::size_t> sizes;         // per cluster: its cameras
  std::vector<std::uint64_t> sums;        // per cluster: the sum of its cameras' costs
  std::vector<std::uint64_t> peaks;       // per cluster: its largest peak

  bool bounded() const { return cap > 0 || budget != nullptr; }
  bool fits(std::size_t cluster, std::size_t camera) const;
  void add(std::size_t cluster, std::size_t camera);
  void addCluster();
};

// The settings of the clustering stage.
struct ClusteringOptions {
  int maxSize = 50;  // largest cluster extracted, in cameras; at least 1
  int minSize = 3;   // smallest cluster extracted; at least 1 (may exceed maxSize)
  int overlap = 2;   // overlap cameras chosen per cluster; at least 0
  int threads = 1;   // threads of the products, gathers and placements; at least 1
  int cap = 0;       // most cameras in any cluster; 0: no cap, else at least maxSize and minSize
  // Most any cluster may cost, its cameras indexed as in the similarity matrix; every
  // bound on size above also bounds the cost. nullptr: no budget.
  std::shared_ptr<const ClusterBudget> budget;

  // The smallest cap allowed: the extraction alone makes clusters of up to the larger
  // of the two sizes.
  int smallestCap() const { return maxSize > minSize ? maxSize : minSize; }

  // Throws InternalError naming the first setting out of its bounds.
  void check() const;
};

// Weights of the replicator dynamics on A with its diagonal removed: start at
// 1/n each, multiply element-wise by (A'x)/(x'Ax) until the last gain in x'Ax is
// at most 0.001 of its first value, the products on up to `threads` threads.
// Requires a square A (n = 0 gives an empty vector). Bit for bit the same for
// every thread count.
arma::vec replicatorWeights(arma::mat A, int threads);

// Splits the local indices 0..n-1 of the square similarity matrix A into one
// dominant set, `selected` (heaviest first), and `rest` (continuing the same
// ranking; left untouched when every index is selected). With m weights above
// 1e-12, `selected` holds minsize indices when m <= minsize, else m when
// m <= maxsize, else maxsize, and always at least 1 and at most n (minsize above
// n selects all). n = 0 empties `selected` and leaves `rest` untouched.
// The weights are computed on up to `threads` threads.
void extractDominantSet(arma::mat A, arma::uvec& selected, arma::uvec& rest, int maxsize,
                        int minsize, int threads);

// The same, with `selected` cut further to the longest head of the ranking whose cost
// under `budget` stays within its limit (at least one camera); local index i is camera
// cameras(i) of the budget. Without a budget, the function above.
void extractDominantSet(arma::mat A, arma::uvec& selected, arma::uvec& rest, int maxsize,
                        int minsize, int threads, const ClusterBudget* budget,
                        const arma::uvec& cameras);

// The choice of extractDominantSet from the weights x of the replicator dynamics, with the
// same budget (nullptr: none) over the same cameras.
void selectDominantSet(const arma::vec& x, arma::uvec& selected, arma::uvec& rest, int maxsize,
                       int minsize, const ClusterBudget* budget = nullptr,
                       const arma::uvec& cameras = {});

// The replicator dynamics on a sparse similarity (its diagonal removed), with the same
// start, update and stop as on a whole matrix. The cost of a round grows with the stored
// entries. Sums run in storage order, so the result is the same for every thread count,
// though its last bits may differ from those of the whole matrix's products.
arma::vec replicatorWeights(const SparseSimilarity& A, int threads);

// Flag i is 1 when values(i) equals some entry of `table`, 0 otherwise.
arma::uvec isMember(const arma::vec& values, const arma::mat& table);

// Up to `noverlap` overlap cameras of a cluster whose members (heaviest first)
// are `members`: the lightest member, then each time the member least similar
// to the one chosen before. Camera `never` (camera 0 unless given; -1 for none)
// and cameras already chosen are never chosen; the list stops early when no
// member is left to choose.
arma::uvec chooseOverlapCameras(const arma::mat& similarity, const arma::uvec& members,
                                int noverlap, long long never = 0);

// The camera most similar to q, similarity(q, c), among the cameras c whose label
// is not `excludedLabel`; equal similarities are decided as the library's
// descending index sort of that row decides them (the lowest camera when there
// are at most 16 candidates). Throws InternalError when there is no candidate.
arma::uword mostSimilarCamera(const arma::mat& similarity, arma::uword q, const arma::uvec& labels,
                              arma::uword excludedLabel);

// As mostSimilarCamera, over the cameras c with open[labels(c)] != 0 (`open` has an
// entry for every label). Returns false, leaving `best` alone, when there is none.
bool mostSimilarOpenCamera(const arma::mat& similarity, arma::uword q, const arma::uvec& labels,
                           const std::vector<char>& open, arma::uword& best);

// The clusters of a run, whichever strategy made them: the one result that the
// coverage pass, every writer and every report read.
struct Clusters {
  // Per cluster: every member, ascending; received overlap cameras and cameras the
  // coverage pass added included.
  std::vector<std::vector<int>> members;
  std::vector<int> labels;  // per camera: its base cluster; one entry for every camera
  std::vector<int> partOf;  // per camera: its part; empty when the run had no parts
  // Per cluster: the overlap cameras it chose, in choice order (each placed in another
  // cluster, or nowhere under a cap).
  std::vector<std::vector<int>> overlaps;
  // Overlap cameras that went to a less similar cluster than their first choice
  // because it was full, and those that found no cluster with room.
  std::size_t overlapsMoved = 0;
  std::size_t overlapsUnplaced = 0;
};

// Per camera (labels.size() of them): how many clusters hold it. Throws
// InternalError when a member list is out of order or names no camera.
std::vector<int> clusterCounts(const Clusters& clusters);

// Makes every overlap camera of clusters.overlaps a member of the cluster, other
// than its own, of its most similar camera outside its own cluster. Needs a label
// for every camera and at least two clusters. The look-ups run on up to `threads`
// threads; the result does not depend on the count. With cap > 0 the cameras are
// placed cluster by cluster, in choice order: one whose cluster already holds cap
// cameras goes to the cluster of its most similar camera among the clusters with
// room other than its own (counted in overlapsMoved), or to none (counted in
// overlapsUnplaced); no cluster grows beyond cap by the placement.
// A budget does the same as the cap: a camera that would take its cluster over the
// budget's limit goes to the most similar cluster it fits, or to none.
void placeOverlapCameras(const arma::mat& similarity, Clusters& clusters, int threads, int cap = 0,
                         const ClusterBudget* budget = nullptr);

// The clusters of a similarity matrix before any overlap camera is placed.
struct ClusterExtraction {
  arma::uvec labels;               // per camera: its base cluster + 1
  std::vector<arma::uvec> chosen;  // per cluster: its overlap cameras, in choice order
};

// The first steps of clusterCameras: extraction until fewer than minSize cameras
// remain, the rest attached to the cluster of their most similar camera (one
// cluster of all cameras when none can be extracted), and each cluster's overlap
// cameras chosen, never camera `neverOverlap` (-1 for none). Same requirements.
ClusterExtraction extractClusters(const arma::mat& similarity, const ClusteringOptions& options,
                                  long long neverOverlap, StageCounter* counter = nullptr);

// extractClusters on a sparse similarity: the same steps, each dominant set from
// replicatorWeights on the sparse similarity of the cameras that remain, so that the cost
// grows with the co-visible pairs; the left-over cameras and the overlap cameras are chosen
// from the entries the whole matrix would hold. The same result for every thread count.
// Counts the cameras placed by the extraction on `counter` when one is given.
ClusterExtraction extractClusters(const SparseSimilarity& similarity,
                                  const ClusteringOptions& options, long long neverOverlap,
                                  StageCounter* counter = nullptr);

// Extracts clusters from `similarity` until fewer than minsize cameras remain,
// attaches the rest to the cluster of their most similar camera, and adds each
// cluster's overlap cameras to a neighbouring cluster; prints nothing. When no
// cluster can be extracted every camera joins one cluster (none for n = 0); a
// single cluster keeps no overlap cameras. Every camera is in one cluster, or in
// two when it is a placed overlap camera. Requires a square `similarity` and
// options that pass check() (throws InternalError otherwise). The result is the
// same for every thread count. A cap bounds every cluster to options.cap cameras:
// a left-over camera whose cluster is full joins the cluster of its most similar
// camera among those with room, or, when every cluster is full, a cluster of such
// cameras appended at the end (with no overlap cameras of its own); overlap
// cameras are placed as placeOverlapCameras says under the cap, so one may stay
// in its own cluster only. options.budget bounds every cluster's cost the same way
// (the extraction, the left-over cameras and the overlap cameras).
// Counts the cameras placed in clusters on `counter` when one is given.
Clusters clusterCameras(const arma::mat& similarity, const ClusteringOptions& options,
                        StageCounter* counter = nullptr);

}  // namespace korvane
