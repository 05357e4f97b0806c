// The cloud and patch readers of korvane-merge on arbitrary bytes, split at the
// first "PATCHES" into a PLY file and its patch file. A cloud either reads with
// finite positions and normals, writes and reads back to the same bits in binary
// and ASCII, or fails with one printable line naming its file; the same for the
// patches of a cloud that read.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_checks.h"
#include "merge/patch.h"
#include "merge/ply.h"
#include "util/error.h"
#include "util/test_support.h"

namespace {

using namespace korvane;
using namespace korvane::merge;
using korvane::fuzz::check;

// A private folder for the files, made once per process and removed with its
// files when the process exits (libFuzzer ends by exit(), which runs this).
const std::string& folder() {
  static const TempDir kDir;
  static const std::string kPrefix = kDir.prefix();
  return kPrefix;
}

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::vector<CloudPoint> readCloud(const std::string& path, PlyHeader& header) {
  InputFile file = openInput(path);
  header = readPlyHeader(file);
  std::vector<CloudPoint> points(header.vertexCount);
  readPlyVertices(file, header, points.data());
  return points;
}

bool samePoints(const std::vector<CloudPoint>& a, const std::vector<CloudPoint>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(a[i].position, b[i].position, 12) != 0 ||
        std::memcmp(a[i].normal, b[i].normal, 12) != 0 ||
        std::memcmp(a[i].colour, b[i].colour, 3) != 0)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t split = bytes.find("PATCHES");
  const std::string plyPath = folder() + "c.ply", patchPath = folder() + "c.patch";
  writeFile(plyPath, bytes.substr(0, split));

  PlyHeader header;
  std::vector<CloudPoint> points;
  try {
    points = readCloud(plyPath, header);
  } catch (const Error& e) {
    fuzz::checkMessage(e.what(), plyPath + ": ");
    return 0;
  }
  check(points.size() <= size, "more vertices than bytes");
  for (const CloudPoint& p : points)
    for (int k = 0; k < 3; ++k)
      check(std::isfinite(p.position[k]) && std::isfinite(p.normal[k]),
            "a value that is not finite");

  for (bool ascii : {false, true}) {
    std::string text = plyHeaderText(points.size(), ascii);
    appendPlyPoints(text, points.data(), points.size(), ascii);
    writeFile(folder() + "w.ply", text);
    PlyHeader again;
    check(samePoints(readCloud(folder() + "w.ply", again), points),
          "written cloud reads back differently");
  }

  if (split == std::string_view::npos) return 0;
  writeFile(patchPath, bytes.substr(split));
  try {
    InputFile file = openInput(patchPath);
    const std::uint64_t lines = readPatchHeader(file, points.size(), plyPath);
    std::vector<std::uint64_t> masks(points.size());
    std::vector<korvane::merge::PatchRank> ranks(points.size());
    readPatches(file, lines, points.size(), points.data(), {0, 2, 5}, 8, masks.data(),
                ranks.data());
    for (std::uint64_t m : masks) check(m < 8, "a mask bit beyond the overlap cameras");
  } catch (const Error& e) {
    fuzz::checkMessage(e.what(), patchPath + ": ");
  }
  return 0;
}
