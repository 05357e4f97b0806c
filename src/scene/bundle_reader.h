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

// Where the reconstruction comes from.
struct ReadOptions {
  std::string bundlePath;  // the bundle file (v0.3); required
  std::string listPath;    // the image list; empty when there is none

  // Throws std::invalid_argument when no bundle file is named.
  void check() const;
};

// The image lists that lie beside the bundle file at bundlePath, of list.txt,
// bundle.rd.out.list.txt and <bundle file name>.list.txt, in that order.
std::vector<std::string> listFilesBeside(const std::string& bundlePath);

// Warnings (one line each, without the "korvane: " prefix) about the image list
// of `scene`: none given (naming a list beside the bundle file, if any), or one
// of `names` names for a different number of cameras.
std::vector<std::string> checkImageList(const std::string& bundlePath, const std::string& listPath,
                                        std::size_t names, const Scene& scene);

// How many cameras of the warning about unregistered cameras are named.
constexpr std::size_t kShownCameras = 8;

// A warning naming the cameras whose focal length is 0 (Bundler writes a camera
// it could not register as all zeros), the first kShownCameras by number; empty
// when there is none.
std::string checkRegistration(const std::vector<Camera>& cameras);

// Reads the bundle file at bundlePath and the image list at listPath (none when
// empty) into the two lists. Writes "Using image list: <path>" when the list
// opened and the count line to `out`; after the bundle file is read, the
// warnings of checkImageList and checkRegistration to `err`. Throws Error when
// the bundle file or the image list cannot be read, or the bundle file is not
// valid.
void loadBundlerOut(const std::string& bundlePath, const std::string& listPath,
                    std::vector<Camera>& cameras, std::vector<Point3D>& points, std::ostream& out,
                    std::ostream& err);

// loadBundlerOut on the paths of `options` (which must pass check()) into `scene`.
void loadBundlerOut(const ReadOptions& options, Scene& scene, std::ostream& out, std::ostream& err);

}  // namespace korvane
