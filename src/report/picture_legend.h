#pragma once

// The legend and the footer of clusters.svg.

#include <array>
#include <string>
#include <vector>

#include "report/picture_svg.h"

namespace korvane {

// The legend, with its top left corner at (x, top), beside a map `mapHeight` high:
// every cluster's number, colour and size in columns of the map's height while four
// columns hold them, otherwise a short key. Returns its width and height.
std::array<double, 2> appendLegend(std::string& s, const Picture& p, double x, double top,
                                   double mapHeight);

// The key of the parts, with its top left corner at (x, top): each part's colour and
// cameras. Returns its width and height.
std::array<double, 2> appendPartKey(std::string& s, const std::vector<Rgb>& colours,
                                    const std::vector<std::size_t>& cameras, double x, double top);

// The index of the clusters left without a number on the map, with its top left
// corner at (x, top), in columns of at most `height`: each such cluster's grid square
// (`squares`, per cluster; empty for the others), runs of consecutive clusters in one
// square as one line. Returns its width and height.
std::array<double, 2> appendClusterIndex(std::string& s, const std::vector<std::string>& squares,
                                         double x, double top, double height);

// Where the footer goes: below a map from mapX, mapWidth wide, drawn at `scale`
// pixels per scene unit (0 for no scale), with its first line at y.
struct FooterPlace {
  double mapX, mapWidth, scale, y;
};

// The scale bar, the key of the rings when there are overlap cameras, and a line on
// the cameras beyond the frame when there are some. The footer takes
// footerHeight(p) pixels from the y given.
void appendFooter(std::string& s, const Picture& p, const FooterPlace& place);
double footerHeight(const Picture& p);

}  // namespace korvane
