#include "scene/bundle_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>

#include "util/error.h"
#include "util/format.h"
#include "util/parallel.h"

namespace korvane {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The whole content of a file, or nullopt with errno set.
std::optional<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    data.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      errno = err;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// A token as it may appear in an error line: printable, and short.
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

// Whether a well-formed decimal float token that is not zero has a magnitude
// below 1: the power of ten of its leading digit plus its exponent is negative.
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

// Walks the numbers of a bundle file, keeping the line for error messages.
struct Tokens {
  std::string_view text;
  const std::string& name;
  std::size_t pos = 0;
  long line = 1;

  // The next token, or an empty view at the end of the text.
  std::string_view next() {
    const long before = line;
    while (pos < text.size() && isBlank(text[pos])) {
      if (text[pos] == '\n') ++line;
      ++pos;
    }
    // At the end, blame the line the text stops on, not the one after its last line feed.
    if (pos == text.size()) line = before;
    const std::size_t start = pos;
    while (pos < text.size() && !isBlank(text[pos])) ++pos;
    return text.substr(start, pos - start);
  }

  [[noreturn]] void fail(const std::string& place, const std::string& what) const {
    throw Error(name + ": line " + std::to_string(line) + ": " + place + ": " + what);
  }

  std::string_view expect(const std::string& place, const char* field) {
    const std::string_view token = next();
    if (token.empty()) fail(place, std::string("file ends before its ") + field);
    return token;
  }

  int readInt(const std::string& place, const char* field) {
    const std::string_view token = expect(place, field);
    const std::size_t signLength = token[0] == '+' || token[0] == '-' ? 1 : 0;
    bool digits = signLength < token.size();
    for (std::size_t k = signLength; k < token.size(); ++k) digits = digits && isDigit(token[k]);
    if (!digits) {
      fail(place, std::string("expected an integer for its ") + field + ", found " + quoted(token));
    }
    // from_chars takes a "-" but no "+".
    const char* first = token.data() + (token[0] == '+' ? 1 : 0);
    int value = 0;
    const auto res = std::from_chars(first, token.data() + token.size(), value);
    if (res.ec != std::errc() || res.ptr != token.data() + token.size()) {
      fail(place, std::string("its ") + field + " " + quoted(token) + " is out of range");
    }
    return value;
  }

  float readFloat(const std::string& place, const char* field) {
    const std::string_view token = expect(place, field);
    // Sign, digits with an optional point and fraction, optional exponent: no
    // "nan", "inf" or hexadecimal forms.
    std::size_t k = 0;
    if (k < token.size() && (token[k] == '+' || token[k] == '-')) ++k;
    std::size_t mantissaDigits = 0;
    while (k < token.size() && isDigit(token[k])) ++k, ++mantissaDigits;
    if (k < token.size() && token[k] == '.') {
      ++k;
      while (k < token.size() && isDigit(token[k])) ++k, ++mantissaDigits;
    }
    bool valid = mantissaDigits > 0;
    if (valid && k < token.size() && (token[k] == 'e' || token[k] == 'E')) {
      ++k;
      if (k < token.size() && (token[k] == '+' || token[k] == '-')) ++k;
      const std::size_t expStart = k;
      while (k < token.size() && isDigit(token[k])) ++k;
      valid = k > expStart;
    }
    if (!valid || k != token.size()) {
      fail(place, std::string("expected a number for its ") + field + ", found " + quoted(token));
    }
    const char* first = token.data() + (token[0] == '+' ? 1 : 0);
    float value = 0.0f;
    const auto res = std::from_chars(first, token.data() + token.size(), value);
    if (res.ec == std::errc::result_out_of_range && belowOne(token)) {
      // Too small for a float: the nearest one is zero, with the sign as written.
      return token[0] == '-' ? -0.0f : 0.0f;
    }
    if (res.ec != std::errc() || res.ptr != token.data() + token.size()) {
      fail(place, std::string("its ") + field + " " + quoted(token) +
                      " is out of the single-precision range");
    }
    return value;
  }
};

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

std::vector<std::string> parseImageList(std::string_view text) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::size_t start = pos;
    while (start < end && isBlank(text[start])) ++start;
    std::size_t stop = start;
    while (stop < end && !isBlank(text[stop])) ++stop;
    if (stop > start) names.emplace_back(text.substr(start, stop - start));
    pos = end + 1;
  }
  return names;
}

