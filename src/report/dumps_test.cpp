/*
 * Tests the text files that the report writers leave on disk, byte for byte where the layout
 * matters. Each test hands small or generated data to a writer, pointed at a fresh temporary
 * directory, then reads the file back and compares it with literal text or with text built by
 * standard streams. Further tests cover empty input, paths that cannot be written and a write that
 * fails partway, the last by swapping in a replacement write function.
 */
#include "report/dumps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/output_file.h"
#include "util/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

class Dumps : public ::testing::Test {
 protected:
  void SetUp() override { prefix_ = dir_.string() + "/"; }
  // The write function is global state, so it is reset after every test, even one that stopped
  // before its own reset.
  void TearDown() override { setOutputWriteFunctionForTesting(nullptr); }

  std::string read(const std::string& name) const {
    EXPECT_TRUE(fs::exists(dir_ / name)) << name;
    return readText(dir_ / name);
  }

  TempDir temp_;
  // Refers into temp_, so it has to stay declared after it.
  const fs::path& dir_ = temp_.path;
  std::string prefix_;
};

Point3D point(float x, float y, float z, int r, int g, int b) {
  Point3D p;
  p.x = x;
  p.y = y;
  p.z = z;
  p.r = r;
  p.g = g;
  p.b = b;
  return p;
}

Camera cameraWithCentre(float x, float y, float z) {
  Camera c;
  c.C = {x, y, z};
  return c;
}

// The layout written with stream formatting, one insertion per value.
std::string streamMatrix(const arma::mat& m, int n) {
  std::ostringstream s;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j)
      s << std::left << std::setw(10) << std::fixed << std::setprecision(5) << m(i, j);
    s << '\n';
  }
  return s.str();
}

TEST_F(Dumps, TwoCameraMatrixIsTwoLinesOfTwentyCharacters) {
  const arma::mat m = {{1.0, 0.25}, {0.25, 1.0}};
  writeSimilarityMatrix(m, 2, prefix_, 1);
  EXPECT_EQ(read("camerasimilaritymatrix.txt"), "1.00000   0.25000   \n0.25000   1.00000   \n");
}

TEST_F(Dumps, MatrixLinesAreRowsAndOnlyTheFirstNAreWritten) {
  // Not symmetric, so swapping rows and columns would show: the first line must hold 0.1 and 0.2,
  // not 0.1 and 0.4.
  const arma::mat m = {{0.1, 0.2, 0.3}, {0.4, 0.5, 0.6}, {0.7, 0.8, 0.9}};
  writeSimilarityMatrix(m, 2, prefix_, 1);
  EXPECT_EQ(read("camerasimilaritymatrix.txt"), "0.10000   0.20000   \n0.40000   0.50000   \n");
  // Size zero replaces the earlier content with an empty file.
  writeSimilarityMatrix(m, 0, prefix_, 1);
  EXPECT_EQ(read("camerasimilaritymatrix.txt"), "");
}

TEST_F(Dumps, LargeMatrixMatchesStreamFormattingOnEveryThreadCount) {
  // Large enough for many chunks and a reused window; odd values test rounding and signs.
  const int n = 1100;
  arma::mat m(n, n);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  // -0.0 and -0.000004 both print as -0.00000, keeping the sign, while 1234567.125 prints as
  // 1234567.12500, 13 characters that overflow the field and push the rest of the line along.
  const double odd[] = {-0.0, 0.000005, 0.0000149999, 0.000025, -0.000004, 1234567.125, -99999.5};
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      // Scatters the odd values over about one entry in 97: in row 0, columns 0, 97 and 194 take
      // odd[0], odd[6] and odd[5].
      m(i, j) = (i * 7 + j) % 97 == 0 ? odd[(i + j) % 7] : static_cast<double>(unit(rng));
    }
  }
  const std::string expected = streamMatrix(m, n);
  for (int threads : {1, 4}) {
    writeSimilarityMatrix(m, n, prefix_, threads);
    // Compared inside EXPECT_TRUE because a mismatch under EXPECT_EQ would print texts of some 12
    // million characters.
    EXPECT_TRUE(read("camerasimilaritymatrix.txt") == expected) << threads << " threads";
  }
}

TEST_F(Dumps, PointAndCameraLinesFillEveryField) {
  const std::vector<Point3D> points = {point(1.5f, -0.25f, 12.0f, 255, 128, 0),
                                       point(-12345.678f, 123456.5f, 0.0f, -3, 0, 7)};
  const std::vector<Camera> cameras = {cameraWithCentre(-0.0f, 1.0f, -0.0001f),
                                       cameraWithCentre(0.0625f, 0.0015f, -98765.4321f)};
  writePointsAndCameras(points, cameras, prefix_);
  // -12345.678 and 123456.500 are exactly 10 characters, so no blank separates them from the next
  // field.
  EXPECT_EQ(read("points.txt"),
            "1.500     -0.250    12.000    255       128       0         \n"
            "-12345.678123456.5000.000     -3        0         7         \n");
  // 0.0625 is an exact tie and goes to the even digit, 0.062; -98765.4321 has no exact float, and
  // the nearest one prints as -98765.430.
  EXPECT_EQ(read("cameras.txt"),
            "-0.000    1.000     -0.000    \n"
            "0.062     0.002     -98765.430\n");
}

