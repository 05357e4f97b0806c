#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "scene/bundle_reader.h"
#include "scene/bundle_tokens.h"
#include "util/error.h"
#include "util/format.h"
#include "util/memory.h"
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
    dropped += tokens.pos;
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

// One point block; the views are checked and appended to `views`, the cameras' lists
// are left alone. The views' places go to `places` when it is set, else they are read
// and dropped.
void parsePoint(Tokens& tokens, int i, int ncameras, Point3D& pt, std::vector<View>& views,
                std::vector<ViewPlace>* places) {
  const std::string place = "point " + std::to_string(i);
  pt.x = tokens.readFloat(place, "x");
  pt.y = tokens.readFloat(place, "y");
  pt.z = tokens.readFloat(place, "z");
  pt.r = tokens.readInt(place, "red");
  pt.g = tokens.readInt(place, "green");
  pt.b = tokens.readInt(place, "blue");
  // A count the file cannot back only grows the list as its views are actually read.
  const int nviews = tokens.readInt(place, "view count");
  for (int j = 0; j < nviews; ++j) {
    const std::string viewPlace = place + ", view " + std::to_string(j);
    View view;
    view.camera = tokens.readInt(viewPlace, "camera index");
    if (view.camera < 0 || view.camera >= ncameras) {
      tokens.fail(viewPlace, "camera index " + std::to_string(view.camera) + " out of range (" +
                                 std::to_string(ncameras) + " cameras)");
    }
    ViewPlace at;
    at.key = tokens.readInt(viewPlace, "key");
    at.x = tokens.readFloat(viewPlace, "x");
    at.y = tokens.readFloat(viewPlace, "y");
    views.push_back(view);
    if (places != nullptr) places->push_back(at);
  }
}

bool sameFloat(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// What differs between a camera or point of the second reading and the scene's, or
// empty: the second reading must meet the very scene the first one made.
std::string cameraChange(const Camera& read, const Camera& held) {
  bool same = sameFloat(read.focal, held.focal) && sameFloat(read.k1, held.k1) &&
              sameFloat(read.k2, held.k2);
  for (std::size_t e = 0; e < read.R.size(); ++e) same = same && sameFloat(read.R[e], held.R[e]);
  for (std::size_t e = 0; e < read.T.size(); ++e) same = same && sameFloat(read.T[e], held.T[e]);
  return same ? "" : "camera " + std::to_string(held.id) + " is not the one read first";
}

std::string pointChange(const Point3D& read, std::span<const View> readViews, const Scene& scene,
                        std::size_t p) {
  const Point3D& held = scene.points[p];
  const std::span<const View> heldViews = viewsOf(scene, p);
  bool same = sameFloat(read.x, held.x) && sameFloat(read.y, held.y) && sameFloat(read.z, held.z) &&
              read.r == held.r && read.g == held.g && read.b == held.b &&
              readViews.size() == heldViews.size();
  for (std::size_t j = 0; same && j < readViews.size(); ++j)
    same = readViews[j].camera == heldViews[j].camera;
  return same ? "" : "point " + std::to_string(p) + " is not the one read first";
}

// Points [first, end) start at text position `pos` on line `line`.
struct PointChunk {
  std::size_t pos = 0;
  long line = 1;
  int first = 0;
  int end = 0;
  std::size_t views = 0;  // the views its blocks give, so that their list is sized once
};

// The whole point blocks in view from `start` on, cut into chunks of chunkPoints points,
// and where the first block not whole in view (or not well-formed) starts.
struct ChunkPlan {
  std::vector<PointChunk> chunks;
  int end = 0;
  std::size_t pos = 0;
  long line = 1;
};

// Per byte: 0 for a token's, 1 for a blank, 2 for a line feed.
const std::array<unsigned char, 256> kKind = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = isBlank(static_cast<char>(c)) ? (c == '\n' ? 2 : 1) : 0;
  return table;
}();

