#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

// An image's size in pixels, from its file header; 0 by 0 when unknown.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool known() const { return width > 0 && height > 0; }
  double pixels() const { return static_cast<double>(width) * static_cast<double>(height); }
};

// The size a JPEG (its first SOF marker), PNG (IHDR) or PPM/PGM (P2, P3, P5, P6) file
// declares, read from its first bytes without decoding. On failure returns an unknown
// size and sets `why` to what is wrong ("cannot open", "not a JPEG, PNG or PPM file",
// "JPEG ends before its frame header", ...).
ImageSize readImageSize(const std::string& path, std::string& why);

// The file pmvs2 reads for camera `index` of its workspace: visualize/ and the index in
// eight digits, with the first of ".jpg", ".ppm" and ".png" that exists (".jpg" when
// none does). `workspace` is empty or ends in "/".
std::string workspaceImagePath(const std::string& workspace, std::size_t index);

// The sizes of the workspace's images of cameras 0 .. count-1. Each image that cannot be
// read or sized adds one line to `problems` ("visualize/00000007.jpg: cannot open") and
// gets the largest size read from the others (by pixels); unknown when none is read.
std::vector<ImageSize> readWorkspaceImageSizes(const std::string& workspace, std::size_t count,
                                               std::vector<std::string>& problems);

}  // namespace korvane
