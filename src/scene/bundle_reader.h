#pragma once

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

  // Throws InternalError when no bundle file is named.
  void check() const;
};

// The content of the bundle file at bundlePath. Throws Error naming the file and
// the reason when it cannot be read.
std::string readBundleFile(const std::string& bundlePath);

// An image list as read, before it names any camera.
struct ImageList {
  bool opened = false;             // the file could be read
  std::vector<std::string> names;  // parseImageList of its text
  std::string warning;             // why it could not be read, without a prefix; else empty
};

// Reads the image list at listPath; an empty path gives an empty list that was not
// opened. Never throws for an unreadable file: `warning` then says why, and the
// cameras are to get empty names.
ImageList readImageList(const std::string& listPath);

// Moves the list's names onto the cameras in order (a longer list's surplus stays
// unused). Returns the warning, without a prefix, when an opened list names fewer
// cameras than there are; an empty string otherwise.
std::string nameCameras(std::vector<Camera>& cameras, ImageList& list, const std::string& listPath);

// readBundleFile, readImageList, parseBundle and nameCameras in that order, into
// `scene`, which must be empty. Prints nothing: returns the warnings, without a
// prefix, in the order they arose. Throws Error as those do.
std::vector<std::string> loadBundlerOut(const std::string& bundlePath, const std::string& listPath,
                                        Scene& scene);

// loadBundlerOut on the paths of `options` (which must pass check()).
std::vector<std::string> loadBundlerOut(const ReadOptions& options, Scene& scene);

}  // namespace korvane
