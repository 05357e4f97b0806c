// The COLMAP model reader on arbitrary bytes. The input is a format byte ('b'
// binary, anything else text) followed by the three files, cameras, images and
// points3D, separated by "\n@@\n". The reader must either accept a model that
// writes back and reads again as itself, converts to a consistent Scene and
// gives valid cluster models, or throw one printable line naming a file; a text
// model with CRLF line endings must read exactly like its LF form.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_checks.h"
#include "scene/colmap_model.h"
#include "util/error.h"

namespace {

using namespace korvane;
using korvane::fuzz::check;

// The model, or the error message with an empty model.
std::string read(ColmapFormat format, const ColmapFiles& files, ColmapModel& model) {
  try {
    model = parseColmapModel(format, files, colmapFileNames(format));
  } catch (const Error& e) {
    model = ColmapModel{};
    return e.what();
  }
  return {};
}

// The binary form holds every field bit for bit, so equal bytes mean equal models.
bool sameModel(const ColmapModel& a, const ColmapModel& b) {
  const ColmapFiles x = formatColmapModel(a, ColmapFormat::Binary);
  const ColmapFiles y = formatColmapModel(b, ColmapFormat::Binary);
  return x.cameras == y.cameras && x.images == y.images && x.points == y.points;
}

std::string withCrlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

void checkConsistent(const ColmapModel& m) {
  std::set<std::uint32_t> cameras, images;
  for (const ColmapCamera& c : m.cameras) {
    check(cameras.insert(c.id).second, "camera id twice");
    check(c.params.size() == static_cast<std::size_t>(colmapModelParamCount(c.model)),
          "parameter count does not fit the model");
  }
  for (const ColmapImage& im : m.images) {
    check(images.insert(im.id).second, "image id twice");
    check(cameras.count(im.cameraId) == 1, "image names a missing camera");
  }
  std::set<std::uint64_t> points;
  for (const ColmapPoint3D& p : m.points) {
    check(p.id != kNoPoint3D && points.insert(p.id).second, "bad or repeated point id");
    for (const ColmapTrackElement& e : p.track) {
      bool found = false;
      for (const ColmapImage& im : m.images)
        found = found || (im.id == e.imageId && e.point2DIdx < im.points2D.size());
      check(found, "track element names a missing 2-D point");
    }
  }
}

bool textSafe(const ColmapModel& m) {
  for (const ColmapImage& im : m.images) {
    const std::string& n = im.name;
    if (n.empty() || n.find('\n') != std::string::npos) return false;
    const auto blank = [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    };
    if (blank(n.front()) || blank(n.back())) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ColmapFormat format = data[0] == 'b' ? ColmapFormat::Binary : ColmapFormat::Text;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view parts[3];
  std::size_t pos = 0;
  for (int k = 0; k < 3; ++k) {
    const std::size_t end = k < 2 ? rest.find("\n@@\n", pos) : std::string_view::npos;
    parts[k] = rest.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? rest.size() : end + 4;
  }
  const ColmapFiles files{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};

  ColmapModel model;
  const std::string error = read(format, files, model);
  if (format == ColmapFormat::Text) {
    ColmapModel crlf;
    const std::string crlfError = read(
        format, {withCrlf(files.cameras), withCrlf(files.images), withCrlf(files.points)}, crlf);
    check(crlfError == error, "CRLF changes the error: '" + error + "' vs '" + crlfError + "'");
    check(sameModel(model, crlf), "CRLF changes the model");
  }
  if (!error.empty()) {
    const ColmapFiles names = colmapFileNames(format);
    const bool named = error.rfind(names.cameras + ": ", 0) == 0 ||
                       error.rfind(names.images + ": ", 0) == 0 ||
                       error.rfind(names.points + ": ", 0) == 0;
    check(named, "error names no file: " + error);
    fuzz::checkMessage(error, "");
    return 0;
  }
  checkConsistent(model);

  // Written in either form, the model reads back as itself; a binary input
  // comes back byte for byte.
  const ColmapFiles binary = formatColmapModel(model, ColmapFormat::Binary);
  if (format == ColmapFormat::Binary) {
    check(binary.cameras == files.cameras && binary.images == files.images &&
              binary.points == files.points,
          "binary model does not write back byte for byte");
  }
  ColmapModel back;
  check(read(ColmapFormat::Binary, binary, back).empty() && sameModel(model, back),
        "binary form does not read back");
  if (textSafe(model)) {
    const std::string e =
        read(ColmapFormat::Text, formatColmapModel(model, ColmapFormat::Text), back);
    check(e.empty() && sameModel(model, back), "text form does not read back: " + e);
  }

  sortColmapModel(model);
  Scene scene;
  try {
    scene = colmapToScene(model, "model");
  } catch (const Error& e) {
    fuzz::checkMessage(e.what(), "model: ");
    return 0;
  }
  fuzz::checkScene(scene);
  check(scene.cameras.size() == model.images.size() && scene.points.size() == model.points.size(),
        "scene and model differ in size");

  // Every other camera as a cluster: a valid model whose points two members see.
  std::vector<int> members;
  for (std::size_t q = 0; q < scene.cameras.size(); q += 2) members.push_back(static_cast<int>(q));
  const ColmapModel cluster = colmapClusterModel(model, scene, members);
  check(cluster.images.size() == members.size(), "cluster lost an image");
  check(read(ColmapFormat::Binary, formatColmapModel(cluster, ColmapFormat::Binary), back).empty(),
        "cluster model does not read back");
  for (const ColmapPoint3D& p : cluster.points) {
    std::set<std::uint32_t> seen;
    for (const ColmapTrackElement& e : p.track) seen.insert(e.imageId);
    check(seen.size() >= 2, "cluster point seen by fewer than two members");
  }
  return 0;
}
