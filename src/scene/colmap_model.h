#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scene/scene.h"

namespace korvane {

// A COLMAP sparse model as its three files hold it (cameras, images, points3D),
// records in file order. Only the poses and tracks matter to the clustering; the
// rest is kept so that a cluster can be handed back as a model of its own.

// The point3D id of a 2-D point that sees no 3-D point (-1 in the text form).
inline constexpr std::uint64_t kNoPoint3D = ~std::uint64_t{0};

struct ColmapCamera {
  std::uint32_t id = 0;
  int model = 0;  // COLMAP's camera model id (0 SIMPLE_PINHOLE, 1 PINHOLE, ...)
  std::uint64_t width = 0, height = 0;
  std::vector<double> params;  // as many as the model takes
};

struct ColmapPoint2D {
  double x = 0.0, y = 0.0;               // pixel position, COLMAP's convention
  std::uint64_t point3DId = kNoPoint3D;  // the point it sees, or kNoPoint3D
};

struct ColmapImage {
  std::uint32_t id = 0;
  std::array<double, 4> qvec{1.0, 0.0, 0.0, 0.0};  // world-to-camera rotation, w x y z
  std::array<double, 3> tvec{};                    // world-to-camera translation
  std::uint32_t cameraId = 0;
  std::string name;
  std::vector<ColmapPoint2D> points2D;
};

struct ColmapTrackElement {
  std::uint32_t imageId = 0;
  std::uint32_t point2DIdx = 0;  // position in that image's points2D
};

struct ColmapPoint3D {
  std::uint64_t id = 0;
  std::array<double, 3> xyz{};
  std::array<std::uint8_t, 3> rgb{};
  double error = 0.0;
  std::vector<ColmapTrackElement> track;
};

struct ColmapModel {
  std::vector<ColmapCamera> cameras;
  std::vector<ColmapImage> images;  // the registered images
  std::vector<ColmapPoint3D> points;
};

enum class ColmapFormat { Binary, Text };

// The three files of a model, cameras, images and points3D, in that order.
struct ColmapFiles {
  std::string cameras, images, points;
};

// The file names of a model in `format`: cameras.bin, images.bin, points3D.bin or
// the .txt names.
ColmapFiles colmapFileNames(ColmapFormat format);

// The number of parameters of COLMAP's camera model `model`, or -1 for an id
// COLMAP does not define. Every model up to DIVISION (13) is known.
int colmapModelParamCount(int model);

// The name of a camera model ("RADIAL"), or the id of a name (-1 when unknown).
std::string_view colmapModelName(int model);
int colmapModelId(std::string_view name);

// Parses the contents of the three files of a model in `format` into a model.
// `names` are the file names used in error messages. Throws Error, one line
// "FILE: record N: what is wrong" (text files: "FILE: line L: record N: ..."),
// records counted from 1, for a record that ends early, a field that is not a
// number of its kind or out of range, a non-finite number, an unknown camera
// model or a parameter count that does not fit it, an id that appears twice, an
// image whose camera is not in the model, a track element whose image is not in
// the model or whose 2-D point that image does not have, a NUL byte in a name of
// the text form (the binary form ends a name there), and bytes after the
// last record of a binary file. Lists grow as records are read, so a count the
// bytes cannot back reserves no memory.
ColmapModel parseColmapModel(ColmapFormat format, const ColmapFiles& contents,
                             const ColmapFiles& names);

// The contents of the three files of `model` in `format`, as COLMAP writes them:
// little-endian records for the binary form; for the text form COLMAP's header
// comments and every number with 17 significant digits, so that parsing the text
// gives the same doubles. An image name must not hold a line break in the text
// form.
ColmapFiles formatColmapModel(const ColmapModel& model, ColmapFormat format);

// The format of the model in folder `dir`: binary when cameras.bin, images.bin
// and points3D.bin are all there, otherwise text when the three .txt files are.
// Throws Error naming the folder when it holds neither, and the numbered models
// inside it when there are some (COLMAP's mapper writes sparse/0, sparse/1, ...),
// or the model's folder when `dir` is one of its files.
ColmapFormat findColmapFormat(const std::string& dir);

// Whether folder `dir` holds the three files of a model in either format.
bool holdsColmapModel(const std::string& dir);

// The hint for a user who named folder `dir` where a model was meant: "it holds a
// COLMAP model (use -colmap DIR)" when it does, or "it holds the numbered COLMAP
// models DIR/0 and DIR/1 (use -colmap DIR/0)" for the numbered subfolders that do;
// empty when neither.
std::string colmapFolderHint(const std::string& dir);

// Reads the model in folder `dir` in `format`. Throws Error naming the file when
// one cannot be read or is not valid (see parseColmapModel).
ColmapModel loadColmapModel(const std::string& dir, ColmapFormat format);

// Writes the three files of `model` in `format` into the existing folder `dir`,
// each complete or not at all (see OutputFile). Throws Error naming the file on
// a failure.
void writeColmapModel(const ColmapModel& model, ColmapFormat format, const std::string& dir);

// Sorts the cameras, images and points of `model` by ascending id, the order
// that colmapToScene and colmapClusterModel expect.
void sortColmapModel(ColmapModel& model);

// The model, sorted by sortColmapModel, as a Scene. Cameras are the images in
// order, named as in the model, with id = position, focal = the camera's first
// parameter, k1 = k2 = 0, R and T the pose in Bundler's convention (camera
// looking down -z, y up: the second and third rows of COLMAP's rotation and
// translation negated, rounded to single precision) and C set from them by
// cameraSetCfromT. Points come in order with their tracks, in track order, as
// views: camera = the position of the element's image; with the places in the
// scene: key = its 2-D point index, x and y = that 2-D point's pixel position as
// the model gives it.
// Throws Error naming `name` when the model has fewer than 2 images or points,
// or a value does not fit single precision; std::invalid_argument when the
// model is not sorted.
Scene colmapToScene(const ColmapModel& model, const std::string& name);

// The model of one cluster. `model` is sorted (sortColmapModel), `scene` is
// colmapToScene of it, and `members` are camera indices of the scene, in any
// order. The result holds the members' images with their ids, poses, names and
// all their 2-D points, the cameras they use, and the points that two or more
// different members see, each with only its track elements in members; 2-D
// points whose point is not kept lose their point3D id. Records come in
// ascending id. Takes time in proportion to the members' observations.
ColmapModel colmapClusterModel(const ColmapModel& model, const Scene& scene,
                               const std::vector<int>& members);

}  // namespace korvane
