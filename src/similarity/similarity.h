#pragma once

// Module similarity: the camera-by-camera similarity from the angles at which
// cameras see shared points, as a whole matrix, a part's block or entries on
// demand, and the co-visibility graph (covisibility.h) that the partitioned run
// splits. It depends on scene/ and util/ only, never on the clustering or on any
// writer.

#include <armadillo>
#include <cstddef>
#include <ostream>
#include <vector>

#include "scene/scene.h"
#include "util/progress.h"

namespace korvane {

// Which points a pair of cameras is compared over.
enum class SimilarityMode {
  Union,   // every point that either camera observes (the default)
  Shared,  // only the points that both cameras observe; 0 when there is none
};

// The settings of the similarity stage.
struct SimilarityOptions {
  SimilarityMode mode = SimilarityMode::Union;
  int threads = 1;  // threads computing rows; at least 1

  // Throws InternalError naming the first setting out of its bounds.
  void check() const;
};

// Fills `similarity` (resized to n by n, n = cameras.size()) with the camera-pair
// similarities: 1 on the diagonal; off the diagonal the mean, over the points of the pair,
// of exp(-(angle/30 degrees)^2), the angle at the point between the directions to the two
// camera centres, in single precision and widened to double; symmetric bit for bit. Union
// takes a point listed m and m' times by the two cameras max(m, m') times, Shared min(m, m')
// times. Point indices in the cameras' lists must be valid; the lists are not changed.
// Writes the line "Computing similarities for Camera  i" for every camera, in camera order,
// to `progress`, each flushed once rows 0..i are done. Rows are computed on up to `threads`
// threads (1: none is started); the result does not depend on the thread count.
void buildSimilarityMatrix(const std::vector<Point3D>& points, const std::vector<Camera>& cameras,
                           arma::mat& similarity, int threads, std::ostream& progress,
                           SimilarityMode mode = SimilarityMode::Union);

// The same with the mode and thread count of `options`, which must pass check().
// Counts the finished work on `counter` (camera pairs and rows in the union
// mode, rows in the shared one) when one is given.
void buildSimilarityMatrix(const std::vector<Point3D>& points, const std::vector<Camera>& cameras,
                           arma::mat& similarity, const SimilarityOptions& options,
                           std::ostream& progress, StageCounter* counter = nullptr);

// The entries (q, others[o]) of the matrix that buildSimilarityMatrix makes from the same
// points and cameras, bit for bit, computed for these pairs only (1 for q itself), on the
// calling thread. Every index must name a camera of `cameras`.
std::vector<double> cameraSimilarities(const std::vector<Point3D>& points,
                                       const std::vector<Camera>& cameras, int q,
                                       const std::vector<int>& others,
                                       SimilarityMode mode = SimilarityMode::Union);

// The similarity of the shared mode stored by its co-visible pairs: column c holds the
// cameras that share a point with c, ascending, each with the single-precision mean that
// the whole matrix widens to its entry for the pair (so the same number, bit for bit, once
// widened; half the bytes to stream). The diagonal (1) is not stored; pairs not stored are
// 0. The matrix is symmetric, so column c is also row c.
struct SparseSimilarity {
  std::size_t n = 0;
  std::vector<std::size_t> begin;  // column c: entries [begin[c], begin[c + 1])
  std::vector<int> index;
  std::vector<float> value;

  std::size_t stored() const { return index.size(); }
};

// The shared-mode similarity of `cameras` as buildSimilarityMatrix makes it, stored
// sparsely, in time and memory that grow with the co-visible pairs, on up to `threads`
// threads; the same for every thread count. Counts the finished rows on `counter`
// when one is given.
SparseSimilarity buildSparseSharedSimilarity(const std::vector<Point3D>& points,
                                             const std::vector<Camera>& cameras, int threads,
                                             StageCounter* counter = nullptr);

// Test hook: computes the cosines of the union mode with the plain loop that machines without
// vector instructions use, instead of the vector version (false restores it).
void useScalarCosinesForTesting(bool scalar);

}  // namespace korvane
