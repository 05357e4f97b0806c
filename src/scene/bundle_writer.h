#pragma once

#include <string>
#include <vector>

#include "scene/scene.h"

namespace korvane {

// The text of a bundle file (v0.3) as the reader reads it back: numbers in the
// default stream conversion (6 significant digits), fields separated by one
// blank, each record ended by a line feed.

// The header line and the counts line "<cameras> <points>".
void appendBundleHeader(std::string& out, std::size_t cameras, std::size_t points);

// Focal length and distortion, the rotation's three rows, the translation.
void appendBundleCamera(std::string& out, const Camera& camera);

// The point's position, colour and its `views` by the cameras that `cameraIndex`
// maps to an index of the file (-1, or a camera beyond its size: view left out),
// each naming its camera by that index, with its place from `places` (one per
// view); the view count counts those kept.
void appendBundlePoint(std::string& out, const Point3D& point, std::span<const View> views,
                       const ViewPlace* places, const std::vector<int>& cameraIndex);

}  // namespace korvane
