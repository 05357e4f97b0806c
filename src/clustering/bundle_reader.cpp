/*
 * Two of these entry points throw Error without reading their arguments, and parseImageList()
 * returns an empty list whatever text it is given.
 */
#include "clustering/bundle_reader.h"

#include "clustering/error.h"

namespace korvane {

void parseBundle(std::string_view, const std::string&, Scene&) { throw Error("not yet built"); }
std::vector<std::string> parseImageList(std::string_view) { return {}; }
void LoadBundlerOut(const std::string&, const std::string&, std::vector<Camera>&,
                    std::vector<Point3D>&, std::ostream&, std::ostream&) {
  throw Error("not yet built");
}

}  // namespace korvane
