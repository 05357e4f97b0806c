/*
 * Pins down the camera centre computation bit for bit: exact small-integer examples, the sign of a
 * zero result, and the rounding of each intermediate step.
 */
#include "scene/scene.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvane {
namespace {

struct CentreCase {
  std::array<float, 9> R;
  std::array<float, 3> T;
  std::array<float, 3> C;
};

TEST(CameraCentre, WorkedExamples) {
  const CentreCase cases[] = {
      {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 2, 3}, {-1, -2, -3}},
      // The transpose matters: the untransposed product would give (-2, 1, -3).
      {{0, 1, 0, -1, 0, 0, 0, 0, 1}, {1, 2, 3}, {2, -1, -3}},
  };
  for (const auto& c : cases) {
    Camera cam;
    cam.R = c.R;
    cam.T = c.T;
    cameraSetCfromT(cam);
    EXPECT_EQ(cam.C, c.C);
  }
}

TEST(CameraCentre, ZeroTranslationGivesNegativeZero) {
  Camera cam;
  cam.R = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  cam.T = {0, 0, 0};
  cameraSetCfromT(cam);
  // Negative zero compares equal to 0.0f, so the sign bit needs a check of its own.
  for (float c : cam.C) {
    EXPECT_EQ(c, 0.0f);
    EXPECT_TRUE(std::signbit(c));
  }
}

TEST(CameraCentre, RoundsEveryStepInSinglePrecision) {
  Camera cam;
  cam.R = {0.1f, 0.7f, 0.3f, 0.2f, 0.9f, 0.4f, 0.3f, 0.1f, 0.8f};
  cam.T = {1.1f, -2.3f, 3.7f};
  cameraSetCfromT(cam);
  for (int i = 0; i < 3; ++i) {
    // Storing each step in a volatile float forces it to single precision and keeps the compiler
    // from fusing a product and a sum, which would round once instead of twice.
    volatile float p = cam.R[i] * cam.T[0];
    volatile float q = cam.R[i + 3] * cam.T[1];
    volatile float s = p + q;
    volatile float u = cam.R[i + 6] * cam.T[2];
    volatile float v = s + u;
    EXPECT_EQ(cam.C[i], -v);
  }
}

}  // namespace
}  // namespace korvane
