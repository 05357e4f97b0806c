/*
 * Checks that fuzz targets run on what a reader accepts or refuses. The void ones end in
 * failCheck, which aborts, so a caller goes on only when they hold; sameScene returns its answer
 * and leaves the message to the caller. checkScene walks the cameras first, then the points, and
 * ties the two together by comparing their observation totals at the end.
 */
#include "fuzz_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvane::fuzz {

void failCheck(const std::string& what) {
  std::fprintf(stderr, "check failed: %s\n", what.c_str());
  std::abort();
}

// A message shorter than the prefix gives a shorter substr and fails the comparison without
// throwing. An empty prefix matches any message, so then only the later checks count.
void checkMessage(std::string_view message, std::string_view prefix) {
  check(message.substr(0, prefix.size()) == prefix,
        "message does not start with '" + std::string(prefix) + "': " + std::string(message));
  check(message.size() > prefix.size(), "empty message");
  for (char c : message) {
    // Where char is signed, a byte such as 0xC3 would be negative and fail the lower bound; as
    // unsigned it is 195 and passes, so UTF-8 text is accepted. A newline is 10 and fails, which
    // keeps the message to one line.
    const unsigned char u = static_cast<unsigned char>(c);
    check(u >= 0x20 && u != 0x7f, "message holds a control character: " + std::string(message));
  }
}

namespace {

bool finite(float v) { return std::isfinite(v); }

// Unlike ==, this tells 0.0 from -0.0 and takes a NaN as equal to one with the same bits.
template <typename T>
bool sameBits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

}  // namespace

void checkScene(const Scene& scene) {
  const std::size_t n = scene.cameras.size();
  check(n >= 2 && scene.points.size() >= 2, "accepted fewer than 2 cameras or points");
  std::size_t views = 0;
  for (std::size_t q = 0; q < n; ++q) {
    const Camera& c = scene.cameras[q];
    check(c.id == static_cast<int>(q), "camera id is not its index");
    check(finite(c.focal) && finite(c.k1) && finite(c.k2), "camera value not finite");
    for (float v : c.R) check(finite(v), "rotation not finite");
    for (float v : c.T) check(finite(v), "translation not finite");
    Camera copy = c;
    // The centre is recomputed on a copy and must match to the last bit, with no tolerance for
    // another order of arithmetic.
    cameraSetCfromT(copy);
    check(sameBits(copy.C, c.C), "centre not computed from R and T");
    for (std::size_t k = 0; k < c.points.size(); ++k) {
      const int p = c.points[k];
      check(p >= 0 && static_cast<std::size_t>(p) < scene.points.size(),
            "observed point out of range");
      const std::span<const View> seen = viewsOf(scene, static_cast<std::size_t>(p));
      check(std::any_of(seen.begin(), seen.end(),
                        [&](const View& v) { return v.camera == static_cast<int>(q); }),
            "observation list names a point the camera does not see");
    }
    views += c.points.size();
  }
  std::size_t pointViews = 0;
  // One start more than there are points: with starts 0, 2, 5 for two points there must be 5
  // views.
  check(scene.viewStart.size() == scene.points.size() + 1 && scene.viewStart.front() == 0 &&
            scene.viewStart.back() == scene.views.size(),
        "view starts do not cover the views");
  check(scene.placesRead && scene.places.size() == scene.views.size(),
        "places do not match the views");
  for (std::size_t i = 0; i < scene.points.size(); ++i) {
    const Point3D& p = scene.points[i];
    check(finite(p.x) && finite(p.y) && finite(p.z), "point position not finite");
    check(scene.viewStart[i] <= scene.viewStart[i + 1], "view starts not ascending");
    const std::span<const View> seen = viewsOf(scene, i);
    for (std::size_t v = 0; v < seen.size(); ++v) {
      check(seen[v].camera >= 0 && static_cast<std::size_t>(seen[v].camera) < n,
            "view camera out of range");
      const ViewPlace& at = placesOf(scene, i)[v];
      check(finite(at.x) && finite(at.y), "view coordinates not finite");
    }
    pointViews += seen.size();
  }
  // The camera loop only shows that listed points have a matching view. The totals catch the
  // reverse: 3 views against 2 list entries fail here.
  check(views == pointViews, "cameras hold a different number of observations than the points");
}

bool sameScene(const Scene& a, const Scene& b) {
  if (a.cameras.size() != b.cameras.size() || a.points.size() != b.points.size()) return false;
  for (std::size_t q = 0; q < a.cameras.size(); ++q) {
    const Camera &x = a.cameras[q], &y = b.cameras[q];
    if (x.name != y.name || x.id != y.id || !sameBits(x.focal, y.focal) || !sameBits(x.k1, y.k1) ||
        !sameBits(x.k2, y.k2) || !sameBits(x.R, y.R) || !sameBits(x.T, y.T) ||
        !sameBits(x.C, y.C) || x.points != y.points)
      return false;
  }
  for (std::size_t i = 0; i < a.points.size(); ++i) {
    const Point3D &x = a.points[i], &y = b.points[i];
    if (!sameBits(x.x, y.x) || !sameBits(x.y, y.y) || !sameBits(x.z, y.z) || x.r != y.r ||
        x.g != y.g || x.b != y.b)
      return false;
  }
  // Equal starts give each point the same range of views, so the flat lists can be compared entry
  // by entry.
  if (a.viewStart != b.viewStart || a.views.size() != b.views.size()) return false;
  for (std::size_t k = 0; k < a.views.size(); ++k) {
    if (a.views[k].camera != b.views[k].camera) return false;
  }
  if (a.places.size() != b.places.size()) return false;
  for (std::size_t k = 0; k < a.places.size(); ++k) {
    const ViewPlace &u = a.places[k], &v = b.places[k];
    if (u.key != v.key || !sameBits(u.x, v.x) || !sameBits(u.y, v.y)) return false;
  }
  return true;
}

}  // namespace korvane::fuzz
