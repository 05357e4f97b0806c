/*
 * Appends the blocks beside and below the cluster map to an SVG string, in pixels with y growing
 * downward. The blocks at the side return the width and height they take; drawSvg sets the next
 * block under the last by these numbers and sizes the picture from them, so a returned size has to
 * cover what was drawn. The footer draws at a given place instead and leaves its height to a
 * separate function.
 */
#include "report/picture_legend.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "report/svg_text.h"
#include "util/format.h"

namespace korvane {
namespace {

constexpr double kRowHeight = 16;
constexpr double kColumnWidth = 92;
constexpr double kKeyWidth = 230;  // the short legend that stands for a long list
constexpr std::size_t kMaxLegendColumns = 4;
constexpr double kFooterLine = 22;
// Has to equal the padding that picture_svg.cpp adds on both sides of the map, since appendFooter
// takes it off again to get the inner width.
constexpr double kMapPad = 16;

// A length of 1, 2 or 5 times a power of ten, not above `limit` (> 0).
double niceLength(double limit) {
  // The power of ten at or below the limit: for 70, log10 is about 1.85, its floor 1 and the power
  // 10, so 50 is returned at once; for 38 the loop passes over 50 and returns 20.
  const double power = std::pow(10.0, std::floor(std::log10(limit)));
  for (const double step : {5.0, 2.0, 1.0}) {
    if (step * power <= limit) return step * power;
  }
  return power;
}

// Leaves the text element open: the caller has to append the label and then the closing tag. The
// label starts 16 pixels from the swatch's left edge, 5 clear of its width of 11.
void appendKeyRow(std::string& s, double x, double y, long long cluster, const Rgb& colour) {
  s += "<rect class=\"key\" data-cluster=\"";
  appendInt(s, cluster);
  s += '"';
  appendAttribute(s, "x", x);
  appendAttribute(s, "y", y);
  s += " width=\"11\" height=\"11\" fill=\"";
  appendHex(s, colour);
  s += "\"/>\n<text class=\"keylabel\" data-cluster=\"";
  appendInt(s, cluster);
  s += '"';
  appendAttribute(s, "x", x + 16);
  appendAttribute(s, "y", y + 10);
  s += '>';
}

}  // namespace

std::array<double, 2> appendLegend(std::string& s, const Picture& p, double x0, double top,
                                   double mapHeight) {
  const std::size_t clusterCount = p.colours.size();
  const bool anyUnclustered =
      std::any_of(p.membership.base.begin(), p.membership.base.end(), [](int b) { return b < 0; });
  const std::size_t legendRows = clusterCount + (anyUnclustered ? 1 : 0);
  // Two row heights come off before dividing, and the fraction is dropped: a map 792 high gives
  // 760 / 16 = 47 rows. Four such columns list up to 188 rows; one more switches to the short key.
  const std::size_t rowsPerColumn =
      std::max<std::size_t>(8, static_cast<std::size_t>((mapHeight - 2 * kRowHeight) / kRowHeight));
  const std::size_t columns =
      std::max<std::size_t>(1, (legendRows + rowsPerColumn - 1) / rowsPerColumn);
  const double y0 = top + kRowHeight;
  s += "<g id=\"legend\">\n";
  if (columns <= kMaxLegendColumns) {
    s += "<text";
    appendAttribute(s, "x", x0);
    appendAttribute(s, "y", y0 - 4);
    s += " font-weight=\"bold\">cluster: cameras</text>\n";
    for (std::size_t row = 0; row < legendRows; ++row) {
      // Fills down each column before starting the next: with 47 rows per column, row 50 stands in
      // column 1 at position 3, so 92 pixels right of and 48 below row 0.
      const double x = x0 + static_cast<double>(row / rowsPerColumn) * kColumnWidth;
      const double y = y0 + static_cast<double>(row % rowsPerColumn) * kRowHeight + 4;
      if (row < clusterCount) {
        appendKeyRow(s, x, y, static_cast<long long>(row), p.colours[row]);
        appendInt(s, static_cast<long long>(row));
        s += ": ";
        appendInt(s, static_cast<long long>(p.sizes[row]));
      } else {
        appendKeyRow(s, x, y, -1, kNoClusterColour);
        s += "no cluster";
      }
      s += "</text>\n";
    }
    if (legendRows == 0) appendText(s, x0, y0 + 14, "no clusters", true);
    s += "</g>\n";
    const double rows = static_cast<double>(std::min(legendRows, rowsPerColumn));
    return {std::max(static_cast<double>(columns) * kColumnWidth, 130.0), kRowHeight * (1 + rows)};
  }
  // Too many clusters to list beside the map: a short key instead.
  std::vector<std::size_t> sizes = p.sizes;
  // Sorted in a copy, because p.sizes is indexed by cluster number. With one size per cluster the
  // list cannot be empty here: more than 4 columns of at least 8 rows need at least 32 clusters.
  std::sort(sizes.begin(), sizes.end());
  // For sizes 3, 5, 8, 20 half is 2 and the median is the mean of 5 and 8, 6.5.
  const std::size_t half = sizes.size() / 2;
  const double median = sizes.size() % 2 ? static_cast<double>(sizes[half])
                                         : 0.5 * static_cast<double>(sizes[half - 1] + sizes[half]);
  std::string line;
  s += "<text";
  appendAttribute(s, "x", x0);
  appendAttribute(s, "y", y0 - 4);
  s += " font-weight=\"bold\">clusters</text>\n";
  appendCount(line, clusterCount, " cluster of ", " clusters of ");
  appendInt(line, static_cast<long long>(sizes.front()));
  line += " to ";
  appendInt(line, static_cast<long long>(sizes.back()));
  line += " cameras";
  appendText(s, x0, y0 + 14, line);
  line = "(median ";
  appendGeneral(line, median);
  line += ')';
  appendText(s, x0, y0 + 30, line);
  appendText(s, x0, y0 + 54, "Colours come back only far apart:", true);
  appendText(s, x0, y0 + 70, "read the numbers. Hover over a", true);
  appendText(s, x0, y0 + 86, "number for its cluster's size, over", true);
  appendText(s, x0, y0 + 102, "a camera for its name and clusters.", true);
  // Eight rows are 128 pixels and cover the last line, whose baseline is at top + 118; the row for
  // unclustered cameras begins at top + 136 and adds 24.
  double height = kRowHeight * 8;
  if (anyUnclustered) {
    appendKeyRow(s, x0, y0 + 120, -1, kNoClusterColour);
    s += "no cluster</text>\n";
    height += kRowHeight * 1.5;
  }
  s += "</g>\n";
  return {kKeyWidth, height};
}

std::array<double, 2> appendPartKey(std::string& s, const std::vector<Rgb>& colours,
                                    const std::vector<std::size_t>& cameras, double x0,
                                    double top) {
  s += "<g id=\"partkey\">\n<text";
  appendAttribute(s, "x", x0);
  appendAttribute(s, "y", top + kRowHeight - 4);
  s += " font-weight=\"bold\">part: cameras</text>\n";
  const std::size_t count = std::min(colours.size(), cameras.size());
  for (std::size_t r = 0; r < count; ++r) {
    const double y = top + kRowHeight * static_cast<double>(r + 1) + 4;
    s += "<rect class=\"partswatch\" data-part=\"";
    appendInt(s, static_cast<long long>(r));
    s += '"';
    appendAttribute(s, "x", x0);
    appendAttribute(s, "y", y);
    s += " width=\"11\" height=\"11\" fill=\"";
    appendHex(s, colours[r]);
    s += "\"/>\n";
    std::string line = "part ";
    appendInt(line, static_cast<long long>(r));
    line += ": ";
    appendInt(line, static_cast<long long>(cameras[r]));
    appendText(s, x0 + 16, y + 10, line);
  }
  s += "</g>\n";
  return {150, kRowHeight * static_cast<double>(count + 1) + 4};
}

std::array<double, 2> appendClusterIndex(std::string& s, const std::vector<std::string>& squares,
                                         double x0, double top, double height) {
  constexpr double kLine = 12, kCharWidth = 6.2;
  // One line per run of consecutive clusters in one square.
  std::vector<std::string> entries;
  // The step is r = end at the foot, so each run is visited once. If clusters 1 to 3 are in B2, 5
  // and 6 in C1, and 0 and 4 have an empty square, the lines are "1-3 B2" and "5, 6 C1". An empty
  // square ends a run, so a range never takes in a cluster that has its number on the map.
  for (std::size_t r = 0; r < squares.size();) {
    std::size_t end = r + 1;
    while (end < squares.size() && squares[end] == squares[r]) ++end;
    if (!squares[r].empty()) {
      std::string line;
      appendInt(line, static_cast<long long>(r));
      if (end - r > 1) {
        line += end - r == 2 ? ", " : "-";
        appendInt(line, static_cast<long long>(end - 1));
      }
      line += ' ';
      line += squares[r];
      entries.push_back(std::move(line));
    }
    r = end;
  }
  std::size_t longest = 0;
  for (const std::string& e : entries) longest = std::max(longest, e.size());
  const double columnWidth = kCharWidth * static_cast<double>(longest) + 14;
  const double headHeight = 2.6 * kRowHeight;
  const std::size_t perColumn =
      std::max<std::size_t>(10, static_cast<std::size_t>((height - headHeight) / kLine));
  const std::size_t columns =
      std::max<std::size_t>(1, (entries.size() + perColumn - 1) / perColumn);
  s += "<g id=\"index\">\n<text";
  appendAttribute(s, "x", x0);
  appendAttribute(s, "y", top + kRowHeight - 4);
  // Can happen although drawSvg calls this only after some number found no room: it places the
  // numbers again with the grid and takes the squares from that second pass.
  if (entries.empty()) {
    s += " font-weight=\"bold\">every cluster numbered</text>\n</g>\n";
    return {200, kRowHeight};
  }
  s += " font-weight=\"bold\">not numbered on the map: cluster square</text>\n";
  appendText(s, x0, top + 2 * kRowHeight - 2, "squares of the grid over the map", true);
  s += "<g font-size=\"10px\">\n";
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const double x = x0 + static_cast<double>(k / perColumn) * columnWidth;
    const double y = top + headHeight + static_cast<double>(k % perColumn) * kLine + 8;
    appendText(s, x, y, entries[k]);
  }
  s += "</g>\n</g>\n";
  const double rows = static_cast<double>(std::min(entries.size(), perColumn));
  return {std::max(static_cast<double>(columns) * columnWidth, 300.0), headHeight + rows * kLine};
}

