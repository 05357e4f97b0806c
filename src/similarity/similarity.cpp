/*
 * Scores how alike each two cameras are, as a full symmetric matrix or as sparse columns.
 * Observations are first sorted per camera; the shared mode and the sparse form also invert them
 * into observers per point. Rows then run in parallel, and row i handles only the cameras after i,
 * so each pair is computed once, by its lower camera, and mirrored. Working buffers come from a
 * pool and pass from row to row, which is why the shared rows must hand theirs back zeroed.
 */
#include "similarity/similarity.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "similarity/similarity_kernels.h"
#include "util/error.h"
#include "util/parallel.h"
#include "util/scratch_pool.h"

namespace korvane {
namespace {

using namespace similarity_kernels;

// Prints the progress line of row i once rows 0..i are all finished, so the lines come in
// camera order whatever order the threads finish in.
class Progress {
 public:
  // Announces the total that the calls of rowDone add up to. For 4 cameras in pair mode that is 4
  // * 5 / 2 = 10, matching the rows' shares 4 + 3 + 2 + 1.
  Progress(std::ostream& out, std::size_t rows, StageCounter* counter, bool pairs)
      : out_(out), done_(rows, 0), counter_(counter), pairs_(pairs) {
    const std::uint64_t n = rows;
    startCounting(counter_, pairs_ ? n * (n + 1) / 2 : n);
  }
  // To be called once per row, from whichever thread finished it. If the rows finish in the order
  // 2, 0, 1, the first call prints nothing, the second prints row 0, and the third prints rows 1
  // and 2.
  void rowDone(std::size_t i) {
    // Row i of the union pairs camera i with each later one: its share of the work.
    count(counter_, pairs_ ? done_.size() - i : 1);
    std::lock_guard<std::mutex> lock(mutex_);
    done_[i] = 1;
    while (next_ < done_.size() && done_[next_]) {
      line_ = "Computing similarities for Camera  ";
      line_ += std::to_string(next_);
      line_ += '\n';
      out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
      out_.flush();
      ++next_;
    }
  }

