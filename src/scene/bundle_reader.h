#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "scene/scene.h"

namespace korvane {

// Parses the text of a bundle file (v0.3) into `scene`, which must be empty.
// `name` is the file name used in error messages. Throws Error naming the file,
// the line and the camera, point or view for counts below 2, a body that ends
// early, a field that is not a number of its kind or is out of range, and a view
// whose camera index is not one of the file's cameras.
void parseBundle(std::string_view text, const std::string& name, Scene& scene);

// The image names of a list: the first token of every non-blank line, in order.
std::vector<std::string> parseImageList(std::string_view text);

// Reads the bundle file at bundlePath and the image list at listPath (none when
// empty) into the two lists. Writes "Using image list: <path>" when the list
// opened and the count line to `out`, warnings about the list to `err`. Throws
// Error when the bundle file cannot be read or is not valid.
void loadBundlerOut(const std::string& bundlePath, const std::string& listPath,
                    std::vector<Camera>& cameras, std::vector<Point3D>& points, std::ostream& out,
                    std::ostream& err);

}  // namespace korvane
