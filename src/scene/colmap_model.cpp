/*
 * Finds COLMAP models on disk, loads, writes and sorts them, and converts them to and from the
 * form used for clustering. loadColmapModel reads the three files whole and passes them to
 * parseColmapModel, which picks the reader for the format; writeColmapModel goes the other way.
 * colmapToScene turns a model into a Scene, and colmapClusterModel uses both to cut out the part
 * that belongs to some cameras. These two link model and scene by position, so sortColmapModel has
 * to run first and the model must keep its order afterwards.
 */
#include "scene/colmap_model.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scene/colmap_io.h"
#include "util/error.h"
#include "util/output_file.h"

namespace korvane {
namespace {

using namespace colmap_io;

// One row of the table below. A row's index is the model id, so rows must stay in id order and a
// new model goes at the end.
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
// Taken from the table, so the range checks below follow when a row is added.
constexpr int kModelCount = static_cast<int>(sizeof kModels / sizeof kModels[0]);

std::string readWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    // Saved at once, since building the message may change errno.
    const int error = errno;
    throw Error(printable(path) + ": cannot read: " + std::strerror(error));
  }
  std::string data;
  char chunk[1 << 16];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.append(chunk, n);
  // fread returns 0 both at the end of the file and on an error, and only ferror tells them apart.
  // Both it and errno are read before fclose, which ends the use of f and may change errno.
  const bool failed = std::ferror(f) != 0;
  const int error = errno;
  std::fclose(f);
  if (failed) throw Error(printable(path) + ": cannot read: " + std::strerror(error));
  return data;
}

// stat follows symbolic links, so a link to a regular file counts. A path that cannot be examined
// counts as no file.
bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An empty folder means the current one: the name is returned as it is, because adding a slash
// would point to the root folder.
std::string inDir(const std::string& dir, const std::string& file) {
  if (dir.empty()) return file;
  return dir.back() == '/' ? dir + file : dir + "/" + file;
}

// Throws for a magnitude above the largest float; a value too small for a float, such as 1e-310,
// becomes 0. The comparison is false for a NaN, so the input is expected to be finite.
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

// The match is exact, including upper case.
int colmapModelId(std::string_view name) {
  for (int m = 0; m < kModelCount; ++m)
    if (name == kModels[m].name) return m;
  return -1;
}

ColmapModel parseColmapModel(ColmapFormat format, const ColmapFiles& contents,
                             const ColmapFiles& names) {
  ColmapModel model;
  // checks keeps a reference to model and reads its lists as they grow, so it must be given the
  // same object that the reader fills. Its id tables start empty for each parse.
  Checks checks{{}, {}, {}, model};
  if (format == ColmapFormat::Binary) {
    parseBinary(contents, names, model, checks);
  } else {
    parseText(contents, names, model, checks);
  }
  return model;
}

ColmapFiles formatColmapModel(const ColmapModel& model, ColmapFormat format) {
  return format == ColmapFormat::Binary ? formatBinary(model) : formatText(model);
}

namespace {

bool holdsModel(const std::string& dir, ColmapFormat format) {
  const ColmapFiles f = colmapFileNames(format);
  return isFile(inDir(dir, f.cameras)) && isFile(inDir(dir, f.images)) &&
         isFile(inDir(dir, f.points));
}

// The subfolders of `dir` named by a number that hold a model, in numeric order.
std::vector<std::string> numberedModels(const std::string& dir) {
  // Sorting on the number puts 10 after 9, where sorting the names as text would put it first.
  // Equal numbers, such as 1 and 01, are ordered by path.
  std::vector<std::pair<unsigned long long, std::string>> found;
  DIR* folder = ::opendir(dir.empty() ? "." : dir.c_str());
  // A folder that is missing or cannot be opened gives no models rather than an error, as the
  // result only feeds a hint.
  if (folder == nullptr) return {};
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    // Nine digits at most keep std::stoull below within range. The digit test also drops the
    // entries "." and "..".
    if (name.empty() || name.size() > 9 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const std::string path = inDir(dir, name);
    if (holdsColmapModel(path)) found.emplace_back(std::stoull(name), path);
  }
  ::closedir(folder);
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  for (auto& [number, path] : found) paths.push_back(std::move(path));
  return paths;
}

}  // namespace

