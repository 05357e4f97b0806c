#pragma once

#include <armadillo>
#include <string>
#include <vector>

#include "clustering/scene.h"

namespace korvane {

// Writes outputDir + "camerasimilaritymatrix.txt": rows 0..n-1 of `similarity`, each
// entry fixed with 5 decimals, left-adjusted in a 10-character field. The text is
// formatted on up to `threads` threads and is the same for every thread count.
void outputSimilarityMatrix(const arma::mat& similarity, int n, const std::string& outputDir,
                            int threads);

// Writes outputDir + "points.txt" (x y z with 3 decimals, then r g b) and then
// outputDir + "cameras.txt" (the centre C with 3 decimals), 10-character fields.
void outputPointsAndCameras(const std::vector<Point3D>& points, const std::vector<Camera>& cameras,
                            const std::string& outputDir);

}  // namespace korvane
