/*
 * Finds the pixel size of JPEG, PNG and PPM images from their headers, without decoding them, and
 * collects the sizes of a numbered set of workspace images. readImageSize chooses a parser by the
 * first bytes of the file, not by its extension. A failure is not thrown: the parser returns a
 * size that is not known() and puts the reason into why. readWorkspaceImageSizes turns those
 * reasons into a list of problems and fills the gaps with the largest size it found.
 */
#include "scene/image_size.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "util/error.h"

namespace korvane {
namespace {

// Enough for any PNG or PPM header; JPEG markers before the frame header (EXIF
// thumbnails, ICC profiles) are skipped by seeking, not read.
constexpr std::size_t kHeaderBytes = 512;

std::uint32_t bigEndian16(const unsigned char* p) {
  // The high byte comes first: 0x01 0x2C gives 300.
  return static_cast<std::uint32_t>(p[0]) << 8 | p[1];
}

std::uint32_t bigEndian32(const unsigned char* p) {
  // The cast comes before the shift because a byte is promoted to int, and shifting 0x80 or more
  // by 24 would not fit in one.
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Lets a parser set the reason and return in one statement. Callers test known(), since why is
// left alone on success.
ImageSize fail(std::string& why, const char* what) {
  why = what;
  return {};
}

ImageSize pngSize(const unsigned char* data, std::size_t size, std::string& why) {
  // Signature (8), chunk length (4), "IHDR", width, height.
  if (size < 24) return fail(why, "PNG ends before its IHDR chunk");
  // The chunk name starts at byte 12, after the signature and the length, so width is at 16 and
  // height at 20. Together they need the 24 bytes tested above.
  if (std::string(reinterpret_cast<const char*>(data) + 12, 4) != "IHDR") {
    return fail(why, "PNG does not start with an IHDR chunk");
  }
  const ImageSize s{bigEndian32(data + 16), bigEndian32(data + 20)};
  // PNG limits both dimensions to 2^31 - 1, and zero is not allowed.
  if (!s.known() || s.width > 0x7fffffffu || s.height > 0x7fffffffu) {
    return fail(why, "PNG declares an invalid size");
  }
  return s;
}

// Netpbm header: magic, then width and height as decimal numbers separated by
// whitespace, with "#" comments running to the end of a line.
ImageSize ppmSize(const unsigned char* data, std::size_t size, std::string& why) {
  std::size_t at = 2;
  std::uint64_t values[2] = {0, 0};
  for (std::uint64_t& value : values) {
    // Repeats because blanks and comments may alternate before a number, as in "P6 # one\n # two\n
    // 640 480".
    for (;;) {
      while (at < size && std::isspace(data[at])) ++at;
      if (at < size && data[at] == '#') {
        while (at < size && data[at] != '\n' && data[at] != '\r') ++at;
        continue;
      }
      break;
    }
    if (at >= size || !std::isdigit(data[at]))
      return fail(why, "PPM header has no width and height");
    while (at < size && std::isdigit(data[at])) {
      value = value * 10 + (data[at] - '0');
      // Tested after every digit, so value is at most 2^31 - 1 before the next multiplication and
      // cannot overflow its 64 bits.
      if (value > 0x7fffffffu) return fail(why, "PPM declares an invalid size");
      ++at;
    }
  }
  const ImageSize s{static_cast<std::uint32_t>(values[0]), static_cast<std::uint32_t>(values[1])};
  if (!s.known()) return fail(why, "PPM declares an invalid size");
  return s;
}

// Walks the markers from SOI to the first start-of-frame marker (SOF0..SOF15 but
// DHT, JPG and DAC), seeking over every segment's length.
ImageSize jpegSize(std::ifstream& in, std::string& why) {
  // A file shorter than the header buffer has left the stream in a failed state, in which seekg
  // would do nothing. Reading then restarts just after the two SOI bytes.
  in.clear();
  in.seekg(2);
  unsigned char head[4];
  for (;;) {
    int byte = in.get();
    // get() returns -1 at the end of the file, which also lands here; the stream state tells a
    // short file from a wrong byte.
    if (byte != 0xFF) {
      if (!in) return fail(why, "JPEG ends before its frame header");
      return fail(why, "JPEG has a broken marker");
    }
    while (byte == 0xFF) byte = in.get();
    if (!in) return fail(why, "JPEG ends before its frame header");
    const int marker = byte;
    // These markers stand alone without a length field, so the next marker follows at once.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    // The end of the image or the start of the scan data comes after the frame header, so there is
    // none left to find.
    if (marker == 0xD9 || marker == 0xDA) return fail(why, "JPEG has no frame header");
    if (!in.read(reinterpret_cast<char*>(head), 2)) {
      return fail(why, "JPEG ends before its frame header");
    }
    const std::uint32_t length = bigEndian16(head);
    // The length includes its own two bytes. A smaller value would make length - 2 wrap around in
    // the seek below.
    if (length < 2) return fail(why, "JPEG has a broken marker");
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // Precision (1), height (2), width (2).
      unsigned char sof[5];
      // 7 is the length field plus the five bytes read here.
      if (length < 7 || !in.read(reinterpret_cast<char*>(sof), 5)) {
        return fail(why, "JPEG ends inside its frame header");
      }
      // JPEG stores the height before the width, so the two are swapped into place.
      const ImageSize s{bigEndian16(sof + 3), bigEndian16(sof + 1)};
      if (!s.known()) return fail(why, "JPEG declares an invalid size");
      return s;
    }
    in.seekg(static_cast<std::streamoff>(length - 2), std::ios::cur);
  }
}

}  // namespace

ImageSize readImageSize(const std::string& path, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(why, "cannot open");
  unsigned char data[kHeaderBytes];
  in.read(reinterpret_cast<char*>(data), kHeaderBytes);
  const std::size_t size = static_cast<std::size_t>(in.gcount());
  // The JPEG parser gets the stream and not the buffer, because its frame header can lie far
  // beyond the first 512 bytes.
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) return jpegSize(in, why);
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size >= 8 && std::equal(kPng, kPng + 8, data)) return pngSize(data, size, why);
  if (size >= 2 && data[0] == 'P' &&
      (data[1] == '2' || data[1] == '3' || data[1] == '5' || data[1] == '6')) {
    return ppmSize(data, size, why);
  }
  if (size == 0) return fail(why, "empty file");
  return fail(why, "not a JPEG, PNG or PPM file");
}

