/*
 * Converts between the three COLMAP text files and a ColmapModel. Lines hands out records and
 * keeps the line and record counters, while Words cuts one line into typed fields and reports
 * errors through its Lines, so messages carry the file, line and record. parseText reads cameras,
 * then images, then points, because the checks on a record look up ids from the files before it.
 * formatText goes the other way and spells numbers so that parsing its output gives the same
 * doubles.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "scene/colmap_io.h"
#include "util/format.h"

namespace korvane::colmap_io {
namespace {

// Walks the lines of one text file; a record is a line that is neither blank
// nor a "#" comment (an image's second line is taken as it comes).
struct Lines {
  // Only a view of the contents and a reference to the name are held, so both must outlive this
  // object and the lines it hands out.
  std::string_view text;
  const std::string& name;
  std::size_t pos = 0;
  long line = 0;
  std::size_t record = 0;

  // The next line without its line break, or false at the end.
  bool nextLine(std::string_view& out) {
    // A final line break does not produce an extra empty line: for "a\n" pos is 2 after the first
    // call, which is the end. An empty line in the middle is returned as an empty view.
    if (pos >= text.size()) return false;
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    out = text.substr(pos, end - pos);
    // This goes one past the text when the last line has no break, which is why the test above is
    // >= and not ==.
    pos = end + 1;
    ++line;
    return true;
  }
  bool nextRecord(std::string_view& out) {
    std::string_view l;
    while (nextLine(l)) {
      std::size_t k = 0;
      while (k < l.size() && isBlank(l[k])) ++k;
      // Looking at the first non-blank character lets a comment be indented.
      if (k == l.size() || l[k] == '#') continue;
      out = l;
      ++record;
      return true;
    }
    return false;
  }
  [[noreturn]] void fail(const std::string& what) const {
    // The counters are read at the moment of the throw, so a caller must report an error before it
    // moves on to the next line.
    throw Error(placeOf(name, line, record) + what);
  }
};

// The blank-separated words of one line.
struct Words {
  // Words holds its own view of the line, so the caller may reuse its variable for a following
  // line.
  std::string_view line;
  Lines& lines;
  std::size_t pos = 0;

  // Also moves pos to the start of the next word. next() and rest() rely on that side effect.
  bool atEnd() {
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    return pos == line.size();
  }
  std::string_view next(const char* field) {
    if (atEnd()) lines.fail(std::string("the line ends before its ") + field);
    // atEnd() has just found a non-blank character here, so the returned word has at least one
    // character. The number readers index token[0] on the strength of that.
    const std::size_t start = pos;
    while (pos < line.size() && !isBlank(line[pos])) ++pos;
    return line.substr(start, pos - start);
  }
  // The rest of the line without its surrounding blanks.
  std::string_view rest(const char* field) {
    if (atEnd()) lines.fail(std::string("the line ends before its ") + field);
    // Only the outer blanks go: "  my photo.jpg " gives "my photo.jpg".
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
    // std::from_chars does not accept a leading '+', so it is stepped over here. A '-' is left in
    // place and fails the digit test.
    const std::size_t sign = token[0] == '+' ? 1 : 0;
    bool digits = sign < token.size();
    for (std::size_t k = sign; k < token.size(); ++k) digits = digits && isDigit(token[k]);
    // Testing the digits first separates the two messages: "-1" is not an unsigned integer, while
    // "4294967296" is one but is out of range for 32 bits.
    if (!digits) {
      lines.fail(std::string("expected an unsigned integer for its ") + field + ", found " +
                 quoted(token));
    }
    std::uint64_t v = 0;
    const auto res = std::from_chars(token.data() + sign, token.data() + token.size(), v);
    // from_chars reports values beyond 64 bits, and the comparison with max catches narrower
    // limits such as 256 for a colour. As all characters are digits, the whole token has been
    // consumed.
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
    // from_chars alone would accept words such as "nan", so the spelling is tested first.
    if (!isPlainDecimal(token)) {
      lines.fail(std::string("expected a number for its ") + field + ", found " + quoted(token));
    }
    const char* first = token.data() + (token[0] == '+' ? 1 : 0);
    double v = 0.0;
    const auto res = std::from_chars(first, token.data() + token.size(), v);
    // from_chars gives this same code for values too small and too large and leaves v untouched,
    // so the two still have to be told apart.
    if (res.ec == std::errc::result_out_of_range) {
      // strtod rounds an underflow to the nearest double (maybe 0) and an
      // overflow to infinity.
      const std::string copy(first, token.data() + token.size());
      // strtod needs the terminating NUL that the copy provides. "1e-999" becomes 0 and is
      // accepted; "1e999" becomes infinity and is refused below.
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
  // 17 digits with sign, point and exponent take about 24 characters, so the buffer has room to
  // spare. The general format drops trailing zeros: 1000 stays "1000", while 0.1 becomes
  // "0.10000000000000001".
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
  out.append(buf, res.ptr);
}

}  // namespace

// Appends to the model and throws Error at the first bad record. Each record is added before its
// fields are read, so after a throw the model holds a partly filled one.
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
      // All remaining numbers are read before counting, so the message can say how many were
      // found.
      if (c.params.size() != static_cast<std::size_t>(colmapModelParamCount(c.model)))
        in.fail(paramCountError(c.model, c.params.size()));
      // An empty string from a check means the record is accepted. Checks run after the fields are
      // parsed, so a malformed field is reported first.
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
      // The name comes last on its line and takes everything left, so it may contain spaces.
      im.name = w.rest("name");
      // The binary form ends a name at its first NUL byte.
      if (im.name.find('\0') != std::string::npos) in.fail("its name holds a NUL byte");
      // Done before the next line is read, so that a bad camera id is reported at the image's own
      // line.
      if (const std::string e = checks.image(im); !e.empty()) in.fail(e);
      // nextLine and not nextRecord: an empty line here means an image without 2-D points.
      // Skipping it would take the next image's line for this one's points.
      if (!in.nextLine(line)) in.fail("file ends before the image's 2-D points line");
      Words p{line, in};
      while (!p.atEnd()) {
        ColmapPoint2D& pt = im.points2D.emplace_back();
        pt.x = p.f64("2-D point x");
        pt.y = p.f64("2-D point y");
        const char* field = "2-D point's point3D id";
        const std::string_view id = p.next(field);
        // Only the exact text "-1" stands for no point. "-2" goes to the unsigned reader and is
        // refused there.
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
      // Elements are read in pairs, so an odd number of values fails at the missing index.
      while (!w.atEnd()) {
        ColmapTrackElement& e = p.track.emplace_back();
        e.imageId = w.u32("track's image id");
        e.point2DIdx = w.u32("track's 2-D point index");
      }
      if (const std::string e = checks.point(p); !e.empty()) in.fail(e);
    }
  }
}

ColmapFiles formatText(const ColmapModel& model) {
  ColmapFiles files;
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
  // An empty model gets a mean of 0; the division would give NaN.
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
    // The blank goes before every point but the first, so a line has no trailing blank. An image
    // without points leaves an empty line, which the reader requires.
    for (std::size_t k = 0; k < im.points2D.size(); ++k) {
      const ColmapPoint2D& p = im.points2D[k];
      if (k > 0) ims.push_back(' ');
      appendDouble(ims, p.x);
      ims.push_back(' ');
      appendDouble(ims, p.y);
      ims.push_back(' ');
      // The marker is an id value in memory and has to be turned back into the "-1" the reader
      // looks for.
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
    // Written as a number; appending the byte itself would add a character to the text.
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

}  // namespace korvane::colmap_io
