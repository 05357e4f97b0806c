#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "clustering/clustering.h"
#include "util/error.h"
#include "util/parallel.h"

namespace korvane {

namespace {

// Gathering is cheap next to one product; below this size it is not shared out.
constexpr arma::uword kParallelGather = 512;
constexpr arma::uword kGatherColumns = 64;

// The sub-matrix similarity(remaining, remaining), gathered by columns.
arma::mat subMatrix(const arma::mat& similarity, const arma::uvec& remaining, int threads) {
  const arma::uword m = remaining.n_elem;
  arma::mat sub(m, m, arma::fill::none);
  const arma::uword* index = remaining.memptr();
  const auto gather = [&](std::size_t chunk) {
    const arma::uword first = chunk * kGatherColumns;
    const arma::uword last = std::min(m, first + kGatherColumns);
    for (arma::uword b = first; b < last; ++b) {
      const double* source = similarity.colptr(index[b]);
      double* target = sub.colptr(b);
      for (arma::uword a = 0; a < m; ++a) target[a] = source[index[a]];
    }
  };
  const std::size_t chunks = (m + kGatherColumns - 1) / kGatherColumns;
  parallelFor(chunks, m < kParallelGather ? 1 : threads, gather);
  return sub;
}

}  // namespace

namespace {

// The most similar camera to q among those `allowed` accepts, ties decided as the
// library's descending sort of their similarities decides them; false when none.
template <class Allowed>
bool bestAllowedCamera(const arma::mat& similarity, arma::uword q, arma::uword n, Allowed allowed,
                       arma::uword& result) {
  // A strictly largest value comes first in any sort; only ties and NaN (which
  // the sort refuses) need the sort itself.
  arma::uword best = 0;
  arma::uword count = 0;
  arma::uword ties = 0;
  bool nan = false;
  double bestValue = 0.0;
  for (arma::uword c = 0; c < n; ++c) {
    if (!allowed(c)) continue;
    const double v = similarity(q, c);
    if (std::isnan(v)) nan = true;
    if (count == 0 || v > bestValue) {
      best = c;
      bestValue = v;
      ties = 1;
    } else if (v == bestValue) {
      ++ties;
    }
    ++count;
  }
  if (count == 0) return false;
  if (!nan && ties == 1) {
    result = best;
    return true;
  }

  arma::uvec candidates(count);
  for (arma::uword c = 0, i = 0; c < n; ++c) {
    if (allowed(c)) candidates(i++) = c;
  }
  const arma::uvec row{q};
  const arma::mat values = similarity.submat(row, candidates);
  const arma::uvec ranking = arma::sort_index(values, "descend");
  result = candidates(ranking(0));
  return true;
}

// The left-over pass under a cap or a budget: each camera in turn joins the cluster of
// its most similar labelled camera if it fits there, else the one of its most similar
// camera in a cluster it fits, else a cluster appended for such cameras.
// rowOf(q) gives a matrix and the row in it that holds camera q's similarities.
template <class RowOf>
void attachLeftoversWithinRoom(RowOf&& rowOf, const arma::uvec& remaining, ClusterRoom room,
                               arma::uvec& labels, std::vector<arma::uvec>& chosen) {
  for (std::size_t r = 0; r < chosen.size(); ++r) room.addCluster();
  for (arma::uword q = 0; q < labels.n_elem; ++q) {
    if (labels(q) > 0) room.add(labels(q) - 1, q);
  }
  // Indexed by label; label 0 (not yet attached) is never open.
  std::vector<char> open(chosen.size() + 1, 0);
  for (arma::uword i = 0; i < remaining.n_elem; ++i) {
    const arma::uword q = remaining(i);
    const auto [similarity, row] = rowOf(q);
    arma::uword label = labels(mostSimilarCamera(similarity, row, labels, 0));
    if (!room.fits(label - 1, q)) {
      for (std::size_t l = 1; l < open.size(); ++l) open[l] = room.fits(l - 1, q);
      arma::uword best = 0;
      if (mostSimilarOpenCamera(similarity, row, labels, open, best)) {
        label = labels(best);
      } else {
        chosen.emplace_back();
        label = chosen.size();
        room.addCluster();
        open.push_back(0);
      }
    }
    labels(q) = label;
    room.add(label - 1, q);
  }
}

}  // namespace

arma::uword mostSimilarCamera(const arma::mat& similarity, arma::uword q, const arma::uvec& labels,
                              arma::uword excludedLabel) {
  arma::uword best = 0;
  const auto allowed = [&](arma::uword c) { return labels(c) != excludedLabel; };
  if (!bestAllowedCamera(similarity, q, labels.n_elem, allowed, best)) {
    throw InternalError("mostSimilarCamera(): no candidate camera");
  }
  return best;
}

bool mostSimilarOpenCamera(const arma::mat& similarity, arma::uword q, const arma::uvec& labels,
                           const std::vector<char>& open, arma::uword& best) {
  const auto allowed = [&](arma::uword c) { return open[labels(c)] != 0; };
  return bestAllowedCamera(similarity, q, labels.n_elem, allowed, best);
}

void ClusteringOptions::check() const {
  const auto require = [](bool ok, const char* what) {
    if (!ok) throw InternalError(std::string("ClusteringOptions: ") + what);
  };
  require(maxSize >= 1, "maxSize below 1");
  require(minSize >= 1, "minSize below 1");
  require(overlap >= 0, "overlap below 0");
  require(threads >= 1, "threads below 1");
  require(cap == 0 || cap >= smallestCap(), "cap below maxSize or minSize");
  require(budget == nullptr || budget->cost.size() == budget->peak.size(),
          "budget costs and peaks differ in length");
}

ClusterExtraction extractClusters(const arma::mat& similarity, const ClusteringOptions& options,
                                  long long neverOverlap, StageCounter* counter) {
  options.check();
  if (!similarity.is_square()) {
    throw InternalError("clusterCameras(): similarity matrix must be square");
  }
  if (options.budget && options.budget->cost.size() != similarity.n_rows) {
    throw InternalError("clusterCameras(): budget does not cost every camera");
  }
  const int maxsize = options.maxSize;
  const int minsize = options.minSize;
  const int noverlap = options.overlap;
  const int threads = options.threads;
  const arma::uword n = similarity.n_rows;
  ClusterExtraction result;
  result.labels.zeros(n);
  std::vector<arma::uvec>& chosen = result.chosen;

  // The count and minsize compare as unsigned 32-bit numbers; minsize 0 would
  // never end the loop without the test for an empty list.
  const std::uint32_t minimum = static_cast<std::uint32_t>(minsize);
  arma::uvec remaining = n > 0 ? arma::regspace<arma::uvec>(0, n - 1) : arma::uvec();
  startCounting(counter, n);
  while (!remaining.is_empty() && remaining.n_elem >= minimum) {
    arma::uvec selected;
    arma::uvec rest;
    extractDominantSet(subMatrix(similarity, remaining, threads), selected, rest, maxsize, minsize,
                       threads, options.budget.get(), remaining);
    const arma::uvec members = remaining.elem(selected);
    result.labels.elem(members).fill(chosen.size() + 1);
    chosen.push_back(noverlap > 0
                         ? chooseOverlapCameras(similarity, members, noverlap, neverOverlap)
                         : arma::uvec());
    count(counter, selected.n_elem);
    remaining =
        selected.n_elem < remaining.n_elem ? arma::uvec(remaining.elem(rest)) : arma::uvec();
  }

  if (chosen.empty() && n > 0) {
    result.labels.ones();
    chosen.emplace_back();
    remaining.reset();
  }
  ClusterRoom room;
  room.cap = static_cast<std::size_t>(options.cap);
  room.budget = options.budget.get();
  if (room.bounded()) {
    const auto rowOf = [&](arma::uword q) {
      return std::pair<const arma::mat&, arma::uword>(similarity, q);
    };
    attachLeftoversWithinRoom(rowOf, remaining, room, result.labels, chosen);
  } else {
    for (arma::uword i = 0; i < remaining.n_elem; ++i) {
      const arma::uword q = remaining(i);
      result.labels(q) = result.labels(mostSimilarCamera(similarity, q, result.labels, 0));
    }
  }
  return result;
}

namespace {

// The similarity among `cameras` (in that order), with `local` mapping a camera to its
// position there or -1 (left as it was found); each column keeps the storage order.
SparseSimilarity restrictSimilarity(const SparseSimilarity& similarity, const arma::uvec& cameras,
                                    std::vector<int>& local) {
  const std::size_t m = cameras.n_elem;
  for (std::size_t k = 0; k < m; ++k) local[cameras(k)] = static_cast<int>(k);
  SparseSimilarity sub;
  sub.n = m;
  sub.begin.resize(m + 1);
  sub.begin[0] = 0;
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t c = cameras(k);
    for (std::size_t e = similarity.begin[c]; e < similarity.begin[c + 1]; ++e) {
      const int j = local[static_cast<std::size_t>(similarity.index[e])];
      if (j < 0) continue;
      sub.index.push_back(j);
      sub.value.push_back(similarity.value[e]);
    }
    sub.begin[k + 1] = sub.index.size();
  }
  for (std::size_t k = 0; k < m; ++k) local[cameras(k)] = -1;
  return sub;
}

// Camera q's row of the whole matrix, as a 1 by n matrix.
arma::mat wholeRow(const SparseSimilarity& similarity, arma::uword q) {
  arma::mat row(1, similarity.n, arma::fill::zeros);
  row(0, q) = 1.0;
  for (std::size_t e = similarity.begin[q]; e < similarity.begin[q + 1]; ++e)
    row(0, static_cast<arma::uword>(similarity.index[e])) =
        static_cast<double>(similarity.value[e]);
  return row;
}

// The whole matrix among `cameras`: entry (a, b) is that of cameras(a) and cameras(b).
arma::mat wholeBlock(const SparseSimilarity& similarity, const arma::uvec& cameras,
                     std::vector<int>& local) {
  const arma::uword m = cameras.n_elem;
  arma::mat block(m, m, arma::fill::zeros);
  for (arma::uword k = 0; k < m; ++k) local[cameras(k)] = static_cast<int>(k);
  for (arma::uword b = 0; b < m; ++b) {
    block(b, b) = 1.0;
    const std::size_t c = cameras(b);
    for (std::size_t e = similarity.begin[c]; e < similarity.begin[c + 1]; ++e) {
      const int a = local[static_cast<std::size_t>(similarity.index[e])];
      if (a >= 0) block(static_cast<arma::uword>(a), b) = static_cast<double>(similarity.value[e]);
    }
  }
  for (arma::uword k = 0; k < m; ++k) local[cameras(k)] = -1;
  return block;
}

}  // namespace

