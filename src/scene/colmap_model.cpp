#include "scene/colmap_model.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "util/error.h"
#include "util/format.h"
#include "util/output_file.h"

namespace korvane {
namespace {

struct ModelInfo {
  const char* name;
  int params;
};

// COLMAP's camera models by id, with the number of parameters each takes.
constexpr ModelInfo kModels[] = {
    {"SIMPLE_PINHOLE", 3},
    {"PINHOLE", 4},
    {"SIMPLE_RADIAL", 4},
    {"RADIAL", 5},
    {"OPENCV", 8},
    {"OPENCV_FISHEYE", 8},
    {"FULL_OPENCV", 12},
    {"FOV", 5},
    {"SIMPLE_RADIAL_FISHEYE", 4},
    {"RADIAL_FISHEYE", 5},
    {"THIN_PRISM_FISHEYE", 12},
    {"RAD_TAN_THIN_PRISM_FISHEYE", 16},
    {"SIMPLE_DIVISION", 4},
    {"DIVISION", 5},
};
constexpr int kModelCount = static_cast<int>(sizeof kModels / sizeof kModels[0]);

std::string placeOf(const std::string& name, long line, std::size_t record) {
  std::string place = name + ": ";
  if (line > 0) place += "line " + std::to_string(line) + ": ";
  return place + "record " + std::to_string(record) + ": ";
}

// A token as it may appear in an error line: printable, and short.
std::string quoted(std::string_view token) {
  std::string shown(token.substr(0, 24));
  if (token.size() > 24) shown += "...";
  return "'" + printable(shown) + "'";
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ---- binary form -----------------------------------------------------------

// Walks the little-endian records of one binary file.
struct Bytes {
  std::string_view data;
  const std::string& name;
  std::size_t pos = 0;
  std::size_t record = 0;  // 0 while reading the count

  [[noreturn]] void fail(const std::string& what) const {
    if (record == 0) throw Error(name + ": " + what);
    throw Error(placeOf(name, 0, record) + what);
  }

  std::uint64_t unsignedOf(std::size_t size, const char* field) {
    if (data.size() - pos < size) fail(std::string("file ends before its ") + field);
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < size; ++k)
      v |= std::uint64_t{static_cast<unsigned char>(data[pos + k])} << (8 * k);
    pos += size;
    return v;
  }
  std::uint8_t u8(const char* field) { return static_cast<std::uint8_t>(unsignedOf(1, field)); }
  std::uint32_t u32(const char* field) { return static_cast<std::uint32_t>(unsignedOf(4, field)); }
  std::uint64_t u64(const char* field) { return unsignedOf(8, field); }
  std::int32_t i32(const char* field) { return static_cast<std::int32_t>(u32(field)); }
  double f64(const char* field) {
    const std::uint64_t bits = u64(field);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) fail(std::string("its ") + field + " is not a finite number");
    return v;
  }
  std::string text(const char* field) {
    const std::size_t end = data.find('\0', pos);
    if (end == std::string_view::npos) fail(std::string("file ends inside its ") + field);
    std::string s(data.substr(pos, end - pos));
    pos = end + 1;
    return s;
  }
  void finish() {
    if (pos != data.size()) {
      record = 0;
      fail(std::to_string(data.size() - pos) + " bytes follow the last record");
    }
  }
};

struct BinaryWriter {
  std::string out;
  void unsignedOf(std::uint64_t v, std::size_t size) {
    for (std::size_t k = 0; k < size; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  }
  void u8(std::uint8_t v) { unsignedOf(v, 1); }
  void u32(std::uint32_t v) { unsignedOf(v, 4); }
  void i32(std::int32_t v) { unsignedOf(static_cast<std::uint32_t>(v), 4); }
  void u64(std::uint64_t v) { unsignedOf(v, 8); }
  void f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
  }
};

// ---- text form -------------------------------------------------------------

// Walks the lines of one text file; a record is a line that is neither blank
// nor a "#" comment (an image's second line is taken as it comes).
struct Lines {
  std::string_view text;
  const std::string& name;
  std::size_t pos = 0;
  long line = 0;
  std::size_t record = 0;

