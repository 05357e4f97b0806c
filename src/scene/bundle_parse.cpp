#include <algorithm>
#include <array>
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

bool TextWindow::readMore() {
  if (ended) return false;
  const std::size_t old = data.size();
  data.resize(old + readSize);
  const std::size_t n = source(data.data() + old, readSize);
  data.resize(old + n);
  ended = n == 0;
  return n > 0;
}

std::size_t TextWindow::viewEnd() const {
  if (ended) return data.size();
  for (std::size_t k = data.size(); k > 0; --k) {
    if (isBlank(data[k - 1])) return k;
  }
  return 0;
}

void TextWindow::rebase(Tokens& tokens) {
  if (tokens.pos > 0) {
    data.erase(0, tokens.pos);
    tokens.pos = 0;
  }
  tokens.text = std::string_view(data.data(), viewEnd());
}

void TextWindow::fill(Tokens& tokens, std::size_t bytes) {
  rebase(tokens);
  if (data.capacity() < bytes + readSize) data.reserve(bytes + readSize);
  while (data.size() < bytes && readMore()) {
  }
  tokens.text = std::string_view(data.data(), viewEnd());
}

bool TextWindow::extend(Tokens& tokens) {
  rebase(tokens);
  const std::size_t before = tokens.text.size();
  while (readMore()) {
    if (viewEnd() > before) break;
  }
  tokens.text = std::string_view(data.data(), viewEnd());
  return tokens.text.size() > before;
}

}  // namespace bundle_text

namespace {

using bundle_text::isBlank;
using bundle_text::TextWindow;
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

// The whole point blocks in view from `start` on, cut into chunks of chunkPoints points,
// and where the first block not whole in view (or not well-formed) starts.
struct ChunkPlan {
  std::vector<PointChunk> chunks;
  int end = 0;
  std::size_t pos = 0;
  long line = 1;
};

// Finds the blocks by counting tokens only; the reading of the chunks meets any fault.
// Stops at the first block whose view count is not an integer or whose tokens run past
// the view, so that block is read on its own, as a reading from the start reads it.
ChunkPlan findPointChunks(const Tokens& start, int first, int npoints, std::size_t chunkPoints) {
  Tokens tokens{start.text, start.name, start.pos, start.line};
  ChunkPlan plan{{}, first, start.pos, start.line};
  const std::string place = "point";
  // This pass is the one part of the reading that runs on one thread: a table of the
  // blanks and a loop without calls keep it to a few instructions a byte.
  static const std::array<unsigned char, 256> kKind = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c)
      table[c] = isBlank(static_cast<char>(c)) ? (c == '\n' ? 2 : 1) : 0;
    return table;
  }();
  const auto skip = [&tokens](long long count) {
    const char* const text = tokens.text.data();
    const std::size_t size = tokens.text.size();
    std::size_t pos = tokens.pos;
    long line = tokens.line;
    for (; count > 0; --count) {
      for (unsigned char k; pos < size && (k = kKind[static_cast<unsigned char>(text[pos])]) != 0;
           ++pos)
        line += k == 2;
      if (pos == size) return false;
      while (pos < size && kKind[static_cast<unsigned char>(text[pos])] == 0) ++pos;
    }
    tokens.pos = pos;
    tokens.line = line;
    return true;
  };
  for (int i = first; i < npoints; ++i) {
    if (!skip(6)) break;
    int views = 0;
    try {
      views = tokens.readInt(place, "view count");
    } catch (const Error&) {
      break;
    }
    if (!skip(4LL * views)) break;
    if (static_cast<std::size_t>(i - first) % chunkPoints == 0) {
      plan.chunks.push_back({plan.pos, plan.line, i, i + 1});
    } else {
      plan.chunks.back().end = i + 1;
    }
    plan.end = i + 1;
    plan.pos = tokens.pos;
    plan.line = tokens.line;
  }
  return plan;
}