 private:
  std::ostream& out_;
  std::mutex mutex_;
  std::vector<char> done_;
  // Rows below this are already printed. Like done_ and line_, it is touched in rowDone only under
  // the mutex.
  std::size_t next_ = 0;
  std::string line_;
  StageCounter* counter_;
  bool pairs_;
};

// Writes the diagonal and both triangles, so `similarity` may hold anything on entry, but it must
// already be n by n because the writes go through its raw memory.
void buildUnion(const Observations& obs, const std::vector<Camera>& cameras, arma::mat& similarity,
                int threads, Progress& progress) {
  const std::size_t n = cameras.size();
  double* mem = similarity.memptr();
  const CrossCosines crossCosines = chooseCrossCosines();
  ScratchPool<Scratch> pool;
  parallelFor(n, threads, [&](std::size_t i) {
    auto scratch = pool.acquire([] { return std::make_unique<Scratch>(); });
    // Sized for the longest block of all cameras, so the buffers fit every partner j without
    // another resize in the inner loop.
    scratch->entriesA.resize(obs.longestBlock);
    scratch->entriesB.resize(obs.longestBlock);
    scratch->merged.resize(2 * obs.longestBlock + kMerges);
    Entry* entriesA = scratch->entriesA.data();
    Entry* entriesB = scratch->entriesB.data();
    const std::size_t bi = obs.begin[i];
    const std::size_t ni = static_cast<std::size_t>(obs.count[i]);
    mem[i * n + i] = 1.0;
    for (std::size_t j = i + 1; j < n; ++j) {
      const std::size_t bj = obs.begin[j];
      const std::size_t nj = static_cast<std::size_t>(obs.count[j]);
      // Each camera's observations are taken against the other camera's centre. The kernel runs
      // over the padded length, while unionSimilarity gets the true counts ni and nj.
      crossCosines(obs, bi, paddedLength(ni), cameras[j].C, entriesA);
      crossCosines(obs, bj, paddedLength(nj), cameras[i].C, entriesB);
      const double s = unionSimilarity(entriesA, ni, entriesB, nj, scratch->merged.data());
      // No other row writes these two elements, since the pair belongs to the smaller index; the
      // threads therefore need no lock on the matrix.
      mem[j * n + i] = s;
      mem[i * n + j] = s;
    }
    pool.release(std::move(scratch));
    progress.rowDone(i);
  });
}

// Row i of the shared mode above the diagonal: emit(j, entry) for every camera j > i that
// shares a point with i, in the order the row first meets them.
template <typename Emit>
void sharedRow(const Observations& obs, const Observers& inv, std::size_t i, Scratch& scratch,
               Emit&& emit) {
  // Both arrays must have one element per camera and be all zero on entry; the last loop restores
  // that for the next row.
  float* sum = scratch.sum.data();
  int* entries = scratch.entries.data();
  auto& touched = scratch.touched;
  touched.clear();
  const std::size_t b = obs.begin[i];
  const std::size_t end = b + static_cast<std::size_t>(obs.count[i]);
  // Ascending point order, so every pair's sum runs over its shared points in order.
  for (std::size_t e = b; e < end;) {
    const int k = obs.index[e];
    // A camera may list the same point several times in a row; the run's length is its
    // multiplicity, and the point is handled once.
    std::size_t next = e + 1;
    while (next < end && obs.index[next] == k) ++next;
    const int timesI = static_cast<int>(next - e);
    e = next;
    // The scan for camera i has no bound of its own: it relies on i being among the observers of
    // every point it lists. Going on from there yields only later cameras as long as the observers
    // are in ascending order.
    std::size_t o = inv.begin[static_cast<std::size_t>(k)];
    const std::size_t oEnd = inv.begin[static_cast<std::size_t>(k) + 1];
    while (inv.camera[o] != static_cast<int>(i)) ++o;
    const Direction a = inv.direction[o];
    for (++o; o < oEnd; ++o) {
      const std::size_t j = static_cast<std::size_t>(inv.camera[o]);
      // If i lists the point 3 times and j lists it 2 times, the pair counts it 2 times.
      const int times = std::min(timesI, inv.times[o]);
      // Must come before addSharedPoint: a zero entry count is what marks the first meeting with
      // j.
      if (entries[j] == 0) touched.push_back(static_cast<int>(j));
      addSharedPoint(sum[j], entries[j], times, a, inv.direction[o]);
    }
  }
  // Clearing just the touched cameras keeps the clean-up proportional to the neighbours found
  // instead of to n.
  for (int t : touched) {
    const std::size_t j = static_cast<std::size_t>(t);
    emit(j, sharedMean(sum[j], entries[j]));
    sum[j] = 0.0f;
    entries[j] = 0;
  }
}

void buildShared(const Observations& obs, const Observers& inv, std::size_t n,
                 arma::mat& similarity, int threads, Progress& progress) {
  double* mem = similarity.memptr();
  ScratchPool<Scratch> pool;
  parallelFor(n, threads, [&](std::size_t i) {
    auto scratch = pool.acquire([] { return std::make_unique<Scratch>(); });
    // Fills with zeros only when the scratch is new; a reused one already has n elements and
    // depends on sharedRow having cleared them.
    scratch->sum.resize(n, 0.0f);
    scratch->entries.resize(n, 0);
    mem[i * n + i] = 1.0;
    sharedRow(obs, inv, i, *scratch, [&](std::size_t j, float mean) {
      const double s = mean;
      mem[j * n + i] = s;
      mem[i * n + j] = s;
    });
    pool.release(std::move(scratch));
    progress.rowDone(i);
  });
}

void buildMatrix(const std::vector<Point3D>& points, const std::vector<Camera>& cameras,
                 arma::mat& similarity, int threads, std::ostream& progress, SimilarityMode mode,
                 StageCounter* counter) {
  const std::size_t n = cameras.size();
  const Observations obs = sortObservations(
      points, n, [&](std::size_t c) -> const Camera& { return cameras[c]; }, threads);
  Progress rows(progress, n, counter, mode == SimilarityMode::Union);
  if (mode == SimilarityMode::Union) {
    // The contents may stay uninitialised here, because buildUnion sets every element.
    similarity.set_size(n, n);
    buildUnion(obs, cameras, similarity, threads, rows);
  } else {
    // The zeros matter: buildShared writes only the diagonal and the pairs that share a point, and
    // all others must read as 0.
    similarity.zeros(n, n);
    const Observers inv = invertObservations(obs, points.size());
    buildShared(obs, inv, n, similarity, threads, rows);
  }
}

}  // namespace

void buildSimilarityMatrix(const std::vector<Point3D>& points, const std::vector<Camera>& cameras,
                           arma::mat& similarity, int threads, std::ostream& progress,
                           SimilarityMode mode) {
  buildMatrix(points, cameras, similarity, threads, progress, mode, nullptr);
}

void SimilarityOptions::check() const {
  if (threads < 1) throw InternalError("SimilarityOptions: threads below 1");
}

void buildSimilarityMatrix(const std::vector<Point3D>& points, const std::vector<Camera>& cameras,
                           arma::mat& similarity, const SimilarityOptions& options,
                           std::ostream& progress, StageCounter* counter) {
  // Checked before any work, so a bad thread count leaves the matrix untouched.
  options.check();
  buildMatrix(points, cameras, similarity, options.threads, progress, options.mode, counter);
}

// Holds each pair that shares a point twice, once in either camera's column, and no diagonal. The
// columns are built in two passes: one counts their lengths to place them, the other fills them.
SparseSimilarity buildSparseSharedSimilarity(const std::vector<Point3D>& points,
                                             const std::vector<Camera>& cameras, int threads,
                                             StageCounter* counter) {
  const std::size_t n = cameras.size();
  startCounting(counter, n);
  const Observations obs = sortObservations(
      points, n, [&](std::size_t c) -> const Camera& { return cameras[c]; }, threads);
  const Observers inv = invertObservations(obs, points.size());
  // Each row's entries above the diagonal, ascending, computed in the row of the lower
  // camera as the whole matrix computes them; then mirrored into the columns.
  std::vector<std::vector<std::pair<int, float>>> upper(n);
  ScratchPool<Scratch> pool;
  parallelFor(n, threads, [&](std::size_t i) {
    auto scratch = pool.acquire([] { return std::make_unique<Scratch>(); });
    scratch->sum.resize(n, 0.0f);
    scratch->entries.resize(n, 0);
    auto& row = upper[i];
    sharedRow(obs, inv, i, *scratch,
              [&](std::size_t j, float s) { row.emplace_back(static_cast<int>(j), s); });
    // sharedRow emits cameras in the order it meets them, so the row has to be sorted for the
    // columns to end ascending.
    std::sort(row.begin(), row.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    pool.release(std::move(scratch));
    count(counter, 1);
  });

  SparseSimilarity result;
  result.n = n;
  result.begin.assign(n + 1, 0);
  // Lengths are counted one slot ahead so that the running sum turns them into starts. With 3
  // cameras and the pairs (0,1) and (0,2), the slots hold 0, 2, 1, 1 and become 0, 2, 3, 4.
  for (std::size_t i = 0; i < n; ++i) {
    result.begin[i + 1] += upper[i].size();
    for (const auto& [j, s] : upper[i]) ++result.begin[static_cast<std::size_t>(j) + 1];
  }
  for (std::size_t c = 0; c < n; ++c) result.begin[c + 1] += result.begin[c];
  result.index.resize(result.begin[n]);
  result.value.resize(result.begin[n]);
  // Rows in ascending order: column j first receives the cameras i < j (ascending), then
  // its own row adds those above it, so every column ends ascending.
  std::vector<std::size_t> fill(result.begin.begin(), result.begin.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& [j, s] : upper[i]) {
      const std::size_t at = fill[static_cast<std::size_t>(j)]++;
      result.index[at] = static_cast<int>(i);
      result.value[at] = s;
    }
    for (const auto& [j, s] : upper[i]) {
      const std::size_t at = fill[i]++;
      result.index[at] = j;
      result.value[at] = s;
    }
    // Swapping with an empty vector frees the row's memory at once, which clear() would not do.
    std::vector<std::pair<int, float>>().swap(upper[i]);
  }
  return result;
}

}  // namespace korvane