  // The next line without its line break, or false at the end.
  bool nextLine(std::string_view& out) {
    if (pos >= text.size()) return false;
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    out = text.substr(pos, end - pos);
    pos = end + 1;
    ++line;
    return true;
  }
  bool nextRecord(std::string_view& out) {
    std::string_view l;
    while (nextLine(l)) {
      std::size_t k = 0;
      while (k < l.size() && isBlank(l[k])) ++k;
      if (k == l.size() || l[k] == '#') continue;
      out = l;
      ++record;
      return true;
    }
    return false;
  }
  [[noreturn]] void fail(const std::string& what) const {
    throw Error(placeOf(name, line, record) + what);
  }
};

// The blank-separated words of one line.
struct Words {
  std::string_view line;
  Lines& lines;
  std::size_t pos = 0;

  bool atEnd() {
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    return pos == line.size();
  }
  std::string_view next(const char* field) {
    if (atEnd()) lines.fail(std::string("the line ends before its ") + field);
    const std::size_t start = pos;
    while (pos < line.size() && !isBlank(line[pos])) ++pos;
    return line.substr(start, pos - start);
  }
  // The rest of the line without its surrounding blanks.
  std::string_view rest(const char* field) {
    if (atEnd()) lines.fail(std::string("the line ends before its ") + field);
    std::size_t end = line.size();
    while (end > pos && isBlank(line[end - 1])) --end;
    const std::string_view r = line.substr(pos, end - pos);
    pos = line.size();
    return r;
  }
  std::uint64_t unsignedOf(const char* field, std::uint64_t max) {
    return unsignedToken(next(field), field, max);
  }
  std::uint64_t unsignedToken(std::string_view token, const char* field, std::uint64_t max) {
    const std::size_t sign = token[0] == '+' ? 1 : 0;
    bool digits = sign < token.size();
    for (std::size_t k = sign; k < token.size(); ++k) digits = digits && isDigit(token[k]);
    if (!digits) {
      lines.fail(std::string("expected an unsigned integer for its ") + field + ", found " +
                 quoted(token));
    }
    std::uint64_t v = 0;
    const auto res = std::from_chars(token.data() + sign, token.data() + token.size(), v);
    if (res.ec != std::errc() || v > max) {
      lines.fail(std::string("its ") + field + " " + quoted(token) + " is out of range");
    }
    return v;
  }
  std::uint32_t u32(const char* field) {
    return static_cast<std::uint32_t>(unsignedOf(field, std::numeric_limits<std::uint32_t>::max()));
  }
  std::uint64_t u64(const char* field) {
    return unsignedOf(field, std::numeric_limits<std::uint64_t>::max());
  }

  double f64(const char* field) {
    const std::string_view token = next(field);
    // Sign, digits with an optional point and fraction, optional exponent: no
    // "nan", "inf" or hexadecimal forms.
    std::size_t k = 0;
    if (token[k] == '+' || token[k] == '-') ++k;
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
      lines.fail(std::string("expected a number for its ") + field + ", found " + quoted(token));
    }
    const char* first = token.data() + (token[0] == '+' ? 1 : 0);
    double v = 0.0;
    const auto res = std::from_chars(first, token.data() + token.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
      // strtod rounds an underflow to the nearest double (maybe 0) and an
      // overflow to infinity.
      const std::string copy(first, token.data() + token.size());
      v = std::strtod(copy.c_str(), nullptr);
    } else if (res.ec != std::errc() || res.ptr != token.data() + token.size()) {
      lines.fail(std::string("expected a number for its ") + field + ", found " + quoted(token));
    }
    if (!std::isfinite(v)) {
      lines.fail(std::string("its ") + field + " " + quoted(token) + " is out of range");
    }
    return v;
  }
};

// Text numbers with 17 significant digits, as COLMAP writes them: enough for
// every double to read back as itself.
void appendDouble(std::string& out, double v) {
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
  out.append(buf, res.ptr);
}

