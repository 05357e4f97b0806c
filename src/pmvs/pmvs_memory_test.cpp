#include "pmvs/pmvs_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvane {
namespace {

// The measured pmvs2 runs the estimate was fitted to, read where the project's shared
// data lies (beside the checkout) or where KORVANE_PMVS_MEMORY_DATA names it.
std::filesystem::path measurementsPath() {
  if (const char* path = std::getenv("KORVANE_PMVS_MEMORY_DATA")) return path;
  return std::filesystem::path(KORVANE_SOURCE_DIR) / ".." / "shared" / "data" / "pmvs-memory" /
         "measurements.tsv";
}

struct MeasuredRun {
  std::string name;
  std::size_t images = 0;
  double pixels = 0;
  PmvsOptions pmvs;
  double peakMb = 0;
};

std::vector<MeasuredRun> readRuns(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  std::vector<MeasuredRun> runs;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    if (f.size() < 16) continue;
    MeasuredRun r;
    r.images = std::stoul(f[0]);
    r.pixels = std::stod(f[1]) * std::stod(f[2]);
    r.pmvs.level = std::stoi(f[4]);
    r.pmvs.csize = std::stoi(f[5]);
    r.pmvs.wsize = std::stoi(f[6]);
    r.pmvs.cpu = std::stoi(f[7]);
    r.peakMb = std::stod(f[8]);
    r.name = f[11];
    runs.push_back(r);
  }
  return runs;
}

// The estimate against every measured run: never below a measured peak (the guarantee
// a budget rests on), and at most 30 % above it, a median of about 16 %. A model that
// drifts (a coefficient lost, a term in the wrong unit) breaks one side or the other.
TEST(PmvsMemory, EstimateCoversEveryMeasuredRunAndStaysWithinAThirdAboveIt) {
  const std::filesystem::path path = measurementsPath();
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no measurements at " << path;
  const std::vector<MeasuredRun> runs = readRuns(path);
  ASSERT_EQ(runs.size(), 56u);
  std::vector<double> errors;
  for (const MeasuredRun& r : runs) {
    const std::vector<double> pixels(r.images, r.pixels);
    const double estimateMb = static_cast<double>(estimatePmvsPeak(pixels, r.pmvs)) / 1024.0;
    const double error = estimateMb / r.peakMb - 1.0;
    EXPECT_GE(error, 0.0) << r.name << ": estimate " << estimateMb << " MB, measured " << r.peakMb;
    EXPECT_LT(error, 0.30) << r.name << ": estimate " << estimateMb << " MB, measured " << r.peakMb;
    errors.push_back(error);
  }
  std::sort(errors.begin(), errors.end());
  const double median = (errors[27] + errors[28]) / 2;
  EXPECT_LT(median, 0.18);
  std::cout << "measured runs: estimate above the measured peak by a median of " << median * 100
            << " %, at most " << errors.back() * 100 << " %\n";
}

TEST(PmvsMemory, EstimateIsFixedPlusImagesPlusTheLargestThreadTermInAnyOrder) {
  const PmvsOptions pmvs;
  const std::vector<double> pixels{0.3e6, 24e6, 1.2e6, 1.2e6};
  std::uint64_t sum = pmvsFixedCost(pmvs);
  std::uint64_t thread = 0;
  for (double p : pixels) {
    sum += pmvsImageCost(p, pmvs).perImage;
    thread = std::max(thread, pmvsImageCost(p, pmvs).perThread);
  }
  EXPECT_EQ(estimatePmvsPeak(pixels, pmvs), sum + thread);
  std::vector<double> reversed(pixels.rbegin(), pixels.rend());
  EXPECT_EQ(estimatePmvsPeak(reversed, pmvs), sum + thread);
}

// pmvs2 keeps every image whole whatever the level: a higher level lowers the estimate,
// but never below the full-resolution term; more threads raise it.
TEST(PmvsMemory, LevelCellsAndThreadsMoveTheEstimateTheWayTheMeasurementsDo) {
  const std::vector<double> pixels(80, 4.9e6);
  PmvsOptions level1, level2, csize4, cpu1;
  level2.level = 2;
  csize4.csize = 4;
  cpu1.cpu = 1;
  EXPECT_LT(estimatePmvsPeak(pixels, level2), estimatePmvsPeak(pixels, level1));
  EXPECT_GT(estimatePmvsPeak(pixels, level2) / 1024, 80 * 4.9 * 4.2);
  EXPECT_LT(estimatePmvsPeak(pixels, csize4), estimatePmvsPeak(pixels, level1));
  EXPECT_LT(estimatePmvsPeak(pixels, cpu1), estimatePmvsPeak(pixels, level1));
}

}  // namespace
}  // namespace korvane
