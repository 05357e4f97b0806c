#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "scene/bundle_reader.h"
#include "scene/bundle_tokens.h"
#include "util/error.h"
#include "util/format.h"
#include "util/parallel.h"

namespace korvane {
namespace bundle_text {

std::string quoted(std::string_view token) {
  std::string out = "'";
  for (std::size_t i = 0; i < token.size() && i < 24; ++i) {
    const unsigned char c = static_cast<unsigned char>(token[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      appendHexByte(out, c);
    }
  }
  if (token.size() > 24) out += "...";
  return out + "'";
}

bool belowOne(std::string_view token) {
  std::size_t k = token[0] == '+' || token[0] == '-' ? 1 : 0;
  const std::size_t intStart = k;
  while (k < token.size() && isDigit(token[k])) ++k;
  long lead = 0;
  bool found = false;
  for (std::size_t i = intStart; i < k && !found; ++i) {
    if (token[i] != '0') lead = static_cast<long>(k - 1 - i), found = true;
  }
  if (k < token.size() && token[k] == '.') ++k;
  for (long f = 1; k < token.size() && isDigit(token[k]); ++k, ++f) {
    if (!found && token[k] != '0') lead = -f, found = true;
  }
  long exponent = 0;
  if (k < token.size()) {
    ++k;  // the "e"
    const bool negative = token[k] == '-';
    if (token[k] == '+' || token[k] == '-') ++k;
    for (; k < token.size(); ++k) exponent = std::min(exponent * 10 + (token[k] - '0'), 1L << 20);
    if (negative) exponent = -exponent;
  }
  return found && lead + exponent < 0;
}

}  // namespace bundle_text

namespace {

using bundle_text::Tokens;

// One point block; the views are checked and kept, the cameras' lists are left alone.
void parsePoint(Tokens& tokens, int i, int ncameras, Point3D& pt) {
  const std::string place = "point " + std::to_string(i);
  pt.x = tokens.readFloat(place, "x");
  pt.y = tokens.readFloat(place, "y");
  pt.z = tokens.readFloat(place, "z");
  pt.r = tokens.readInt(place, "red");
  pt.g = tokens.readInt(place, "green");
  pt.b = tokens.readInt(place, "blue");
  pt.nviews = tokens.readInt(place, "view count");
  // A view takes at least 8 bytes of text, so what the rest of the file can back is
  // reserved at once, and a count it cannot back never is.
  if (pt.nviews > 0) {
    const std::size_t backed = (tokens.text.size() - tokens.pos) / 8;
    pt.views.reserve(std::min(static_cast<std::size_t>(pt.nviews), backed));
  }
  for (int j = 0; j < pt.nviews; ++j) {
    const std::string viewPlace = place + ", view " + std::to_string(j);
    View view;
    view.camera = tokens.readInt(viewPlace, "camera index");
    if (view.camera < 0 || view.camera >= ncameras) {
      tokens.fail(viewPlace, "camera index " + std::to_string(view.camera) + " out of range (" +
                                 std::to_string(ncameras) + " cameras)");
    }
    view.key = tokens.readInt(viewPlace, "key");
    view.x = tokens.readFloat(viewPlace, "x");
    view.y = tokens.readFloat(viewPlace, "y");
    pt.views.push_back(view);
  }
}

// Points [first, end) start at text position `pos` on line `line`.
struct PointChunk {
  std::size_t pos = 0;
  long line = 1;
  int first = 0;
  int end = 0;
};

// Where every chunkPoints-th point block starts, found by counting tokens only. Stops at
// the first block whose view count is not an integer or whose views run past the end;
// the last chunk then reaches to the last point, so that reading it meets the fault
// just as a reading from the start would.
std::vector<PointChunk> findPointChunks(const Tokens& start, int npoints, std::size_t chunkPoints) {
  std::vector<PointChunk> chunks{{start.pos, start.line, 0, npoints}};
  if (chunkPoints >= static_cast<std::size_t>(npoints)) return chunks;
  Tokens tokens = start;
  const std::string place = "point";
  for (int i = 0; i < npoints; ++i) {
    if (i > 0 && static_cast<std::size_t>(i) % chunkPoints == 0) {
      chunks.back().end = i;
      chunks.push_back({tokens.pos, tokens.line, i, npoints});
    }
    for (int k = 0; k < 6; ++k) {
      if (tokens.next().empty()) return chunks;
    }
    int views = 0;
    try {
      views = tokens.readInt(place, "view count");
    } catch (const Error&) {
      return chunks;
    }
    for (long long k = 0; k < 4LL * views; ++k) {
      if (tokens.next().empty()) return chunks;
    }
  }
  return chunks;
}

}  // namespace

void parseBundle(std::string_view text, const std::string& name, Scene& scene, int threads,
                 std::size_t chunkPoints) {
  Tokens tokens{text, name};
  // Header lines: only "#" lines at the very start of the file.
  while (tokens.pos < text.size() && text[tokens.pos] == '#') {
    const std::size_t end = text.find('\n', tokens.pos);
    if (end == std::string_view::npos) {
      tokens.pos = text.size();
    } else {
      tokens.pos = end + 1;
      ++tokens.line;
    }
  }
  const std::size_t countsStart = tokens.pos;
  const long countsLine = tokens.line;
  const std::string_view first = tokens.next();
  if (first.empty()) {
    throw Error(name + ": no camera and point counts (" +
                (countsStart == 0 ? "the file is empty" : "the file holds only header lines") +
                ")");
  }
  tokens.pos = countsStart;
  tokens.line = countsLine;
  const int ncameras = tokens.readInt("counts", "camera count");
  const int npoints = tokens.readInt("counts", "point count");
  if (ncameras < 2 || npoints < 2) {
    throw Error(name + ": " + std::to_string(ncameras) + " cameras and " + std::to_string(npoints) +
                " points: at least 2 of each are needed");
  }

  // Lists grow as blocks are actually read, so a count that the file cannot
  // back (2,000,000,000 cameras in a few bytes) never reserves memory.
  std::vector<Camera>& cameras = scene.cameras;
  std::vector<Point3D>& points = scene.points;
  std::string place;
  for (int i = 0; i < ncameras; ++i) {
    place = "camera " + std::to_string(i);
    Camera& cam = cameras.emplace_back();
    cam.focal = tokens.readFloat(place, "focal length");
    cam.k1 = tokens.readFloat(place, "k1");
    cam.k2 = tokens.readFloat(place, "k2");
    for (float& r : cam.R) r = tokens.readFloat(place, "rotation");
    for (float& t : cam.T) t = tokens.readFloat(place, "translation");
    cameraSetCfromT(cam);
    cam.id = i;
  }
  // The point blocks: a first pass finds where every chunkPoints-th block starts, so that
  // the chunks can be read side by side, each exactly as a reading from the start would.
  std::vector<PointChunk> chunks = findPointChunks(tokens, npoints, chunkPoints);
  std::vector<std::vector<Point3D>> read(chunks.size());
  std::vector<std::exception_ptr> errors(chunks.size());
  parallelFor(chunks.size(), threads, [&](std::size_t k) {
    try {
      Tokens local{text, name, chunks[k].pos, chunks[k].line};
      for (int i = chunks[k].first; i < chunks[k].end; ++i)
        parsePoint(local, i, ncameras, read[k].emplace_back());
    } catch (const Error&) {
      errors[k] = std::current_exception();
    }
  });
  // The first error in file order is the one a reading from the start meets.
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  std::size_t total = 0;
  for (const auto& chunk : read) total += chunk.size();
  points.reserve(total);
  for (auto& chunk : read) {
    for (Point3D& pt : chunk) points.push_back(std::move(pt));
    std::vector<Point3D>().swap(chunk);
  }
  // Exact sizes first: grown by doubling, the lists of a large scene would hold up to
  // twice the memory they need.
  std::vector<std::size_t> observed(cameras.size(), 0);
  for (const Point3D& pt : points) {
    for (const View& view : pt.views) ++observed[static_cast<std::size_t>(view.camera)];
  }
  for (std::size_t c = 0; c < cameras.size(); ++c) {
    cameras[c].points.reserve(observed[c]);
    cameras[c].pointViews.reserve(observed[c]);
  }
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::vector<View>& views = points[i].views;
    for (std::size_t j = 0; j < views.size(); ++j) {
      Camera& camera = cameras[static_cast<std::size_t>(views[j].camera)];
      camera.points.push_back(static_cast<int>(i));
      camera.pointViews.push_back(static_cast<int>(j));
    }
  }
}

void parseBundle(std::string_view text, const std::string& name, Scene& scene) {
  parseBundle(text, name, scene, 1, std::numeric_limits<std::size_t>::max());
}

}  // namespace korvane