// ---- checks shared by both forms ---------------------------------------------

// The checks of one record that need the records read before it.
struct Checks {
  std::unordered_map<std::uint32_t, std::size_t> cameraIndex, imageIndex;
  std::unordered_set<std::uint64_t> pointIds;
  const ColmapModel& model;

  // Each returns an empty string when the record is fine.
  std::string camera(const ColmapCamera& c) {
    if (!cameraIndex.emplace(c.id, model.cameras.size() - 1).second)
      return "camera id " + std::to_string(c.id) + " appears twice";
    return {};
  }
  std::string image(const ColmapImage& im) {
    if (cameraIndex.find(im.cameraId) == cameraIndex.end())
      return "camera id " + std::to_string(im.cameraId) + " is not in the cameras file";
    if (!imageIndex.emplace(im.id, model.images.size() - 1).second)
      return "image id " + std::to_string(im.id) + " appears twice";
    return {};
  }
  std::string point(const ColmapPoint3D& p) {
    if (p.id == kNoPoint3D) return "point id " + std::to_string(p.id) + " is the no-point mark";
    if (!pointIds.insert(p.id).second) return "point id " + std::to_string(p.id) + " appears twice";
    for (std::size_t k = 0; k < p.track.size(); ++k) {
      const ColmapTrackElement& e = p.track[k];
      const auto it = imageIndex.find(e.imageId);
      const std::string element = "track element " + std::to_string(k + 1) + ": ";
      if (it == imageIndex.end())
        return element + "image id " + std::to_string(e.imageId) + " is not in the images file";
      const std::size_t n = model.images[it->second].points2D.size();
      if (e.point2DIdx >= n) {
        return element + "image " + std::to_string(e.imageId) + " has no 2-D point " +
               std::to_string(e.point2DIdx) + " (it has " + std::to_string(n) + ")";
      }
    }
    return {};
  }
};

std::string paramCountError(int model, std::size_t found) {
  return std::string("camera model ") + std::string(colmapModelName(model)) + " takes " +
         std::to_string(colmapModelParamCount(model)) + " parameters, found " +
         std::to_string(found);
}

void parseBinary(const ColmapFiles& contents, const ColmapFiles& names, ColmapModel& model,
                 Checks& checks) {
  // Lists grow as records are read, so a count the bytes cannot back (2^63
  // images in a few bytes) fails when the bytes run out, having reserved nothing.
  {
    Bytes in{contents.cameras, names.cameras};
    const std::uint64_t count = in.u64("camera count");
    for (std::uint64_t i = 0; i < count; ++i) {
      in.record = static_cast<std::size_t>(i + 1);
      ColmapCamera& c = model.cameras.emplace_back();
      c.id = in.u32("camera id");
      c.model = in.i32("model id");
      const int n = colmapModelParamCount(c.model);
      if (n < 0) in.fail("unknown camera model id " + std::to_string(c.model));
      c.width = in.u64("width");
      c.height = in.u64("height");
      for (int k = 0; k < n; ++k) c.params.push_back(in.f64("parameter"));
      if (const std::string e = checks.camera(c); !e.empty()) in.fail(e);
    }
    in.finish();
  }
  {
    Bytes in{contents.images, names.images};
    const std::uint64_t count = in.u64("image count");
    for (std::uint64_t i = 0; i < count; ++i) {
      in.record = static_cast<std::size_t>(i + 1);
      ColmapImage& im = model.images.emplace_back();
      im.id = in.u32("image id");
      for (double& q : im.qvec) q = in.f64("qvec");
      for (double& t : im.tvec) t = in.f64("tvec");
      im.cameraId = in.u32("camera id");
      im.name = in.text("name");
      const std::uint64_t n = in.u64("2-D point count");
      for (std::uint64_t k = 0; k < n; ++k) {
        ColmapPoint2D& p = im.points2D.emplace_back();
        p.x = in.f64("2-D point x");
        p.y = in.f64("2-D point y");
        p.point3DId = in.u64("2-D point's point3D id");
      }
      if (const std::string e = checks.image(im); !e.empty()) in.fail(e);
    }
    in.finish();
  }
  {
    Bytes in{contents.points, names.points};
    const std::uint64_t count = in.u64("point count");
    for (std::uint64_t i = 0; i < count; ++i) {
      in.record = static_cast<std::size_t>(i + 1);
      ColmapPoint3D& p = model.points.emplace_back();
      p.id = in.u64("point id");
      for (double& v : p.xyz) v = in.f64("position");
      for (std::uint8_t& c : p.rgb) c = in.u8("colour");
      p.error = in.f64("error");
      const std::uint64_t n = in.u64("track length");
      for (std::uint64_t k = 0; k < n; ++k) {
        ColmapTrackElement& e = p.track.emplace_back();
        e.imageId = in.u32("track's image id");
        e.point2DIdx = in.u32("track's 2-D point index");
      }
      if (const std::string e = checks.point(p); !e.empty()) in.fail(e);
    }
    in.finish();
  }
}

