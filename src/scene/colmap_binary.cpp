/*
 * Converts the three binary files of a COLMAP model to a ColmapModel and back. parseBinary reads
 * cameras, then images, then points, because the checks on images look up the camera ids already
 * seen and the checks on points look up the images and their 2-D points. Each file gets its own
 * cursor, which holds the byte position and the current record so that an error can name the
 * place. formatBinary writes the same fields in the same order, so the two functions must change
 * together.
 */
#include <cmath>
#include <cstring>

#include "scene/colmap_io.h"

namespace korvane::colmap_io {
namespace {

// Walks the little-endian records of one binary file.
struct Bytes {
  // The cursor owns neither the bytes nor the name, so both must outlive it.
  std::string_view data;
  const std::string& name;
  std::size_t pos = 0;
  std::size_t record = 0;  // 0 while reading the count

  // Record 0 stands for the count or the file as a whole, and the message then names the file
  // alone. The 0 passed to placeOf leaves out the line part, as binary files have no lines.
  [[noreturn]] void fail(const std::string& what) const {
    if (record == 0) throw Error(name + ": " + what);
    throw Error(placeOf(name, 0, record) + what);
  }

  // Builds the value from its lowest byte up, whatever the host's byte order: 80 02 00 00 gives
  // 0x80 + 0x02 * 256 = 640.
  std::uint64_t unsignedOf(std::size_t size, const char* field) {
    // pos never passes data.size(), so this subtraction cannot wrap around.
    if (data.size() - pos < size) fail(std::string("file ends before its ") + field);
    std::uint64_t v = 0;
    // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and set all
    // the higher bits.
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
    // Copies the bit pattern; a plain conversion would turn the integer's value into a double
    // instead.
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) fail(std::string("its ") + field + " is not a finite number");
    return v;
  }
  std::string text(const char* field) {
    // A text field has no length before it: it runs to the next zero byte, which is skipped but
    // not stored. An empty text is accepted.
    const std::size_t end = data.find('\0', pos);
    if (end == std::string_view::npos) fail(std::string("file ends inside its ") + field);
    std::string s(data.substr(pos, end - pos));
    pos = end + 1;
    return s;
  }
  void finish() {
    if (pos != data.size()) {
      // The extra bytes belong to no record, so the error must not name the last one read.
      record = 0;
      fail(std::to_string(data.size() - pos) + " bytes follow the last record");
    }
  }
};

struct BinaryWriter {
  std::string out;
  void unsignedOf(std::uint64_t v, std::size_t size) {
    // The mirror of Bytes::unsignedOf: 640 in 4 bytes goes out as 80 02 00 00.
    for (std::size_t k = 0; k < size; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  }
  void u8(std::uint8_t v) { unsignedOf(v, 1); }
  void u32(std::uint32_t v) { unsignedOf(v, 4); }
  // A negative value goes out as its two's complement pattern, which Bytes::i32 turns back.
  void i32(std::int32_t v) { unsignedOf(static_cast<std::uint32_t>(v), 4); }
  void u64(std::uint64_t v) { unsignedOf(v, 8); }
  void f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
  }
};

}  // namespace

void parseBinary(const ColmapFiles& contents, const ColmapFiles& names, ColmapModel& model,
                 Checks& checks) {
  // Lists grow as records are read, so a count the bytes cannot back (2^63
  // images in a few bytes) fails when the bytes run out, having reserved nothing.
  {
    Bytes in{contents.cameras, names.cameras};
    const std::uint64_t count = in.u64("camera count");
    for (std::uint64_t i = 0; i < count; ++i) {
      in.record = static_cast<std::size_t>(i + 1);
      // Appended before it is filled, because the check below takes size() - 1 as the record's
      // position. After an error the model is left with a partly read last record.
      ColmapCamera& c = model.cameras.emplace_back();
      c.id = in.u32("camera id");
      c.model = in.i32("model id");
      // The file does not store a parameter count; it follows from the model id. With an unknown
      // id the end of the record cannot be found, so reading stops.
      const int n = colmapModelParamCount(c.model);
      if (n < 0) in.fail("unknown camera model id " + std::to_string(c.model));
      c.width = in.u64("width");
      c.height = in.u64("height");
      for (int k = 0; k < n; ++k) c.params.push_back(in.f64("parameter"));
      // The check also registers the id, which the images' camera lookups depend on.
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
        // The points are not read yet, so the id is stored without a lookup.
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

ColmapFiles formatBinary(const ColmapModel& model) {
  ColmapFiles files;
  BinaryWriter w;
  w.u64(model.cameras.size());
  for (const ColmapCamera& c : model.cameras) {
    w.u32(c.id);
    w.i32(c.model);
    w.u64(c.width);
    w.u64(c.height);
    // No count is written, so params must hold exactly as many values as the model id calls for,
    // or the reader loses its place.
    for (double v : c.params) w.f64(v);
  }
  files.cameras = std::move(w.out);
  // A moved-from string has an unspecified value, so it is cleared before the next file is built
  // in it.
  w.out.clear();
  w.u64(model.images.size());
  for (const ColmapImage& im : model.images) {
    w.u32(im.id);
    for (double v : im.qvec) w.f64(v);
    for (double v : im.tvec) w.f64(v);
    w.u32(im.cameraId);
    // The zero byte ends the name for the reader, so the name itself must not contain one.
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

}  // namespace korvane::colmap_io