std::string workspaceImagePath(const std::string& workspace, std::size_t index) {
  char stem[32];
  // Index 12 gives "visualize/00000012". Nothing is put between workspace and this stem, so
  // workspace must end with its own separator. Even a 20-digit index fits the buffer with its NUL.
  std::snprintf(stem, sizeof stem, "visualize/%08zu", index);
  const std::string base = workspace + stem;
  // The first extension that exists wins, so a .jpg hides a .ppm or .png with the same number.
  for (const char* extension : {".jpg", ".ppm", ".png"}) {
    std::error_code ec;
    // With an error code, exists() returns false on a file system error instead of throwing.
    if (std::filesystem::exists(base + extension, ec)) return base + extension;
  }
  // With no file found a name is still returned, so that opening it fails and the problem can name
  // a path.
  return base + ".jpg";
}

// Returns one size per index, in order. Problems are appended, so entries already in the list
// stay.
std::vector<ImageSize> readWorkspaceImageSizes(const std::string& workspace, std::size_t count,
                                               std::vector<std::string>& problems) {
  std::vector<ImageSize> sizes(count);
  std::vector<std::size_t> unknown;
  ImageSize largest;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string path = workspaceImagePath(workspace, i);
    std::string why;
    sizes[i] = readImageSize(path, why);
    if (!sizes[i].known()) {
      problems.push_back(printable(path) + ": " + why);
      unknown.push_back(i);
    } else if (sizes[i].pixels() > largest.pixels()) {
      largest = sizes[i];
    }
  }
  // Filled in after the loop because the largest size is known only then. If no image could be
  // read, largest is still unknown and so are these entries.
  for (std::size_t i : unknown) sizes[i] = largest;
  return sizes;
}

}  // namespace korvane
