/*
 * Computes the similarities between one camera and a chosen list by sorting just those cameras
 * into blocks and running the pair kernel on each, reusing one scratch for the whole list.
 */
#include <cstddef>
#include <vector>

#include "similarity/similarity.h"
#include "similarity/similarity_kernels.h"

namespace korvane {

using namespace similarity_kernels;

std::vector<double> cameraSimilarities(const std::vector<Point3D>& points,
                                       const std::vector<Camera>& cameras, int q,
                                       const std::vector<int>& others, SimilarityMode mode) {
  // Block 0 is q, block 1 + o is others[o].
  const auto cameraAt = [&](std::size_t b) -> const Camera& {
    return cameras[static_cast<std::size_t>(b == 0 ? q : others[b - 1])];
  };
  const Observations obs = sortObservations(points, others.size() + 1, cameraAt, 1);
  Scratch scratch;
  std::vector<double> result(others.size());
  for (std::size_t o = 0; o < others.size(); ++o) {
    const int c = others[o];
    const std::size_t b = o + 1;
    if (c == q) {
      result[o] = 1.0;
    } else if (q < c) {
      result[o] = pairSimilarity(obs, 0, b, cameraAt(0).C, cameraAt(b).C, mode, scratch);
    } else {
      // The matrix computes a pair in its lower camera's row, so that camera goes first: q = 5
      // against c = 2 passes block b before block 0.
      result[o] = pairSimilarity(obs, b, 0, cameraAt(b).C, cameraAt(0).C, mode, scratch);
    }
  }
  return result;
}

}  // namespace korvane