void parseText(const ColmapFiles& contents, const ColmapFiles& names, ColmapModel& model,
               Checks& checks) {
  std::string_view line;
  {
    Lines in{contents.cameras, names.cameras};
    while (in.nextRecord(line)) {
      Words w{line, in};
      ColmapCamera& c = model.cameras.emplace_back();
      c.id = w.u32("camera id");
      const std::string_view modelName = w.next("model");
      c.model = colmapModelId(modelName);
      if (c.model < 0) in.fail("unknown camera model " + quoted(modelName));
      c.width = w.u64("width");
      c.height = w.u64("height");
      while (!w.atEnd()) c.params.push_back(w.f64("parameter"));
      if (c.params.size() != static_cast<std::size_t>(colmapModelParamCount(c.model)))
        in.fail(paramCountError(c.model, c.params.size()));
      if (const std::string e = checks.camera(c); !e.empty()) in.fail(e);
    }
  }
  {
    Lines in{contents.images, names.images};
    while (in.nextRecord(line)) {
      Words w{line, in};
      ColmapImage& im = model.images.emplace_back();
      im.id = w.u32("image id");
      for (double& q : im.qvec) q = w.f64("qvec");
      for (double& t : im.tvec) t = w.f64("tvec");
      im.cameraId = w.u32("camera id");
      im.name = w.rest("name");
      // The binary form ends a name at its first NUL byte.
      if (im.name.find('\0') != std::string::npos) in.fail("its name holds a NUL byte");
      if (const std::string e = checks.image(im); !e.empty()) in.fail(e);
      if (!in.nextLine(line)) in.fail("file ends before the image's 2-D points line");
      Words p{line, in};
      while (!p.atEnd()) {
        ColmapPoint2D& pt = im.points2D.emplace_back();
        pt.x = p.f64("2-D point x");
        pt.y = p.f64("2-D point y");
        const char* field = "2-D point's point3D id";
        const std::string_view id = p.next(field);
        pt.point3DId = id == "-1"
                           ? kNoPoint3D
                           : p.unsignedToken(id, field, std::numeric_limits<std::uint64_t>::max());
      }
    }
  }
  {
    Lines in{contents.points, names.points};
    while (in.nextRecord(line)) {
      Words w{line, in};
      ColmapPoint3D& p = model.points.emplace_back();
      p.id = w.u64("point id");
      for (double& v : p.xyz) v = w.f64("position");
      for (std::uint8_t& c : p.rgb) c = static_cast<std::uint8_t>(w.unsignedOf("colour", 255));
      p.error = w.f64("error");
      while (!w.atEnd()) {
        ColmapTrackElement& e = p.track.emplace_back();
        e.imageId = w.u32("track's image id");
        e.point2DIdx = w.u32("track's 2-D point index");
      }
      if (const std::string e = checks.point(p); !e.empty()) in.fail(e);
    }
  }
}