#if defined(__SSE2__)
// Bit k of `blank` (`feed`) tells whether byte k of the 64 at `at` is a blank (a line feed).
void maskBlanks(const char* at, std::uint64_t& blank, std::uint64_t& feed) {
  blank = feed = 0;
  const __m128i space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t'), four = _mm_set1_epi8(4);
  const __m128i lf = _mm_set1_epi8('\n');
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * k));
    // '\t' to '\r' are the five bytes from 9 on.
    const __m128i shifted = _mm_sub_epi8(v, tab);
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(shifted, four), shifted);
    const __m128i isBlankByte = _mm_or_si128(low, _mm_cmpeq_epi8(v, space));
    blank |= std::uint64_t(static_cast<std::uint16_t>(_mm_movemask_epi8(isBlankByte))) << (16 * k);
    feed |= std::uint64_t(static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf))))
            << (16 * k);
  }
}
#endif

// Moves `pos` past `count` more tokens of `text`, adding the line feeds before the
// last one's start to `line`; false, with both left alone, when the text runs out
// first. The search for point blocks runs on one thread, ahead of the parse, and the
// parse waits for it when it falls behind, so it takes 64 bytes at a time where it
// can: a token starts where a blank is followed by another byte.
bool skipTokens(std::string_view text, std::size_t& pos, long& line, long long count) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t at = pos;
  long lines = line;
  bool afterBlank = true;  // whether the byte before `at` ends a token (or none is read yet)
#if defined(__SSE2__)
  while (count > 0 && size - at >= 64) {
    std::uint64_t blank, feed;
    maskBlanks(data + at, blank, feed);
    const std::uint64_t starts = ~blank & (blank << 1 | (afterBlank ? 1 : 0));
    const long long found = std::popcount(starts);
    if (found < count) {
      count -= found;
      lines += std::popcount(feed);
      afterBlank = (blank >> 63) != 0;
      at += 64;
      continue;
    }
    std::uint64_t rest = starts;
    for (long long k = 1; k < count; ++k) rest &= rest - 1;
    const int start = std::countr_zero(rest);
    lines += std::popcount(feed & ((std::uint64_t{1} << start) - 1));
    // The token ends at the next blank, in this block or beyond it.
    const std::uint64_t after = start == 63 ? 0 : blank & ~((std::uint64_t{2} << start) - 1);
    if (after != 0) {
      at += static_cast<std::size_t>(std::countr_zero(after));
    } else {
      at += 64;
      while (at < size && kKind[static_cast<unsigned char>(data[at])] == 0) ++at;
    }
    pos = at;
    line = lines;
    return true;
  }
#endif
  // The rest of a token already counted, then byte by byte.
  if (count > 0 && !afterBlank) {
    while (at < size && kKind[static_cast<unsigned char>(data[at])] == 0) ++at;
  }
  for (; count > 0; --count) {
    for (unsigned char k; at < size && (k = kKind[static_cast<unsigned char>(data[at])]) != 0; ++at)
      lines += k == 2;
    if (at == size) return false;
    while (at < size && kKind[static_cast<unsigned char>(data[at])] == 0) ++at;
  }
  pos = at;
  line = lines;
  return true;
}

// Finds the blocks by counting tokens only; the reading of the chunks meets any fault.
// Stops at the first block whose view count is not an integer or whose tokens run past
// the view, so that block is read on its own, as a reading from the start reads it.
ChunkPlan findPointChunks(const Tokens& start, int first, int npoints, std::size_t chunkPoints) {
  Tokens tokens{start.text, start.name, start.pos, start.line};
  ChunkPlan plan{{}, first, start.pos, start.line};
  const std::string place = "point";
  const auto skip = [&tokens](long long count) {
    std::size_t pos = tokens.pos;
    long line = tokens.line;
    if (!skipTokens(tokens.text, pos, line, count)) return false;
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
    plan.chunks.back().views += static_cast<std::size_t>(std::max(views, 0));
    plan.end = i + 1;
    plan.pos = tokens.pos;
    plan.line = tokens.line;
  }
  return plan;
}

[[noreturn]] void failChanged(const std::string& name, const std::string& what) {
  throw Error(name + ": the file changed during the run (" + what +
              "), so its second reading would not match the first; run again once it stays "
              "as it is");
}