// The reading itself, on a text in view of `tokens` (and of `window` when that is set).
void parseTokens(Tokens& tokens, std::size_t inputBytes, Scene& scene, int threads,
                 std::size_t chunkPoints, std::size_t windowBytes) {
  const std::string& name = tokens.name;
  TextWindow* const window = tokens.window;
  // Header lines: only "#" lines at the very start of the file.
  bool header = false;
  while ((tokens.pos < tokens.text.size() || tokens.more()) && tokens.text[tokens.pos] == '#') {
    header = true;
    for (;;) {
      const std::size_t end = tokens.text.find('\n', tokens.pos);
      if (end != std::string_view::npos) {
        tokens.pos = end + 1;
        ++tokens.line;
        break;
      }
      // Nothing of a header line is kept: a long one costs no memory.
      tokens.pos = tokens.text.size();
      if (!tokens.more()) break;
    }
  }
  if (tokens.atEnd()) {
    throw Error(name + ": no camera and point counts (" +
                (header ? "the file holds only header lines" : "the file is empty") + ")");
  }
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
  // A point block takes at least 13 bytes of text: what the input can back is reserved
  // (address space only; the pages are touched as the points come in).
  points.reserve(std::min(static_cast<std::size_t>(npoints), inputBytes / 13 + 1));
  // The point blocks, one window of the input at a time: a first pass over the window
  // finds where every chunkPoints-th whole block starts, so that the chunks can be read
  // side by side, each exactly as a reading from the start would.
  std::vector<std::vector<Point3D>> read;
  std::vector<std::exception_ptr> errors;
  int i = 0;
  while (i < npoints) {
    if (window != nullptr) window->fill(tokens, windowBytes);
    if (static_cast<std::size_t>(npoints - i) <= chunkPoints) {
      for (; i < npoints; ++i) parsePoint(tokens, i, ncameras, points.emplace_back());
      break;
    }
    const ChunkPlan plan = findPointChunks(tokens, i, npoints, chunkPoints);
    if (plan.chunks.empty()) {
      // A block larger than the window, or a faulty one: read on its own.
      parsePoint(tokens, i, ncameras, points.emplace_back());
      ++i;
      continue;
    }
    const std::vector<PointChunk>& chunks = plan.chunks;
    read.assign(chunks.size(), {});
    errors.assign(chunks.size(), nullptr);
    parallelFor(chunks.size(), threads, [&](std::size_t k) {
      try {
        Tokens local{tokens.text, name, chunks[k].pos, chunks[k].line};
        read[k].reserve(static_cast<std::size_t>(chunks[k].end - chunks[k].first));
        for (int p = chunks[k].first; p < chunks[k].end; ++p)
          parsePoint(local, p, ncameras, read[k].emplace_back());
      } catch (const Error&) {
        errors[k] = std::current_exception();
      }
    });
    // The first error in file order is the one a reading from the start meets.
    for (const std::exception_ptr& error : errors) {
      if (error) std::rethrow_exception(error);
    }
    for (auto& chunk : read) {
      for (Point3D& pt : chunk) points.push_back(std::move(pt));
    }
    i = plan.end;
    tokens.pos = plan.pos;
    tokens.line = plan.line;
  }
  read.clear();
  if (window != nullptr) std::string().swap(window->data);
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
  for (std::size_t p = 0; p < points.size(); ++p) {
    const std::vector<View>& views = points[p].views;
    for (std::size_t j = 0; j < views.size(); ++j) {
      Camera& camera = cameras[static_cast<std::size_t>(views[j].camera)];
      camera.points.push_back(static_cast<int>(p));
      camera.pointViews.push_back(static_cast<int>(j));
    }
  }
}

}  // namespace

void parseBundle(std::string_view text, const std::string& name, Scene& scene, int threads,
                 std::size_t chunkPoints, std::size_t windowBytes) {
  if (windowBytes >= text.size()) {
    Tokens tokens{text, name};
    parseTokens(tokens, text.size(), scene, threads, chunkPoints, windowBytes);
    return;
  }
  // The text handed over windowBytes at a time, as a file is read.
  TextWindow window;
  window.readSize = std::max<std::size_t>(windowBytes, 1);
  std::size_t given = 0;
  window.source = [&](char* into, std::size_t size) {
    const std::size_t n = std::min(size, text.size() - given);
    std::copy_n(text.data() + given, n, into);
    given += n;
    return n;
  };
  Tokens tokens{{}, name, 0, 1, &window};
  window.rebase(tokens);
  parseTokens(tokens, text.size(), scene, threads, chunkPoints, window.readSize);
}

void parseBundle(std::string_view text, const std::string& name, Scene& scene) {
  parseBundle(text, name, scene, 1, std::numeric_limits<std::size_t>::max());
}

void parseBundle(BundleFile& file, const std::string& name, Scene& scene, int threads) {
  // Enough of the start for the hints on a failure; the head itself moves on.
  const std::string start = file.head.substr(0, 4096);
  TextWindow window;
  window.readSize = kBundleReadBytes;
  window.data = std::move(file.head);
  window.source = [&file](char* into, std::size_t size) {
    return readBundleBytes(file, into, size);
  };
  Tokens tokens{{}, name, 0, 1, &window};
  window.rebase(tokens);
  const std::size_t windowBytes =
      std::max(kBundleWindowBytes, kBundleWindowBytesPerThread * static_cast<std::size_t>(threads));
  try {
    parseTokens(tokens, file.size, scene, threads, kBundleChunkPoints, windowBytes);
  } catch (const Error& e) {
    if (std::string error = binaryFileError(start, file.path); !error.empty()) throw Error(error);
    const std::string hint = notABundleHint(start, file.path);
    if (hint.empty()) throw;
    throw Error(e.what() + hint);
  }
}

}  // namespace korvane