bool holdsColmapModel(const std::string& dir) {
  return holdsModel(dir, ColmapFormat::Binary) || holdsModel(dir, ColmapFormat::Text);
}

std::string colmapFolderHint(const std::string& dir) {
  if (holdsColmapModel(dir)) return "it holds a COLMAP model (use -colmap " + printable(dir) + ")";
  const std::vector<std::string> models = numberedModels(dir);
  if (models.empty()) return "";
  // A few name the pattern; a mapper run rarely leaves more.
  constexpr std::size_t kShown = 4;
  std::string names;
  for (std::size_t i = 0; i < models.size() && i < kShown; ++i) {
    // The word "and" comes before the last name only when that name is the last model: three
    // models read "a, b and c", while six read "a, b, c, d and 2 more".
    if (i > 0) names += i + 1 == models.size() ? " and " : ", ";
    names += printable(models[i]);
  }
  if (models.size() > kShown) names += " and " + std::to_string(models.size() - kShown) + " more";
  return std::string(models.size() == 1 ? "it holds the numbered COLMAP model "
                                        : "it holds the numbered COLMAP models ") +
         names + " (use -colmap " + printable(models.front()) + ")";
}

ColmapFormat findColmapFormat(const std::string& dir) {
  for (ColmapFormat format : {ColmapFormat::Binary, ColmapFormat::Text}) {
    if (holdsModel(dir, format)) return format;
  }
  std::string hint = colmapFolderHint(dir);
  // One of a model's files named in place of its folder.
  if (hint.empty() && isFile(dir)) {
    // "m/cameras.bin" gives the folder "m", "cameras.bin" gives "." and "/cameras.bin" gives "/",
    // where cutting at the slash would leave an empty name.
    const std::size_t slash = dir.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    if (holdsColmapModel(folder))
      hint = "it is a file of the COLMAP model in " + printable(folder) + " (use -colmap " +
             printable(folder) + ")";
  }
  throw Error(printable(dir) +
              ": no COLMAP model (neither cameras.bin, images.bin and points3D.bin nor "
              "cameras.txt, images.txt and points3D.txt)" +
              (hint.empty() ? "" : "; " + hint));
}

ColmapModel loadColmapModel(const std::string& dir, ColmapFormat format) {
  const ColmapFiles f = colmapFileNames(format);
  // These raw paths open the files; the printable forms passed to the parser serve only as names
  // in its messages.
  const ColmapFiles paths{inDir(dir, f.cameras), inDir(dir, f.images), inDir(dir, f.points)};
  const ColmapFiles contents{readWholeFile(paths.cameras), readWholeFile(paths.images),
                             readWholeFile(paths.points)};
  return parseColmapModel(
      format, contents,
      {printable(paths.cameras), printable(paths.images), printable(paths.points)});
}

void writeColmapModel(const ColmapModel& model, ColmapFormat format, const std::string& dir) {
  const ColmapFiles names = colmapFileNames(format);
  // All three contents are built before the first write, so an exception while formatting touches
  // no file. The writes are separate: if the images fail, the cameras file has already been
  // written.
  const ColmapFiles contents = formatColmapModel(model, format);
  writeWholeOutput(inDir(dir, names.cameras), contents.cameras);
  writeWholeOutput(inDir(dir, names.images), contents.images);
  writeWholeOutput(inDir(dir, names.points), contents.points);
}

// Records refer to each other by id, so moving them breaks no link. The 2-D points inside an image
// must keep their order, because track elements refer to them by position.
void sortColmapModel(ColmapModel& model) {
  const auto byId = [](const auto& a, const auto& b) { return a.id < b.id; };
  std::sort(model.cameras.begin(), model.cameras.end(), byId);
  std::sort(model.images.begin(), model.images.end(), byId);
  std::sort(model.points.begin(), model.points.end(), byId);
}