std::string readWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    const int error = errno;
    throw Error(printable(path) + ": cannot read: " + std::strerror(error));
  }
  std::string data;
  char chunk[1 << 16];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.append(chunk, n);
  const bool failed = std::ferror(f) != 0;
  const int error = errno;
  std::fclose(f);
  if (failed) throw Error(printable(path) + ": cannot read: " + std::strerror(error));
  return data;
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string inDir(const std::string& dir, const std::string& file) {
  if (dir.empty()) return file;
  return dir.back() == '/' ? dir + file : dir + "/" + file;
}

std::size_t observations(const ColmapModel& model) {
  std::size_t n = 0;
  for (const ColmapPoint3D& p : model.points) n += p.track.size();
  return n;
}

float toFloat(double v, const std::string& name, const std::string& what) {
  if (std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()))
    throw Error(name + ": " + what + " is out of the single-precision range");
  return static_cast<float>(v);
}

}  // namespace

ColmapFiles colmapFileNames(ColmapFormat format) {
  if (format == ColmapFormat::Binary) return {"cameras.bin", "images.bin", "points3D.bin"};
  return {"cameras.txt", "images.txt", "points3D.txt"};
}

int colmapModelParamCount(int model) {
  return model >= 0 && model < kModelCount ? kModels[model].params : -1;
}

std::string_view colmapModelName(int model) {
  return model >= 0 && model < kModelCount ? kModels[model].name : "UNKNOWN";
}

int colmapModelId(std::string_view name) {
  for (int m = 0; m < kModelCount; ++m)
    if (name == kModels[m].name) return m;
  return -1;
}

ColmapModel parseColmapModel(ColmapFormat format, const ColmapFiles& contents,
                             const ColmapFiles& names) {
  ColmapModel model;
  Checks checks{{}, {}, {}, model};
  if (format == ColmapFormat::Binary) {
    parseBinary(contents, names, model, checks);
  } else {
    parseText(contents, names, model, checks);
  }
  return model;
}