ClusterExtraction extractClusters(const SparseSimilarity& similarity,
                                  const ClusteringOptions& options, long long neverOverlap,
                                  StageCounter* counter) {
  options.check();
  if (options.budget && options.budget->cost.size() != similarity.n) {
    throw InternalError("clusterCameras(): budget does not cost every camera");
  }
  const int maxsize = options.maxSize;
  const int minsize = options.minSize;
  const int noverlap = options.overlap;
  const arma::uword n = similarity.n;
  ClusterExtraction result;
  result.labels.zeros(n);
  std::vector<arma::uvec>& chosen = result.chosen;
  std::vector<int> local(n, -1);

  const std::uint32_t minimum = static_cast<std::uint32_t>(minsize);
  arma::uvec remaining = n > 0 ? arma::regspace<arma::uvec>(0, n - 1) : arma::uvec();
  startCounting(counter, n);
  while (!remaining.is_empty() && remaining.n_elem >= minimum) {
    arma::uvec selected;
    arma::uvec rest;
    const arma::vec x =
        replicatorWeights(restrictSimilarity(similarity, remaining, local), options.threads);
    selectDominantSet(x, selected, rest, maxsize, minsize, options.budget.get(), remaining);
    const arma::uvec members = remaining.elem(selected);
    result.labels.elem(members).fill(chosen.size() + 1);
    if (noverlap > 0) {
      // Positions within the cluster stand for its cameras, camera `neverOverlap` too.
      long long never = -1;
      for (arma::uword k = 0; k < members.n_elem; ++k) {
        if (static_cast<long long>(members(k)) == neverOverlap) never = static_cast<long long>(k);
      }
      const arma::uvec positions = arma::regspace<arma::uvec>(0, members.n_elem - 1);
      const arma::uvec picks =
          chooseOverlapCameras(wholeBlock(similarity, members, local), positions, noverlap, never);
      chosen.push_back(arma::uvec(members.elem(picks)));
    } else {
      chosen.emplace_back();
    }
    count(counter, selected.n_elem);
    remaining =
        selected.n_elem < remaining.n_elem ? arma::uvec(remaining.elem(rest)) : arma::uvec();
  }

  if (chosen.empty() && n > 0) {
    result.labels.ones();
    chosen.emplace_back();
    remaining.reset();
  }
  // Fewer than minsize cameras are left over: each gets its whole row.
  arma::mat row;
  const auto rowOf = [&](arma::uword q) {
    row = wholeRow(similarity, q);
    return std::pair<const arma::mat&, arma::uword>(row, 0);
  };
  ClusterRoom room;
  room.cap = static_cast<std::size_t>(options.cap);
  room.budget = options.budget.get();
  if (room.bounded()) {
    attachLeftoversWithinRoom(rowOf, remaining, room, result.labels, chosen);
  } else {
    for (arma::uword i = 0; i < remaining.n_elem; ++i) {
      const arma::uword q = remaining(i);
      const auto [values, r] = rowOf(q);
      result.labels(q) = result.labels(mostSimilarCamera(values, r, result.labels, 0));
    }
  }
  return result;
}

Clusters clusterCameras(const arma::mat& similarity, const ClusteringOptions& options,
                        StageCounter* counter) {
  ClusterExtraction extraction = extractClusters(similarity, options, 0, counter);
  const arma::uword n = similarity.n_rows;
  const std::size_t K = extraction.chosen.size();
  Clusters result;
  result.labels.resize(n);
  result.members.resize(K);
  for (arma::uword q = 0; q < n; ++q) {
    const int label = static_cast<int>(extraction.labels(q)) - 1;
    result.labels[q] = label;
    result.members[static_cast<std::size_t>(label)].push_back(static_cast<int>(q));
  }
  // With one cluster there is no other cluster for an overlap camera to join.
  result.overlaps.resize(K);
  if (K >= 2) {
    for (std::size_t r = 0; r < K; ++r) {
      for (arma::uword q : extraction.chosen[r]) result.overlaps[r].push_back(static_cast<int>(q));
    }
    placeOverlapCameras(similarity, result, options.threads, options.cap, options.budget.get());
  }

  // The leftover cameras joined their clusters above.
  if (counter) counter->done.store(n, std::memory_order_relaxed);
  return result;
}

}  // namespace korvane