Scene colmapToScene(const ColmapModel& model, const std::string& name) {
  const auto byId = [](const auto& a, const auto& b) { return a.id < b.id; };
  // Wrong order is a caller's mistake and throws std::invalid_argument, while faults of the data
  // throw Error. Cameras are not tested because they are looked up by id below.
  if (!std::is_sorted(model.images.begin(), model.images.end(), byId) ||
      !std::is_sorted(model.points.begin(), model.points.end(), byId))
    throw std::invalid_argument("colmapToScene: the model is not sorted by id");
  if (model.images.size() < 2 || model.points.size() < 2) {
    throw Error(name + ": " + std::to_string(model.images.size()) + " images and " +
                std::to_string(model.points.size()) + " points: at least 2 of each are needed");
  }
  // The scene stores image and point positions as int, so the casts below need this limit.
  if (model.images.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      model.points.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw Error(name + ": more images or points than korvane can number");
  }
  // Ids may have gaps, so these maps turn a camera or image id into its position.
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
    // When the camera is missing or has no parameters, focal keeps the value the Camera was
    // created with.
    if (c != cameraIndex.end() && !model.cameras[c->second].params.empty())
      cam.focal = toFloat(model.cameras[c->second].params[0], name, what + ": its focal length");

    // COLMAP's rotation of the normalised quaternion, in Eigen's order of
    // operations, so that it matches what COLMAP's own exports compute.
    const auto& qv = im.qvec;
    const double norm = std::sqrt(qv[0] * qv[0] + qv[1] * qv[1] + qv[2] * qv[2] + qv[3] * qv[3]);
    // A quaternion of zero length stands for no rotation, which also avoids dividing by zero.
    double w = 1.0, x = 0.0, y = 0.0, z = 0.0;
    if (norm != 0.0) w = qv[0] / norm, x = qv[1] / norm, y = qv[2] / norm, z = qv[3] / norm;
    const double tx = 2 * x, ty = 2 * y, tz = 2 * z;
    const double twx = tx * w, twy = ty * w, twz = tz * w;
    const double txx = tx * x, txy = ty * x, txz = tz * x;
    const double tyy = ty * y, tyz = tz * y, tzz = tz * z;
    // R is stored row by row. For w = z = 0.7071 and x = y = 0, twz and tzz are both 1, so the
    // rows are (0, -1, 0), (1, 0, 0) and (0, 0, 1): a quarter turn about z. The sign change below
    // makes the last two (-1, 0, 0) and (0, 0, -1).
    const double R[9] = {1 - (tyy + tzz), txy - twz, txz + twy, txy + twz,      1 - (txx + tzz),
                         tyz - twx,       txz - twy, tyz + twx, 1 - (txx + tyy)};
    // Bundler's camera looks down -z with y up: rows 2 and 3 change sign.
    for (int k = 0; k < 9; ++k) cam.R[k] = static_cast<float>(k < 3 ? R[k] : -R[k]);
    // The translation needs the same sign changes as the rows of R, or the pose would no longer be
    // consistent: (1, 2, 3) becomes (1, -2, -3).
    for (int k = 0; k < 3; ++k) {
      const double t = k == 0 ? im.tvec[k] : -im.tvec[k];
      cam.T[k] = toFloat(t, name, what + ": its translation");
    }
    // C is derived from R and T, so both must be complete by now.
    cameraSetCfromT(cam);
  }

  scene.points.reserve(model.points.size());
  scene.viewStart.reserve(model.points.size() + 1);
  // Counts all track elements first, so that views and places can be reserved in one go.
  const std::size_t views = observations(model);
  scene.views.reserve(views);
  scene.places.reserve(views);
  for (std::size_t i = 0; i < model.points.size(); ++i) {
    const ColmapPoint3D& p = model.points[i];
    const std::string what = "point " + std::to_string(p.id);
    Point3D& pt = scene.points.emplace_back();
    pt.x = toFloat(p.xyz[0], name, what + ": its position");
    pt.y = toFloat(p.xyz[1], name, what + ": its position");
    pt.z = toFloat(p.xyz[2], name, what + ": its position");
    pt.r = p.rgb[0], pt.g = p.rgb[1], pt.b = p.rgb[2];
    // Each track element adds one entry to views and one to places, so the same index in both
    // lists describes the same observation.
    for (std::size_t j = 0; j < p.track.size(); ++j) {
      const ColmapTrackElement& e = p.track[j];
      const auto it = imagePos.find(e.imageId);
      // The parser's checks cover only parsed models. This test guards the indexing below for a
      // model built in another way.
      if (it == imagePos.end() || e.point2DIdx >= model.images[it->second].points2D.size())
        throw Error(name + ": " + what + ": its track names a 2-D point the model does not hold");
      const ColmapPoint2D& p2 = model.images[it->second].points2D[e.point2DIdx];
      View& v = scene.views.emplace_back();
      v.camera = static_cast<int>(it->second);
      ViewPlace& at = scene.places.emplace_back();
      // The index is unsigned and may exceed an int, so it is capped: 3000000000 becomes
      // 2147483647.
      at.key =
          static_cast<int>(std::min<std::uint32_t>(e.point2DIdx, std::numeric_limits<int>::max()));
      at.x = toFloat(p2.x, name, "image " + std::to_string(e.imageId) + ": a 2-D point");
      at.y = toFloat(p2.y, name, "image " + std::to_string(e.imageId) + ": a 2-D point");
      Camera& cam = scene.cameras[it->second];
      // An image that occurs twice in one track lists the point twice; colmapClusterModel removes
      // such repeats.
      cam.points.push_back(static_cast<int>(i));
    }
    // Stores the running total after each point, which is where its views end: tracks of 2 and 3
    // elements add 2 and then 5. A point with an empty track repeats the previous total.
    scene.viewStart.push_back(scene.views.size());
  }
  return scene;
}