ColmapFiles formatColmapModel(const ColmapModel& model, ColmapFormat format) {
  ColmapFiles files;
  if (format == ColmapFormat::Binary) {
    BinaryWriter w;
    w.u64(model.cameras.size());
    for (const ColmapCamera& c : model.cameras) {
      w.u32(c.id);
      w.i32(c.model);
      w.u64(c.width);
      w.u64(c.height);
      for (double v : c.params) w.f64(v);
    }
    files.cameras = std::move(w.out);
    w.out.clear();
    w.u64(model.images.size());
    for (const ColmapImage& im : model.images) {
      w.u32(im.id);
      for (double v : im.qvec) w.f64(v);
      for (double v : im.tvec) w.f64(v);
      w.u32(im.cameraId);
      w.out += im.name;
      w.out.push_back('\0');
      w.u64(im.points2D.size());
      for (const ColmapPoint2D& p : im.points2D) {
        w.f64(p.x);
        w.f64(p.y);
        w.u64(p.point3DId);
      }
    }
    files.images = std::move(w.out);
    w.out.clear();
    w.u64(model.points.size());
    for (const ColmapPoint3D& p : model.points) {
      w.u64(p.id);
      for (double v : p.xyz) w.f64(v);
      for (std::uint8_t c : p.rgb) w.u8(c);
      w.f64(p.error);
      w.u64(p.track.size());
      for (const ColmapTrackElement& e : p.track) {
        w.u32(e.imageId);
        w.u32(e.point2DIdx);
      }
    }
    files.points = std::move(w.out);
    return files;
  }

  // The header comments COLMAP writes, its means included.
  const std::size_t obs = observations(model);
  std::string& cams = files.cameras;
  cams =
      "# Camera list with one line of data per camera:\n"
      "#   CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[]\n"
      "# Number of cameras: ";
  appendUnsigned(cams, model.cameras.size());
  cams.push_back('\n');
  for (const ColmapCamera& c : model.cameras) {
    appendUnsigned(cams, c.id);
    cams.push_back(' ');
    cams += colmapModelName(c.model);
    cams.push_back(' ');
    appendUnsigned(cams, c.width);
    cams.push_back(' ');
    appendUnsigned(cams, c.height);
    for (double v : c.params) {
      cams.push_back(' ');
      appendDouble(cams, v);
    }
    cams.push_back('\n');
  }

  std::string& ims = files.images;
  ims =
      "# Image list with two lines of data per image:\n"
      "#   IMAGE_ID, QW, QX, QY, QZ, TX, TY, TZ, CAMERA_ID, NAME\n"
      "#   POINTS2D[] as (X, Y, POINT3D_ID)\n"
      "# Number of images: ";
  appendUnsigned(ims, model.images.size());
  ims += ", mean observations per image: ";
  appendDouble(ims, model.images.empty()
                        ? 0.0
                        : static_cast<double>(obs) / static_cast<double>(model.images.size()));
  ims.push_back('\n');
  for (const ColmapImage& im : model.images) {
    appendUnsigned(ims, im.id);
    for (double v : im.qvec) ims.push_back(' '), appendDouble(ims, v);
    for (double v : im.tvec) ims.push_back(' '), appendDouble(ims, v);
    ims.push_back(' ');
    appendUnsigned(ims, im.cameraId);
    ims.push_back(' ');
    ims += im.name;
    ims.push_back('\n');
    for (std::size_t k = 0; k < im.points2D.size(); ++k) {
      const ColmapPoint2D& p = im.points2D[k];
      if (k > 0) ims.push_back(' ');
      appendDouble(ims, p.x);
      ims.push_back(' ');
      appendDouble(ims, p.y);
      ims.push_back(' ');
      if (p.point3DId == kNoPoint3D) {
        ims += "-1";
      } else {
        appendUnsigned(ims, p.point3DId);
      }
    }
    ims.push_back('\n');
  }

  std::string& pts = files.points;
  pts =
      "# 3D point list with one line of data per point:\n"
      "#   POINT3D_ID, X, Y, Z, R, G, B, ERROR, TRACK[] as (IMAGE_ID, POINT2D_IDX)\n"
      "# Number of points: ";
  appendUnsigned(pts, model.points.size());
  pts += ", mean track length: ";
  appendDouble(pts, model.points.empty()
                        ? 0.0
                        : static_cast<double>(obs) / static_cast<double>(model.points.size()));
  pts.push_back('\n');
  for (const ColmapPoint3D& p : model.points) {
    appendUnsigned(pts, p.id);
    for (double v : p.xyz) pts.push_back(' '), appendDouble(pts, v);
    for (std::uint8_t c : p.rgb) pts.push_back(' '), appendUnsigned(pts, c);
    pts.push_back(' ');
    appendDouble(pts, p.error);
    for (const ColmapTrackElement& e : p.track) {
      pts.push_back(' ');
      appendUnsigned(pts, e.imageId);
      pts.push_back(' ');
      appendUnsigned(pts, e.point2DIdx);
    }
    pts.push_back('\n');
  }
  return files;
}

ColmapFormat findColmapFormat(const std::string& dir) {
  for (ColmapFormat format : {ColmapFormat::Binary, ColmapFormat::Text}) {
    const ColmapFiles f = colmapFileNames(format);
    if (isFile(inDir(dir, f.cameras)) && isFile(inDir(dir, f.images)) &&
        isFile(inDir(dir, f.points)))
      return format;
  }
  throw Error(printable(dir) +
              ": no COLMAP model (neither cameras.bin, images.bin and points3D.bin nor "
              "cameras.txt, images.txt and points3D.txt)");
}

ColmapModel loadColmapModel(const std::string& dir, ColmapFormat format) {
  const ColmapFiles f = colmapFileNames(format);
  const ColmapFiles paths{inDir(dir, f.cameras), inDir(dir, f.images), inDir(dir, f.points)};
  const ColmapFiles contents{readWholeFile(paths.cameras), readWholeFile(paths.images),
                             readWholeFile(paths.points)};
  return parseColmapModel(
      format, contents,
      {printable(paths.cameras), printable(paths.images), printable(paths.points)});
}