std::string readBundleFile(const std::string& bundlePath) {
  std::optional<std::string> bundle = readFile(bundlePath);
  if (!bundle) {
    const int error = errno;
    throw Error(printable(bundlePath) + ": cannot read bundle file: " + std::strerror(error));
  }
  return std::move(*bundle);
}

ImageList readImageList(const std::string& listPath) {
  ImageList list;
  if (listPath.empty()) return list;
  const std::optional<std::string> text = readFile(listPath);
  if (!text) {
    const int error = errno;
    throw Error(printable(listPath) + ": cannot read image list: " + std::strerror(error));
  }
  list.opened = true;
  list.names = parseImageList(*text);
  return list;
}

std::string nameCameras(std::vector<Camera>& cameras, ImageList& list,
                        const std::string& listPath) {
  const std::size_t names = list.names.size();
  const std::size_t n = cameras.size();
  for (std::size_t i = 0; i < n && i < names; ++i) cameras[i].name = std::move(list.names[i]);
  if (!list.opened || names == n) return "";
  if (names < n) {
    return printable(listPath) + ": the image list names " + std::to_string(names) + " of " +
           std::to_string(n) + " cameras; the other " + std::to_string(n - names) +
           " get empty names";
  }
  return printable(listPath) + ": the image list names " + std::to_string(names) +
         " images but the bundle file holds " + std::to_string(n) + " cameras; the first " +
         std::to_string(n) +
         " names are used (a list of every photo beside a bundle file of the registered ones "
         "shifts the names)";
}

std::vector<std::string> listFilesBeside(const std::string& bundlePath) {
  const std::size_t slash = bundlePath.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : bundlePath.substr(0, slash + 1);
  const std::string base = bundlePath.substr(folder.size());
  std::vector<std::string> found;
  for (const std::string& name :
       {std::string("list.txt"), std::string("bundle.rd.out.list.txt"), base + ".list.txt"}) {
    const std::string path = folder + name;
    struct stat info;
    if (std::find(found.begin(), found.end(), path) == found.end() &&
        ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      found.push_back(path);
    }
  }
  return found;
}

std::string missingListWarning(const std::string& bundlePath) {
  std::string warning = "no image list given (-l); the cameras get empty names";
  const std::vector<std::string> beside = listFilesBeside(bundlePath);
  if (!beside.empty()) {
    warning += "; beside the bundle file lies " + printable(beside.front()) + " (use -l " +
               printable(beside.front()) + ")";
  }
  return warning;
}

std::string unregisteredWarning(const std::vector<Camera>& cameras) {
  std::vector<std::size_t> unregistered;
  for (std::size_t q = 0; q < cameras.size(); ++q) {
    if (cameras[q].focal == 0.0f) unregistered.push_back(q);
  }
  if (unregistered.empty()) return "";
  std::string warning = std::to_string(unregistered.size()) + " of " +
                        std::to_string(cameras.size()) +
                        " cameras are not registered (focal length 0): ";
  const std::size_t shown = std::min(unregistered.size(), kShownCameras);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) warning += ", ";
    warning += std::to_string(unregistered[i]);
  }
  if (shown < unregistered.size()) {
    warning += " and " + std::to_string(unregistered.size() - shown) + " more";
  }
  warning += "; they are clustered like the others";
  return warning;
}

std::vector<std::string> loadBundlerOut(const std::string& bundlePath, const std::string& listPath,
                                        Scene& scene, int threads) {
  const std::string bundle = readBundleFile(bundlePath);
  ImageList list = readImageList(listPath);
  std::vector<std::string> warnings;
  parseBundle(bundle, printable(bundlePath), scene, threads);
  if (listPath.empty()) warnings.push_back(missingListWarning(bundlePath));
  if (std::string warning = nameCameras(scene.cameras, list, listPath); !warning.empty()) {
    warnings.push_back(std::move(warning));
  }
  if (std::string warning = unregisteredWarning(scene.cameras); !warning.empty()) {
    warnings.push_back(std::move(warning));
  }
  return warnings;
}

void ReadOptions::check() const {
  if (bundlePath.empty()) throw InternalError("ReadOptions: no bundle file");
  if (threads < 1) throw InternalError("ReadOptions: threads below 1");
}

std::vector<std::string> loadBundlerOut(const ReadOptions& options, Scene& scene) {
  options.check();
  return loadBundlerOut(options.bundlePath, options.listPath, scene, options.threads);
}

}  // namespace korvane
