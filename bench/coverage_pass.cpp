// Times the coverage pass on the clusters of a finished run, as "key value" lines:
// the seconds of the pass alone (the least of `repeat` runs), the cameras added,
// the clusters opened, the stereo points and those covered before and after, and
// the largest cluster before and after.
//
//   coverage_pass bundle.rd.out clusters_matrix.txt target cap minsize [repeat]
//
// A large run's clusters_members.txt (one line of camera numbers per cluster) may stand
// in for the matrix.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "clustering/coverage.h"
#include "scene/bundle_reader.h"
#include "util/error.h"

namespace {

std::vector<std::vector<int>> readMatrix(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw korvane::Error(path + ": cannot be read");
  std::vector<std::vector<int>> members;
  std::string line;
  if (path.ends_with("clusters_members.txt")) {
    while (std::getline(in, line)) {
      std::istringstream row(line);
      members.emplace_back();
      for (int q = 0; row >> q;) members.back().push_back(q);
    }
    return members;
  }
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '[') continue;
    std::istringstream row(line);
    members.emplace_back();
    int value = 0;
    for (int q = 0; row >> value; ++q) {
      if (value != 0) members.back().push_back(q);
    }
  }
  return members;
}

std::size_t largest(const std::vector<std::vector<int>>& members) {
  std::size_t size = 0;
  for (const auto& m : members) size = std::max(size, m.size());
  return size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: coverage_pass bundle.rd.out clusters_matrix.txt target cap minsize "
                 "[repeat]\n";
    return 2;
  }
  try {
    korvane::Scene scene;
    korvane::BundleFile bundle = korvane::openBundleFile(argv[1]);
    korvane::parseBundle(bundle, argv[1], scene, 1);
    const std::vector<std::vector<int>> given = readMatrix(argv[2]);
    korvane::CoverageOptions options;
    options.target = std::atof(argv[3]);
    options.cap = std::strtoul(argv[4], nullptr, 10);
    options.minClusterSize = std::strtoul(argv[5], nullptr, 10);
    const int repeat = argc > 6 ? std::atoi(argv[6]) : 1;

    double best = -1;
    korvane::CoverageResult result;
    std::vector<std::vector<int>> members;
    for (int r = 0; r < std::max(repeat, 1); ++r) {
      members = given;
      const auto start = std::chrono::steady_clock::now();
      result = korvane::addCoverageCameras(members, scene, options);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (best < 0 || seconds < best) best = seconds;
    }
    std::cout << "seconds " << best << "\nadded " << result.camerasAdded << "\nopened "
              << result.clustersOpened << "\nstereo " << result.stereoPoints << "\nbefore "
              << result.coveredBefore << "\nafter " << result.coveredAfter << "\nreached "
              << result.reached << "\nlargest_before " << largest(given) << "\nlargest_after "
              << largest(members) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "coverage_pass: " << e.what() << "\n";
    return 1;
  }
}