void writeColmapModel(const ColmapModel& model, ColmapFormat format, const std::string& dir) {
  const ColmapFiles names = colmapFileNames(format);
  const ColmapFiles contents = formatColmapModel(model, format);
  writeWholeOutput(inDir(dir, names.cameras), contents.cameras);
  writeWholeOutput(inDir(dir, names.images), contents.images);
  writeWholeOutput(inDir(dir, names.points), contents.points);
}

void sortColmapModel(ColmapModel& model) {
  const auto byId = [](const auto& a, const auto& b) { return a.id < b.id; };
  std::sort(model.cameras.begin(), model.cameras.end(), byId);
  std::sort(model.images.begin(), model.images.end(), byId);
  std::sort(model.points.begin(), model.points.end(), byId);
}

Scene colmapToScene(const ColmapModel& model, const std::string& name) {
  const auto byId = [](const auto& a, const auto& b) { return a.id < b.id; };
  if (!std::is_sorted(model.images.begin(), model.images.end(), byId) ||
      !std::is_sorted(model.points.begin(), model.points.end(), byId))
    throw std::invalid_argument("colmapToScene: the model is not sorted by id");
  if (model.images.size() < 2 || model.points.size() < 2) {
    throw Error(name + ": " + std::to_string(model.images.size()) + " images and " +
                std::to_string(model.points.size()) + " points: at least 2 of each are needed");
  }
  if (model.images.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      model.points.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw Error(name + ": more images or points than korvane can number");
  }
  std::unordered_map<std::uint32_t, std::size_t> cameraIndex, imagePos;
  for (std::size_t k = 0; k < model.cameras.size(); ++k)
    cameraIndex.emplace(model.cameras[k].id, k);

  Scene scene;
  scene.cameras.reserve(model.images.size());
  for (std::size_t q = 0; q < model.images.size(); ++q) {
    const ColmapImage& im = model.images[q];
    imagePos.emplace(im.id, q);
    Camera& cam = scene.cameras.emplace_back();
    cam.name = im.name;
    cam.id = static_cast<int>(q);
    const std::string what = "image " + std::to_string(im.id);
    const auto c = cameraIndex.find(im.cameraId);
    if (c != cameraIndex.end() && !model.cameras[c->second].params.empty())
      cam.focal = toFloat(model.cameras[c->second].params[0], name, what + ": its focal length");

    // COLMAP's rotation of the normalised quaternion, in Eigen's order of
    // operations, so that it matches what COLMAP's own exports compute.
    const auto& qv = im.qvec;
    const double norm = std::sqrt(qv[0] * qv[0] + qv[1] * qv[1] + qv[2] * qv[2] + qv[3] * qv[3]);
    double w = 1.0, x = 0.0, y = 0.0, z = 0.0;
    if (norm != 0.0) w = qv[0] / norm, x = qv[1] / norm, y = qv[2] / norm, z = qv[3] / norm;
    const double tx = 2 * x, ty = 2 * y, tz = 2 * z;
    const double twx = tx * w, twy = ty * w, twz = tz * w;
    const double txx = tx * x, txy = ty * x, txz = tz * x;
    const double tyy = ty * y, tyz = tz * y, tzz = tz * z;
    const double R[9] = {1 - (tyy + tzz), txy - twz, txz + twy, txy + twz,      1 - (txx + tzz),
                         tyz - twx,       txz - twy, tyz + twx, 1 - (txx + tyy)};
    // Bundler's camera looks down -z with y up: rows 2 and 3 change sign.
    for (int k = 0; k < 9; ++k) cam.R[k] = static_cast<float>(k < 3 ? R[k] : -R[k]);
    for (int k = 0; k < 3; ++k) {
      const double t = k == 0 ? im.tvec[k] : -im.tvec[k];
      cam.T[k] = toFloat(t, name, what + ": its translation");
    }
    cameraSetCfromT(cam);
  }

  scene.points.reserve(model.points.size());
  for (std::size_t i = 0; i < model.points.size(); ++i) {
    const ColmapPoint3D& p = model.points[i];
    const std::string what = "point " + std::to_string(p.id);
    Point3D& pt = scene.points.emplace_back();
    pt.x = toFloat(p.xyz[0], name, what + ": its position");
    pt.y = toFloat(p.xyz[1], name, what + ": its position");
    pt.z = toFloat(p.xyz[2], name, what + ": its position");
    pt.r = p.rgb[0], pt.g = p.rgb[1], pt.b = p.rgb[2];
    pt.nviews = static_cast<int>(p.track.size());
    pt.views.reserve(p.track.size());
    for (std::size_t j = 0; j < p.track.size(); ++j) {
      const ColmapTrackElement& e = p.track[j];
      const auto it = imagePos.find(e.imageId);
      if (it == imagePos.end() || e.point2DIdx >= model.images[it->second].points2D.size())
        throw Error(name + ": " + what + ": its track names a 2-D point the model does not hold");
      const ColmapPoint2D& p2 = model.images[it->second].points2D[e.point2DIdx];
      View& v = pt.views.emplace_back();
      v.camera = static_cast<int>(it->second);
      v.key =
          static_cast<int>(std::min<std::uint32_t>(e.point2DIdx, std::numeric_limits<int>::max()));
      v.x = toFloat(p2.x, name, "image " + std::to_string(e.imageId) + ": a 2-D point");
      v.y = toFloat(p2.y, name, "image " + std::to_string(e.imageId) + ": a 2-D point");
      Camera& cam = scene.cameras[it->second];
      cam.points.push_back(static_cast<int>(i));
      cam.pointViews.push_back(static_cast<int>(j));
    }
  }
  return scene;
}

