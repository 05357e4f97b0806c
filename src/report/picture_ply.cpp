/*
 * Writes the cameras as an ASCII point cloud into one string: a header that fixes the number and
 * order of the values, then a line per camera in that order.
 */
#include "report/picture_ply.h"

#include <charconv>

#include "util/format.h"

namespace korvane {
namespace {

// Without a precision, to_chars writes the shortest text that reads back as the same float.
void appendFloat(std::string& out, float value) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

}  // namespace

std::string drawPly(const std::vector<Camera>& cameras, const CameraClusters& membership,
                    const std::vector<Rgb>& colours) {
  std::string s;
  s.reserve(512 + cameras.size() * 64);
  s += "ply\nformat ascii 1.0\ncomment korvane: camera centres coloured by base cluster\n";
  s += "element vertex ";
  appendInt(s, static_cast<long long>(cameras.size()));
  s += "\nproperty float x\nproperty float y\nproperty float z\n"
       "property uchar red\nproperty uchar green\nproperty uchar blue\n"
       "property int cluster\nproperty int overlap_cluster\nend_header\n";
  for (std::size_t q = 0; q < cameras.size(); ++q) {
    const int base = membership.base[q];
    const Rgb& colour = base >= 0 ? colours[base] : kNoClusterColour;
    for (int a = 0; a < 3; ++a) {
      appendFloat(s, cameras[q].C[a]);
      s += ' ';
    }
    for (const std::uint8_t c : colour) {
      // Goes through appendInt because adding a uint8_t to the string would append it as a raw
      // character, not as digits.
      appendInt(s, c);
      s += ' ';
    }
    appendInt(s, base);
    s += ' ';
    appendInt(s, membership.overlap[q]);
    s += '\n';
  }
  return s;
}

}  // namespace korvane
