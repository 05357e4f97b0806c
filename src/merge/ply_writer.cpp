/*
 * Builds the text header of a PLY file and the vertex records that go after it, both as bytes in
 * strings. The two halves have to agree: the same `ascii` choice must reach both, and the header
 * declares position, normal and colour in the order the records store them. The header carries the
 * total count, so it must be known before the points are appended.
 */
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "merge/ply.h"

namespace korvane::merge {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the merged cloud is written straight from memory as little-endian");

// Without a precision argument, to_chars gives the shortest text that reads back as the same
// float, whatever the locale.
void appendFloat(std::string& out, float value) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void appendByte(std::string& out, std::uint8_t value) {
  char buf[4];
  const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(value));
  out.append(buf, res.ptr);
}

}  // namespace

std::string plyHeaderText(std::uint64_t count, bool ascii, bool colmapColours) {
  std::string text = "ply\nformat ";
  text += ascii ? "ascii" : "binary_little_endian";
  text += " 1.0\nelement vertex " + std::to_string(count) +
          "\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\n"
          "property float ny\nproperty float nz\n";
  text += colmapColours ? "property uchar red\nproperty uchar green\nproperty uchar blue\n"
                        : "property uchar diffuse_red\nproperty uchar diffuse_green\n"
                          "property uchar diffuse_blue\n";
  text += "end_header\n";
  return text;
}

void appendPlyPoints(std::string& out, const CloudPoint* points, std::size_t count, bool ascii) {
  if (!ascii) {
    const std::size_t start = out.size();
    // A binary record is 12 + 12 + 3 = 27 bytes. Fields are copied one by one so that no struct
    // padding gets in; two points grow `out` by 54 bytes.
    out.resize(start + 27 * count);
    char* dst = out.data() + start;
    for (std::size_t i = 0; i < count; ++i, dst += 27) {
      std::memcpy(dst, points[i].position, 12);
      std::memcpy(dst + 12, points[i].normal, 12);
      std::memcpy(dst + 24, points[i].colour, 3);
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const CloudPoint& p = points[i];
    for (int k = 0; k < 3; ++k) {
      appendFloat(out, p.position[k]);
      out.push_back(' ');
    }
    for (int k = 0; k < 3; ++k) {
      appendFloat(out, p.normal[k]);
      out.push_back(' ');
    }
    appendByte(out, p.colour[0]);
    out.push_back(' ');
    appendByte(out, p.colour[1]);
    out.push_back(' ');
    appendByte(out, p.colour[2]);
    out.push_back('\n');
  }
}

}  // namespace korvane::merge
