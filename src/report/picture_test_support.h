#pragma once

// What the picture tests read back: the start tags of clusters.svg (checked to
// nest and to escape), the vertices of cluster_cameras.ply, and both files of one
// drawing.

#include <map>
#include <string>
#include <vector>

#include "clustering/clustering.h"
#include "report/cluster_pictures.h"
#include "scene/scene.h"

namespace korvane::picture_test {

using Attributes = std::map<std::string, std::string>;

struct Element {
  std::string name;
  Attributes attributes;
};

// Every start tag of the document with its attributes, in document order. Also checks
// that the tags nest, that text holds no stray markup and that only the five XML
// entities occur: enough for what this writer produces.
std::vector<Element> parseSvg(const std::string& svg);

// The colour as the SVG writes it, "#rrggbb".
std::string hex(const Rgb& c);

struct PlyVertex {
  float x, y, z;
  int red, green, blue, cluster, overlap;
};

// The vertices of an ASCII cluster_cameras.ply, its header checked on the way.
std::vector<PlyVertex> parsePly(const std::string& ply);

// A camera with centre (x, y, z) and image name `name`.
Camera cameraAt(float x, float y, float z, std::string name = {});

// Clusters from the member lists of each cluster (base members first) and the
// base cluster of each camera.
Clusters clusteringOf(std::size_t n, const std::vector<std::vector<int>>& members,
                      const std::vector<int>& base);

struct Drawn {
  std::vector<Element> svg;
  std::vector<PlyVertex> ply;
  std::string svgText;
};

// Both pictures of `clustering` written into a fresh folder and read back; checks
// that nothing else is left there.
Drawn draw(const Clusters& clustering, const std::vector<Camera>& cameras);

// The right edge of the camera map.
double mapRight(const Drawn& d);

// The elements of class `cls`, in document order.
std::vector<const Element*> byClass(const Drawn& d, const std::string& cls);

}  // namespace korvane::picture_test