ColmapModel colmapClusterModel(const ColmapModel& model, const Scene& scene,
                               const std::vector<int>& members) {
  std::vector<int> sorted = members;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  ColmapModel out;
  std::unordered_map<std::uint32_t, std::size_t> local;  // image id -> position in out.images
  std::vector<std::uint32_t> cameraIds;
  for (int q : sorted) {
    const ColmapImage& im = model.images[static_cast<std::size_t>(q)];
    local.emplace(im.id, out.images.size());
    ColmapImage& copy = out.images.emplace_back(im);
    for (ColmapPoint2D& p : copy.points2D) p.point3DId = kNoPoint3D;
    cameraIds.push_back(im.cameraId);
  }
  std::sort(cameraIds.begin(), cameraIds.end());
  cameraIds.erase(std::unique(cameraIds.begin(), cameraIds.end()), cameraIds.end());
  for (const ColmapCamera& c : model.cameras) {
    if (std::binary_search(cameraIds.begin(), cameraIds.end(), c.id)) out.cameras.push_back(c);
  }

  // Candidates are the points the members observe, found through their
  // observation lists in time proportional to those.
  std::vector<int> candidates;
  for (int q : sorted) {
    const auto& seen = scene.cameras[static_cast<std::size_t>(q)].points;
    candidates.insert(candidates.end(), seen.begin(), seen.end());
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (int i : candidates) {
    const ColmapPoint3D& p = model.points[static_cast<std::size_t>(i)];
    ColmapPoint3D cut = p;
    cut.track.clear();
    bool twoMembers = false;
    for (const ColmapTrackElement& e : p.track) {
      if (local.find(e.imageId) == local.end()) continue;
      twoMembers = twoMembers || (!cut.track.empty() && cut.track.front().imageId != e.imageId);
      cut.track.push_back(e);
    }
    if (!twoMembers) continue;
    for (const ColmapTrackElement& e : cut.track)
      out.images[local[e.imageId]].points2D[e.point2DIdx].point3DId = cut.id;
    out.points.push_back(std::move(cut));
  }
  return out;
}

}  // namespace korvane