TEST_F(Dumps, PointLinesOfManyChunksComeInListOrderForEveryThreadCount) {
  // Enough points for several chunks, each line telling its point.
  std::vector<Point3D> points;
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    points.push_back(point(static_cast<float>(i), 0.5f, -1.0f, i % 256, 0, 1));
    std::ostringstream line;
    // The number and its ".000" are joined first because setw pads only the next insertion. Floats
    // hold whole numbers of this size exactly, so the text is exact too.
    line << std::left << std::setw(10) << (std::to_string(i) + ".000") << std::setw(10) << "0.500"
         << std::setw(10) << "-1.000" << std::setw(10) << (i % 256) << std::setw(10) << 0
         << std::setw(10) << 1 << "\n";
    expected += line.str();
  }
  for (int threads : {1, 4}) {
    writePointsAndCameras(points, {cameraWithCentre(1, 2, 3)}, prefix_, threads);
    EXPECT_TRUE(read("points.txt") == expected) << threads << " threads";
  }
}

TEST_F(Dumps, EmptyListsGiveEmptyFiles) {
  writePointsAndCameras({}, {}, prefix_);
  writeSimilarityMatrix(arma::mat(), 0, prefix_, 4);
  for (const char* name : {"points.txt", "cameras.txt", "camerasimilaritymatrix.txt"}) {
    EXPECT_TRUE(fs::exists(dir_ / name)) << name;
    EXPECT_EQ(read(name), "") << name;
  }
}

TEST_F(Dumps, EmptyOutputDirWritesIntoTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  writeSimilarityMatrix(arma::mat(1, 1, arma::fill::ones), 1, "", 1);
  writePointsAndCameras({point(1, 2, 3, 4, 5, 6)}, {cameraWithCentre(1, 2, 3)}, "");
  // The working directory belongs to the whole process, so it is put back before the checks.
  fs::current_path(before);
  EXPECT_EQ(read("camerasimilaritymatrix.txt"), "1.00000   \n");
  // Six fields of 10 characters and a newline make 61; the three fields of a camera make 31.
  EXPECT_EQ(read("points.txt").size(), 61u);
  EXPECT_EQ(read("cameras.txt").size(), 31u);
}

TEST_F(Dumps, UnwritableDirectoryThrowsErrorNamingTheFile) {
  // A regular file used as a directory fails differently from a missing one, and both must end in
  // an Error.
  std::ofstream(dir_ / "plain") << "x";
  for (const std::string& outputDir : {prefix_ + "missing/", prefix_ + "plain/"}) {
    try {
      writeSimilarityMatrix(arma::mat(1, 1, arma::fill::ones), 1, outputDir, 1);
      ADD_FAILURE() << "no error for " << outputDir;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(outputDir + "camerasimilaritymatrix.txt"),
                std::string::npos)
          << e.what();
    }
    try {
      // Even empty lists must create their files, so the failure shows without any data;
      // points.txt comes first and is the one named.
      writePointsAndCameras({}, {}, outputDir);
      ADD_FAILURE() << "no error for " << outputDir;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(outputDir + "points.txt"), std::string::npos)
          << e.what();
    }
  }
}

TEST_F(Dumps, PointsAreCompleteBeforeCamerasAreWritten) {
  // A directory in the way of cameras.txt makes only that file fail.
  fs::create_directory(dir_ / "cameras.txt");
  try {
    writePointsAndCameras({point(1, 2, 3, 4, 5, 6)}, {cameraWithCentre(1, 2, 3)}, prefix_);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("cameras.txt"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read("points.txt").size(), 61u);
}

// How many more calls to failingWrite succeed; atomic so that the count holds whichever thread
// writes.
std::atomic<int> writesLeft{0};

ssize_t failingWrite(int fd, const void* data, std::size_t size) {
  // fetch_sub returns the value before the decrement: starting from 1, the first call writes, the
  // second sees 0 and fails, and later ones see negative values and fail too.
  if (writesLeft.fetch_sub(1) <= 0) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, data, size);
}

TEST_F(Dumps, FailedWriteDuringParallelFormattingThrowsAndLeavesNoFile) {
  // The matrix has to be large enough to need more than one write call, or the failure is never
  // reached.
  const int n = 1100;
  const arma::mat m(n, n, arma::fill::value(0.5));
  writesLeft = 1;
  setOutputWriteFunctionForTesting(failingWrite);
  EXPECT_THROW(writeSimilarityMatrix(m, n, prefix_, 4), Error);
  setOutputWriteFunctionForTesting(nullptr);
  // Checks the whole directory, so a leftover under another name would fail the test as well.
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace korvane
