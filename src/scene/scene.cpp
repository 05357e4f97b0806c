/*
 * Computes a camera's centre from its pose, stepping by three through row-major R to apply the
 * transpose.
 */
#include "scene/scene.h"

namespace korvane {

void cameraSetCfromT(Camera& camera) {
  const auto& R = camera.R;
  const auto& T = camera.T;
  for (int i = 0; i < 3; ++i) {
    const float p = R[i] * T[0];
    const float q = R[i + 3] * T[1];
    const float s = p + q;
    const float u = R[i + 6] * T[2];
    const float v = s + u;
    camera.C[i] = -v;
  }
}

}  // namespace korvane
