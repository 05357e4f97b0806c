#pragma once

// Internals shared by the COLMAP readers and writers of both forms
// (colmap_binary.cpp, colmap_text.cpp) and the model code (colmap_model.cpp).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "scene/colmap_model.h"
#include "util/error.h"

namespace korvane::colmap_io {

inline std::string placeOf(const std::string& name, long line, std::size_t record) {
  std::string place = name + ": ";
  if (line > 0) place += "line " + std::to_string(line) + ": ";
  return place + "record " + std::to_string(record) + ": ";
}

// A token as it may appear in an error line: printable, and short.
inline std::string quoted(std::string_view token) {
  std::string shown(token.substr(0, 24));
  if (token.size() > 24) shown += "...";
  return "'" + printable(shown) + "'";
}

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The checks of one record that need the records read before it.
struct Checks {
  std::unordered_map<std::uint32_t, std::size_t> cameraIndex, imageIndex;
  std::unordered_set<std::uint64_t> pointIds;
  const ColmapModel& model;

  // Each returns an empty string when the record is fine.
  std::string camera(const ColmapCamera& c) {
    if (!cameraIndex.emplace(c.id, model.cameras.size() - 1).second)
      return "camera id " + std::to_string(c.id) + " appears twice";
    return {};
  }
  std::string image(const ColmapImage& im) {
    if (cameraIndex.find(im.cameraId) == cameraIndex.end())
      return "camera id " + std::to_string(im.cameraId) + " is not in the cameras file";
    if (!imageIndex.emplace(im.id, model.images.size() - 1).second)
      return "image id " + std::to_string(im.id) + " appears twice";
    return {};
  }
  std::string point(const ColmapPoint3D& p) {
    if (p.id == kNoPoint3D) return "point id " + std::to_string(p.id) + " is the no-point mark";
    if (!pointIds.insert(p.id).second) return "point id " + std::to_string(p.id) + " appears twice";
    for (std::size_t k = 0; k < p.track.size(); ++k) {
      const ColmapTrackElement& e = p.track[k];
      const auto it = imageIndex.find(e.imageId);
      const std::string element = "track element " + std::to_string(k + 1) + ": ";
      if (it == imageIndex.end())
        return element + "image id " + std::to_string(e.imageId) + " is not in the images file";
      const std::size_t n = model.images[it->second].points2D.size();
      if (e.point2DIdx >= n) {
        return element + "image " + std::to_string(e.imageId) + " has no 2-D point " +
               std::to_string(e.point2DIdx) + " (it has " + std::to_string(n) + ")";
      }
    }
    return {};
  }
};

inline std::string paramCountError(int model, std::size_t found) {
  return std::string("camera model ") + std::string(colmapModelName(model)) + " takes " +
         std::to_string(colmapModelParamCount(model)) + " parameters, found " +
         std::to_string(found);
}

inline std::size_t observations(const ColmapModel& model) {
  std::size_t n = 0;
  for (const ColmapPoint3D& p : model.points) n += p.track.size();
  return n;
}

// Reads the three files of the binary form into `model`, running `checks` on
// every record; throws Error naming the file and record at the first fault.
void parseBinary(const ColmapFiles& contents, const ColmapFiles& names, ColmapModel& model,
                 Checks& checks);
// The binary form of `model`, byte for byte as COLMAP writes it.
ColmapFiles formatBinary(const ColmapModel& model);

// Reads the three files of the text form into `model`, as parseBinary does.
void parseText(const ColmapFiles& contents, const ColmapFiles& names, ColmapModel& model,
               Checks& checks);
// The text form of `model` with COLMAP's header comments.
ColmapFiles formatText(const ColmapModel& model);

}  // namespace korvane::colmap_io