// Copies the members' images, keeps the cameras they use, then cuts the track of each point they
// observe down to the members. Members must be valid positions in both scene.cameras and
// model.images; this is not checked here.
ColmapModel colmapClusterModel(const ColmapModel& model, const Scene& scene,
                               const std::vector<int>& members) {
  // Since the model is sorted by id, ascending positions give images in ascending id. Removing
  // repeats keeps an image from being copied twice.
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
    // Every link is cleared first and set again below only for the points that are kept, so none
    // is left pointing to a dropped point.
    for (ColmapPoint2D& p : copy.points2D) p.point3DId = kNoPoint3D;
    cameraIds.push_back(im.cameraId);
  }
  // Several images can share a camera. The list must be sorted for the binary search below, and
  // walking model.cameras keeps the cameras in their order.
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
  // A point turns up once for each observation by a member. Sorting brings the repeats together
  // for removal and also puts the kept points in ascending id.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (int i : candidates) {
    const ColmapPoint3D& p = model.points[static_cast<std::size_t>(i)];
    // Keeps the id, position, colour and error of the point; the track is rebuilt from the
    // members' elements alone.
    ColmapPoint3D cut = p;
    cut.track.clear();
    bool twoMembers = false;
    for (const ColmapTrackElement& e : p.track) {
      if (local.find(e.imageId) == local.end()) continue;
      // Comparing with the first kept element is enough, since two different images exist only if
      // some element differs from it. Image ids 4, 4, 7 turn the flag true at 7, while 4, 4 leaves
      // it false and the point is dropped.
      twoMembers = twoMembers || (!cut.track.empty() && cut.track.front().imageId != e.imageId);
      cut.track.push_back(e);
    }
    if (!twoMembers) continue;
    // The copied images hold all their 2-D points in the original order, so point2DIdx is still
    // valid in them. This loop must come before the move below, which empties cut.
    for (const ColmapTrackElement& e : cut.track)
      out.images[local[e.imageId]].points2D[e.point2DIdx].point3DId = cut.id;
    out.points.push_back(std::move(cut));
  }
  return out;
}

}  // namespace korvane