// The second reading of the point blocks [spanFirst, spanEnd), run by run side by side,
// each run read from the file on its own: the places of every view into `range`, every
// point checked.
void refillSpans(const BundleFile& file, const std::string& name, const Scene& scene,
                 std::size_t spanFirst, std::size_t spanEnd, int threads, PlaceRange& range) {
  const std::vector<PointSpan>& spans = scene.pointSpans;
  const int ncameras = static_cast<int>(scene.cameras.size());
  range.first = spanFirst < spanEnd ? spans[spanFirst].first : 0;
  range.end = spanFirst < spanEnd ? spans[spanEnd - 1].end : 0;
  // The places lie as the views do: viewStart says where each point's start.
  const std::size_t base = scene.viewStart[static_cast<std::size_t>(range.first)];
  std::vector<std::size_t>& start = range.start;
  start.assign(static_cast<std::size_t>(range.end - range.first) + 1, 0);
  for (int p = range.first; p <= range.end; ++p)
    start[static_cast<std::size_t>(p - range.first)] = scene.viewStart[p] - base;
  range.places.resize(start.back());
  std::vector<std::string> changes(spanEnd - spanFirst);
  parallelFor(spanEnd - spanFirst, threads, [&](std::size_t j) {
    const std::size_t k = spanFirst + j;
    const PointSpan& span = spans[k];
    const std::size_t end = k + 1 < spans.size() ? spans[k + 1].offset : file.size;
    if (end < span.offset) {
      changes[j] = "it ends before point " + std::to_string(span.first);
      return;
    }
    std::string text(end - span.offset, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::pread(file.fd, text.data() + got, text.size() - got,
                                static_cast<off_t>(span.offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < text.size()) {
      changes[j] = "it ends before point " + std::to_string(span.first);
      return;
    }
    try {
      Tokens local{text, name, 0, span.line};
      std::vector<View> views;
      std::vector<ViewPlace> read;
      for (int p = span.first; p < span.end; ++p) {
        Point3D pt;
        views.clear();
        read.clear();
        parsePoint(local, p, ncameras, pt, views, &read);
        if (std::string change = pointChange(pt, views, scene, p); !change.empty()) {
          changes[j] = change;
          return;
        }
        std::copy(read.begin(), read.end(),
                  range.places.begin() + static_cast<std::ptrdiff_t>(
                                             start[static_cast<std::size_t>(p - range.first)]));
      }
    } catch (const Error& e) {
      // The file read the first time held these points well-formed.
      changes[j] = std::string("it no longer reads as before: ") + e.what();
    }
  });
  for (const std::string& change : changes) {
    if (!change.empty()) failChanged(name, change);
  }
}

// All the point blocks read again into the scene's places.
void refillScene(const BundleFile& file, const std::string& name, Scene& scene, int threads) {
  PlaceRange range;
  refillSpans(file, name, scene, 0, scene.pointSpans.size(), threads, range);
  // Point p's places start where its views do (viewStart).
  scene.places = std::move(range.places);
  scene.placesRead = true;
  std::vector<PointSpan>().swap(scene.pointSpans);
}

// The reading itself, on a text in view of `tokens` (and of `window` when that is set).
// With `camerasOnly`, a Refill stops once the cameras are checked.
void parseTokens(Tokens& tokens, std::size_t inputBytes, Scene& scene, int threads,
                 std::size_t chunkPoints, std::size_t windowBytes, PlaceReading mode,
                 const BundleFile* file = nullptr, bool camerasOnly = false) {
  const std::string& name = tokens.name;
  TextWindow* const window = tokens.window;
  const bool refill = mode == PlaceReading::Refill;
  const bool keep = mode != PlaceReading::LeftInFile;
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
  std::vector<Camera>& cameras = scene.cameras;
  std::vector<Point3D>& points = scene.points;
  if (refill && (static_cast<std::size_t>(ncameras) != cameras.size() ||
                 static_cast<std::size_t>(npoints) != points.size())) {
    failChanged(name, "it now holds " + std::to_string(ncameras) + " cameras and " +
                          std::to_string(npoints) + " points");
  }

  // Lists grow as blocks are actually read, so a count that the file cannot
  // back (2,000,000,000 cameras in a few bytes) never reserves memory.
  std::string place;
  for (int i = 0; i < ncameras; ++i) {
    place = "camera " + std::to_string(i);
    Camera read;
    Camera& cam = refill ? read : cameras.emplace_back();
    cam.focal = tokens.readFloat(place, "focal length");
    cam.k1 = tokens.readFloat(place, "k1");
    cam.k2 = tokens.readFloat(place, "k2");
    for (float& r : cam.R) r = tokens.readFloat(place, "rotation");
    for (float& t : cam.T) t = tokens.readFloat(place, "translation");
    cameraSetCfromT(cam);
    cam.id = i;
    if (refill) {
      if (std::string change = cameraChange(read, cameras[i]); !change.empty())
        failChanged(name, change);
    }
  }
  if (refill && camerasOnly) return;
  if (refill && file != nullptr && !scene.pointSpans.empty()) {
    refillScene(*file, name, scene, threads);
    return;
  }
  std::vector<View>& views = scene.views;
  std::vector<std::size_t>& viewStart = scene.viewStart;
  std::vector<ViewPlace>& places = scene.places;
  places.clear();
  if (!refill) {
    views.clear();
    viewStart.assign(1, 0);
  }
  std::vector<PointSpan>& spans = scene.pointSpans;
  spans.clear();
  // Where the text in view starts in the input.
  const auto offsetOf = [&](std::size_t pos) {
    return (window != nullptr ? window->dropped : 0) + pos;
  };
  if (refill) {
    // The views are known: the places take exactly the room they need.
    places.reserve(views.size());
  } else {
    // A point block takes at least 13 bytes of text: what the input can back is reserved
    // (address space only; the pages are touched as the points come in).
    const std::size_t backed = std::min(static_cast<std::size_t>(npoints), inputBytes / 13 + 1);
    points.reserve(backed);
    viewStart.reserve(backed + 1);
  }
  // The views (and places) of the whole file are one list each: grown by doubling, its
  // last move would hold two copies at once. So it is sized from the views per byte of
  // point text read so far, with a sixteenth to spare, and only a file denser further on
  // moves it again. A view takes at least 8 bytes of text, so no more than that is ever
  // reserved.
  const std::size_t pointsFrom = offsetOf(tokens.pos);
  const auto makeRoom = [&](std::size_t incoming, std::size_t readBytes) {
    const std::size_t needed = views.size() + incoming;
    if (needed <= views.capacity()) return;
    const double perByte = static_cast<double>(needed) /
                           static_cast<double>(std::max<std::size_t>(readBytes - pointsFrom, 1));
    const double left = static_cast<double>(inputBytes > pointsFrom ? inputBytes - pointsFrom : 0);
    const double estimate = perByte * left * (17.0 / 16.0) + 1024.0;
    // Never less than half as much again, so that a file whose estimate keeps falling
    // short still moves its list only a few times.
    const std::size_t grown = std::max(static_cast<std::size_t>(std::min(estimate, 1e18)),
                                       views.capacity() + views.capacity() / 2);
    const std::size_t room = std::max(needed, std::min(inputBytes / 8 + 1, grown));
    views.reserve(room);
    if (keep) places.reserve(room);
  };
  // Each point read goes into the scene, or, in a second reading, is checked against it.
  const auto take = [&](const Point3D& pt, const std::vector<View>& read,
                        const std::vector<ViewPlace>& readPlaces, std::size_t readBytes) {
    if (!refill) {
      makeRoom(read.size(), readBytes);
      points.push_back(pt);
      views.insert(views.end(), read.begin(), read.end());
      viewStart.push_back(views.size());
    }
    if (keep) places.insert(places.end(), readPlaces.begin(), readPlaces.end());
  };
  // The point blocks, one window of the input at a time: a first pass over the window
  // finds where every chunkPoints-th whole block starts, so that the chunks can be read
  // side by side, each exactly as a reading from the start would.
  // Each chunk is read into lists of its own (its points, views, the end of each
  // point's views among them, places), appended in file order once all are read.
  std::vector<std::vector<Point3D>> read;
  std::vector<std::vector<View>> readViews;
  std::vector<std::vector<std::size_t>> readEnds;
  std::vector<std::vector<ViewPlace>> readPlaces;
  std::vector<std::exception_ptr> errors;
  std::vector<std::string> changes;
  std::vector<View> oneViews;
  std::vector<ViewPlace> onePlaces;
  const auto readOne = [&](int p) {
    if (!keep) spans.push_back({offsetOf(tokens.pos), tokens.line, p, p + 1});
    Point3D pt;
    oneViews.clear();
    onePlaces.clear();
    parsePoint(tokens, p, ncameras, pt, oneViews, keep ? &onePlaces : nullptr);
    if (refill) {
      if (std::string change = pointChange(pt, oneViews, scene, p); !change.empty())
        failChanged(name, change);
    }
    take(pt, oneViews, onePlaces, offsetOf(tokens.pos));
  };
  // The next window is read and its blocks found on a thread of its own while the
  // chunks of this one are read, so that the reading waits for the slower of the two,
  // not for both. It holds exactly the bytes that filling the window would, so the
  // chunks, and any error, are those of a reading one window after the other.
  TextWindow ahead;
  if (window != nullptr) {
    ahead.source = window->source;
    ahead.readSize = window->readSize;
  }
  ChunkPlan aheadPlan;
  bool aheadReady = false;    // ahead holds the next window
  bool aheadPlanned = false;  // and aheadPlan its chunks
  std::exception_ptr aheadError;
  const char* const stage = currentStage();
  // Makes the window after the one whose chunks `plan` finds.
  const auto readAhead = [&](const ChunkPlan& plan) {
    try {
      adoptStage(stage);
      ahead.data.assign(window->data, plan.pos);
      ahead.dropped = window->dropped + plan.pos;
      ahead.ended = window->ended;
      Tokens next{{}, name, 0, plan.line, &ahead};
      ahead.fill(next, windowBytes);
      if (static_cast<std::size_t>(npoints - plan.end) > chunkPoints) {
        aheadPlan = findPointChunks(next, plan.end, npoints, chunkPoints);
        aheadPlanned = true;
      }
    } catch (...) {
      aheadError = std::current_exception();
    }
  };
  int i = 0;
  while (i < npoints) {
    std::optional<ChunkPlan> planned;
    if (aheadReady) {
      window->data.swap(ahead.data);
      window->dropped = ahead.dropped;
      window->ended = ahead.ended;
      tokens.pos = 0;
      window->rebase(tokens);
      if (aheadPlanned) planned = std::move(aheadPlan);
      aheadReady = aheadPlanned = false;
    } else if (window != nullptr) {
      window->fill(tokens, windowBytes);
    }
    if (static_cast<std::size_t>(npoints - i) <= chunkPoints) {
      for (; i < npoints; ++i) readOne(i);
      break;
    }
    const ChunkPlan plan =
        planned ? std::move(*planned) : findPointChunks(tokens, i, npoints, chunkPoints);
    if (plan.chunks.empty()) {
      // A block larger than the window, or a faulty one: read on its own.
      readOne(i);
      ++i;
      continue;
    }
    const std::vector<PointChunk>& chunks = plan.chunks;
    if (!keep) {
      for (const PointChunk& chunk : chunks)
        spans.push_back({offsetOf(chunk.pos), chunk.line, chunk.first, chunk.end});
    }
    // Nothing is read beyond the last point, as a reading one window at a time would not.
    const bool readsAhead = window != nullptr && plan.end < npoints;
    std::thread reader;
    if (readsAhead && threads > 1) {
      try {
        reader = std::thread(readAhead, std::cref(plan));
      } catch (const std::system_error&) {
        // No thread to be had: the window is read after this one's chunks.
      }
    }
    // Joined on every way out, an error of this window's chunks included.
    struct Joined {
      std::thread& t;
      ~Joined() {
        if (t.joinable()) t.join();
      }
    } joined{reader};
    read.assign(chunks.size(), {});
    readViews.assign(chunks.size(), {});
    readEnds.assign(chunks.size(), {});
    readPlaces.assign(chunks.size(), {});
    errors.assign(chunks.size(), nullptr);
    changes.assign(chunks.size(), {});
    parallelFor(chunks.size(), threads, [&](std::size_t k) {
      // The lists grow here and are handed over once whole: grown in place, the
      // neighbouring chunks' list headers would share cache lines between threads.
      std::vector<Point3D> ownPoints;
      std::vector<View> ownViews;
      std::vector<std::size_t> ownEnds;
      std::vector<ViewPlace> ownPlaces;
      try {
        Tokens local{tokens.text, name, chunks[k].pos, chunks[k].line};
        const auto count = static_cast<std::size_t>(chunks[k].end - chunks[k].first);
        ownPoints.reserve(count);
        ownEnds.reserve(count);
        ownViews.reserve(chunks[k].views);
        if (keep) ownPlaces.reserve(chunks[k].views);
        std::string change;
        for (int p = chunks[k].first; p < chunks[k].end; ++p) {
          Point3D& pt = ownPoints.emplace_back();
          const std::size_t start = ownViews.size();
          parsePoint(local, p, ncameras, pt, ownViews, keep ? &ownPlaces : nullptr);
          ownEnds.push_back(ownViews.size());
          if (refill && change.empty()) {
            const std::span<const View> got(ownViews.data() + start, ownViews.size() - start);
            change = pointChange(pt, got, scene, static_cast<std::size_t>(p));
          }
        }
        changes[k] = std::move(change);
      } catch (const Error&) {
        errors[k] = std::current_exception();
      }
      read[k] = std::move(ownPoints);
      readViews[k] = std::move(ownViews);
      readEnds[k] = std::move(ownEnds);
      readPlaces[k] = std::move(ownPlaces);
    });
    // The first error in file order is the one a reading from the start meets.
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      if (errors[k]) std::rethrow_exception(errors[k]);
      if (!changes[k].empty()) failChanged(name, changes[k]);
    }
    if (!refill) {
      std::size_t incoming = 0;
      for (const std::vector<View>& list : readViews) incoming += list.size();
      makeRoom(incoming, offsetOf(plan.pos));
    }
    // Each chunk's lists are let go as soon as they are appended, so the views are held
    // twice only for the chunks of one window.
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      if (!refill) {
        points.insert(points.end(), read[k].begin(), read[k].end());
        const std::size_t base = views.size();
        for (std::size_t end : readEnds[k]) viewStart.push_back(base + end);
        views.insert(views.end(), readViews[k].begin(), readViews[k].end());
      }
      if (keep) places.insert(places.end(), readPlaces[k].begin(), readPlaces[k].end());
      std::vector<Point3D>().swap(read[k]);
      std::vector<View>().swap(readViews[k]);
      std::vector<std::size_t>().swap(readEnds[k]);
      std::vector<ViewPlace>().swap(readPlaces[k]);
    }
    i = plan.end;
    tokens.line = plan.line;
    if (readsAhead) {
      if (reader.joinable()) {
        reader.join();
      } else {
        readAhead(plan);
      }
      // A failed read of the next window comes after every error of this one.
      if (aheadError) std::rethrow_exception(aheadError);
      aheadReady = true;
    } else {
      tokens.pos = plan.pos;
    }
  }
  ahead = TextWindow{};
  read.clear();
  readViews.clear();
  readEnds.clear();
  readPlaces.clear();
  if (window != nullptr) std::string().swap(window->data);
  scene.placesRead = keep;
  if (keep) std::vector<PointSpan>().swap(spans);
  if (refill) return;
  // A list sized far beyond its use (a small file, or views much sparser at its end)
  // gives the room back; one sized from its first windows stays as it is.
  if (views.capacity() > views.size() + views.size() / 4) views.shrink_to_fit();
  if (places.capacity() > places.size() + places.size() / 4) places.shrink_to_fit();
  // Exact sizes first: grown by doubling, the lists of a large scene would hold up to
  // twice the memory they need. The points go in blocks side by side: each block counts
  // its views per camera, and from those counts writes its part of every list in place,
  // so the lists are the same for any number of blocks.
  const std::size_t blocks = std::clamp<std::size_t>(static_cast<std::size_t>(threads), 1, 16);
  const std::size_t n = cameras.size();
  std::vector<std::vector<std::size_t>> at(blocks);
  const auto blockPoints = [&](std::size_t b) {
    return std::pair{points.size() * b / blocks, points.size() * (b + 1) / blocks};
  };
  parallelFor(blocks, threads, [&](std::size_t b) {
    at[b].assign(n, 0);
    const auto [first, last] = blockPoints(b);
    for (std::size_t p = first; p < last; ++p) {
      for (const View& view : viewsOf(scene, p)) ++at[b][static_cast<std::size_t>(view.camera)];
    }
  });
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t total = 0;
    for (std::size_t b = 0; b < blocks; ++b) total += std::exchange(at[b][c], total);
    cameras[c].points.resize(total);
  }
  parallelFor(blocks, threads, [&](std::size_t b) {
    const auto [first, last] = blockPoints(b);
    for (std::size_t p = first; p < last; ++p) {
      for (const View& view : viewsOf(scene, p)) {
        const std::size_t c = static_cast<std::size_t>(view.camera);
        cameras[c].points[at[b][c]++] = static_cast<int>(p);
      }
    }
    std::vector<std::size_t>().swap(at[b]);
  });
}

}  // namespace

