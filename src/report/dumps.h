#pragma once

#include <armadillo>
#include <string>
#include <vector>

#include "scene/scene.h"

namespace korvane {

// Writes outputDir + "camerasimilaritymatrix.txt": rows 0..n-1 of `similarity`, columns
// 0..n-1, each entry fixed with 5 decimals, left-adjusted in a 10-character field. The text
// is formatted on up to `threads` threads and is the same for every thread count. n must not
// exceed either dimension (InternalError). Throws Error naming the file when it cannot
// be written; the file then keeps its earlier content or stays absent.
void writeSimilarityMatrix(const arma::mat& similarity, int n, const std::string& outputDir,
                           int threads);

// Writes outputDir + "points.txt" (x y z with 3 decimals, then r g b) and, once that is
// complete and in place, outputDir + "cameras.txt" (the centre C with 3 decimals), one
// line per record in list order, 10-character left-adjusted fields, formatted on up to
// `threads` threads (the bytes do not depend on it). Throws Error naming the file that
// cannot be written.
void writePointsAndCameras(const std::vector<Point3D>& points, const std::vector<Camera>& cameras,
                           const std::string& outputDir, int threads = 1);

}  // namespace korvane
