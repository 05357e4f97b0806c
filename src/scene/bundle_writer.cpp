/*
 * Appends the records of a bundle file to a caller's string: first the header with the counts,
 * then the cameras, then the points. Nothing here checks that the number of records matches the
 * counts, so the caller must append exactly as many as it announced.
 */
#include "scene/bundle_writer.h"

#include "util/format.h"

namespace korvane {
namespace {

void appendFloat(std::string& out, float value, char after) {
  appendGeneral(out, value);
  out.push_back(after);
}

}  // namespace

void appendBundleHeader(std::string& out, std::size_t cameras, std::size_t points) {
  out += "# Bundle file v0.3\n";
  appendUnsigned(out, cameras);
  out.push_back(' ');
  appendUnsigned(out, points);
  out.push_back('\n');
}

void appendBundleCamera(std::string& out, const Camera& camera) {
  appendFloat(out, camera.focal, ' ');
  appendFloat(out, camera.k1, ' ');
  appendFloat(out, camera.k2, '\n');
  for (int row = 0; row < 3; ++row) {
    // R is read row by row. Each number brings its own blank, so a row ends in a blank and a line
    // feed, which the reader skips alike.
    for (int e = 0; e < 3; ++e) appendFloat(out, camera.R[3 * row + e], ' ');
    out.push_back('\n');
  }
  appendFloat(out, camera.T[0], ' ');
  appendFloat(out, camera.T[1], ' ');
  appendFloat(out, camera.T[2], '\n');
}

void appendBundlePoint(std::string& out, const Point3D& point, std::span<const View> views,
                       const ViewPlace* places, const std::vector<int>& cameraIndex) {
  auto local = [&](const View& view) {
    return view.camera >= 0 && static_cast<std::size_t>(view.camera) < cameraIndex.size()
               ? cameraIndex[view.camera]
               : -1;
  };
  int written = 0;
  // The count stands before the views, so they are gone through twice with the same test; a
  // differing count would make the reader take view fields for the next point.
  for (const View& view : views) written += local(view) >= 0;
  appendFloat(out, point.x, ' ');
  appendFloat(out, point.y, ' ');
  appendFloat(out, point.z, ' ');
  for (int value : {point.r, point.g, point.b, written}) {
    appendInt(out, value);
    out.push_back(' ');
  }
  for (std::size_t v = 0; v < views.size(); ++v) {
    const int j = local(views[v]);
    if (j < 0) continue;
    appendInt(out, j);
    out.push_back(' ');
    // Indexed by v, the position among all views, because places also has entries for those left
    // out.
    appendInt(out, places[v].key);
    out.push_back(' ');
    appendFloat(out, places[v].x, ' ');
    appendFloat(out, places[v].y, ' ');
  }
  out.push_back('\n');
}

}  // namespace korvane