void parseBundle(std::string_view text, const std::string& name, Scene& scene, int threads,
                 std::size_t chunkPoints, std::size_t windowBytes) {
  if (windowBytes >= text.size()) {
    Tokens tokens{text, name};
    parseTokens(tokens, text.size(), scene, threads, chunkPoints, windowBytes, PlaceReading::Kept);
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
  parseTokens(tokens, text.size(), scene, threads, chunkPoints, window.readSize,
              PlaceReading::Kept);
}

void parseBundle(std::string_view text, const std::string& name, Scene& scene) {
  parseBundle(text, name, scene, 1, std::numeric_limits<std::size_t>::max());
}

namespace {

void parseFile(BundleFile& file, const std::string& name, Scene& scene, int threads,
               PlaceReading places, bool camerasOnly) {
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
    parseTokens(tokens, file.size, scene, threads, kBundleChunkPoints, windowBytes, places, &file,
                camerasOnly);
  } catch (const Error& e) {
    if (std::string error = binaryFileError(start, file.path); !error.empty()) throw Error(error);
    const std::string hint = notABundleHint(start, file.path);
    if (hint.empty()) throw;
    throw Error(e.what() + hint);
  }
}

}  // namespace

void parseBundle(BundleFile& file, const std::string& name, Scene& scene, int threads,
                 PlaceReading places) {
  parseFile(file, name, scene, threads, places, false);
}