void appendFooter(std::string& s, const Picture& p, const FooterPlace& place) {
  const double footY = place.y;
  s += "<g id=\"scalebar\">\n";
  if (place.scale > 0) {
    // The limit is a quarter of the map's inner width, in scene units. A map 792 wide at 50 pixels
    // per unit gives 190 / 50 = 3.8, rounded down to 2, and so a bar of 100 pixels.
    const double length = niceLength(0.25 * (place.mapWidth - 2 * kMapPad) / place.scale);
    const double barPx = length * place.scale;
    s += "<path d=\"M";
    appendPx(s, place.mapX);
    s += ' ';
    appendPx(s, footY - 5);
    s += "v5h";
    appendPx(s, barPx);
    s += "v-5\" fill=\"none\" stroke=\"#111\" stroke-width=\"2\"/>\n";
    std::string label;
    char buf[32];
    // to_chars ignores the locale and writes no terminating zero, so the label takes buf only up
    // to res.ptr.
    const auto res = std::to_chars(buf, buf + sizeof buf, length, std::chars_format::general, 6);
    label.append(buf, res.ptr);
    label += " scene units";
    appendText(s, place.mapX + barPx + 8, footY + 4, label);
  } else if (p.frame.any) {
    appendText(s, place.mapX, footY + 4, "all camera centres at one place: no scale", true);
  }
  s += "</g>\n";
  if (std::any_of(p.membership.overlap.begin(), p.membership.overlap.end(),
                  [](int o) { return o >= 0; })) {
    const double x = place.mapX + std::max(place.mapWidth * 0.5, 200.0);
    s += "<g id=\"ringkey\">\n<circle";
    appendAttribute(s, "cx", x);
    appendAttribute(s, "cy", footY);
    s += " r=\"5\" fill=\"#ccc\" stroke=\"#222\" stroke-width=\"0.6\"/>\n<circle";
    appendAttribute(s, "cx", x);
    appendAttribute(s, "cy", footY);
    s += " r=\"7.5\" fill=\"none\" stroke=\"#222\" stroke-width=\"3\"/>\n";
    appendText(s, x + 14, footY + 4, "ring: overlap camera, in the colour of its second cluster");
    s += "</g>\n";
  }
  if (p.frame.outsideCount > 0) {
    const double y = footY + kFooterLine;
    s += "<g id=\"outsidekey\">\n<path class=\"outside\" d=\"M";
    appendPx(s, place.mapX + 10);
    s += ' ';
    appendPx(s, y);
    s += "l-8 -4v8Z\"/>\n";
    std::string line;
    appendCount(line, p.frame.outsideCount, " camera lies", " cameras lie");
    line += " far beyond the others: drawn at the map's edge, the arrow points their way";
    appendText(s, place.mapX + 16, y + 4, line);
    s += "</g>\n";
  }
}

// Has to test the same count as appendFooter does for its second line: 36 pixels without that
// line, 58 with it. drawSvg adds the result to the footer's y to get the picture's height.
double footerHeight(const Picture& p) {
  return 2 * kFooterLine + (p.frame.outsideCount > 0 ? kFooterLine : 0) - 8;
}

}  // namespace korvane