void readBundlePlaces(const std::string& bundlePath, const FileIdentity& first,
                      const std::string& name, Scene& scene, int threads) {
  BundleFile file = openBundleFile(bundlePath);
  if (const std::string change = identityChange(first, file.identity); !change.empty())
    failChanged(name, change);
  parseBundle(file, name, scene, threads, PlaceReading::Refill);
}

PlacesReader openBundlePlaces(const std::string& bundlePath, const FileIdentity& first,
                              const std::string& name, Scene& scene) {
  PlacesReader reader{openBundleFile(bundlePath), name, first};
  if (const std::string change = identityChange(first, reader.file.identity); !change.empty())
    failChanged(name, change);
  if (scene.placesRead || scene.pointSpans.empty())
    throw InternalError("a reading in ranges needs the places left in the file");
  // The cameras come first and are few: read on one thread, as far as the points.
  parseFile(reader.file, name, scene, 1, PlaceReading::Refill, true);
  return reader;
}

std::uint64_t placeRangeBytes(const Scene& scene, int first, int end) {
  const std::uint64_t views = scene.viewStart[static_cast<std::size_t>(end)] -
                              scene.viewStart[static_cast<std::size_t>(first)];
  return views * sizeof(ViewPlace) +
         (static_cast<std::uint64_t>(end - first) + 1) * sizeof(std::size_t);
}

std::vector<std::size_t> placeRangeBounds(const Scene& scene, std::uint64_t limitBytes) {
  const std::vector<PointSpan>& spans = scene.pointSpans;
  std::vector<std::size_t> bounds{0};
  std::uint64_t taken = 0;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    // Without the one extra entry of `start`, which a range pays once.
    const std::uint64_t bytes =
        placeRangeBytes(scene, spans[k].first, spans[k].end) - sizeof(std::size_t);
    if (k > bounds.back() && taken + bytes + sizeof(std::size_t) > limitBytes) {
      bounds.push_back(k);
      taken = 0;
    }
    taken += bytes;
  }
  if (bounds.back() != spans.size()) bounds.push_back(spans.size());
  if (bounds.size() == 1) bounds.push_back(0);
  return bounds;
}

void readPlaceRange(PlacesReader& reader, const Scene& scene, std::size_t spanFirst,
                    std::size_t spanEnd, int threads, PlaceRange& range) {
  if (spanFirst > spanEnd || spanEnd > scene.pointSpans.size())
    throw InternalError("the point spans asked for are not the scene's");
  // The file may be rewritten or replaced between two ranges: each range looks again.
  if (const std::string change = identityChange(reader.first, fileIdentity(reader.file.path));
      !change.empty())
    failChanged(reader.name, change);
  refillSpans(reader.file, reader.name, scene, spanFirst, spanEnd, threads, range);
}

}  // namespace korvane
