#include "report/picture_svg.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "report/picture_legend.h"
#include "report/svg_text.h"
#include "util/format.h"

namespace korvane {
namespace {

// Sizes of the picture, in pixels.
constexpr double kMapBox = 760;      // the longer side of the camera map, up to 1500 cameras
constexpr double kMapBoxMax = 1800;  // and for larger scenes, so that marks stay apart
constexpr double kMapMin = 240;      // the map never shrinks below this, flat scenes included
constexpr double kMapPad = 16;       // room around the outermost marks
constexpr double kEdgeInset = 7;     // where cameras beyond the frame are drawn, from the edge
constexpr double kMargin = 20;
constexpr double kMinWidth = 560;  // room for the title lines
constexpr double kTitleHeight = 48;
constexpr double kLegendGap = 28;

// Where the frame lands on the picture.
struct MapGeometry {
  double mapX = kMargin, mapY = kTitleHeight, mapW = 0, mapH = 0;
  double scale = 1;  // pixels per scene unit
  double offX = 0, offY = 0, minX = 0, maxY = 0;
  bool hasSpan = false;

  Point2 px(const Point2& v) const {
    return {offX + (v[0] - minX) * scale, offY + (maxY - v[1]) * scale};
  }
  // A point beyond the frame, moved onto the band along the map's edge.
  Point2 atEdge(const Point2& v) const {
    const Point2 p = px(v);
    return {std::clamp(p[0], mapX + kEdgeInset, mapX + mapW - kEdgeInset),
            std::clamp(p[1], mapY + kEdgeInset, mapY + mapH - kEdgeInset)};
  }
};

MapGeometry mapGeometry(const Picture& p) {
  MapGeometry g;
  const Frame& f = p.frame;
  const double spanX = f.maxX - f.minX, spanY = f.maxY - f.minY;
  const double span = std::max(spanX, spanY);
  g.hasSpan = std::isfinite(span) && span > 0;
  std::size_t shownCount = 0;
  for (const char v : p.view.visible) shownCount += v ? 1 : 0;
  const double mapBox =
      std::clamp(kMapBox * std::sqrt(static_cast<double>(shownCount) / 1500), kMapBox, kMapBoxMax);
  g.scale = g.hasSpan ? mapBox / span : 1.0;
  g.mapW = std::max(kMapMin, spanX * g.scale) + 2 * kMapPad;
  g.mapH = std::max(kMapMin, spanY * g.scale) + 2 * kMapPad;
  // Centres the cameras in a map that is larger than their spread.
  g.offX = g.mapX + (g.mapW - spanX * g.scale) / 2;
  g.offY = g.mapY + (g.mapH - spanY * g.scale) / 2;
  g.minX = f.minX;
  g.maxY = f.maxY;
  return g;
}

// Sizes of the camera marks, in pixels.
struct Marks {
  double radius, ringWidth, ringRadius, edgeWidth;
};

// Half the distance of the closer neighbours at most, so that marks stay apart when
// zoomed in; as large as the typical spacing allows where cameras stand apart.
Marks marks(const Picture& p, double scale) {
  const double typical = p.spacing * scale, close = p.closeSpacing * scale;
  double radius = 6.0;
  if (typical > 0) radius = std::min(0.42 * typical, 0.45 * (close > 0 ? close : typical));
  radius = std::clamp(radius, 0.5, 6.0);
  const double ringWidth = std::max(std::min(1.2, 0.6 * radius), 0.55 * radius);
  return {radius, ringWidth, radius + 0.5 * ringWidth + std::min(0.4, 0.1 * radius),
          ringWidth + std::min(1.2, 0.4 * radius)};
}

// The number of parts the map outlines: 0 unless the cameras lie in more than one.
std::size_t partCount(const Picture& p) {
  int highest = -1;
  bool several = false;
  for (std::size_t q = 0; q < p.parts.size() && q < p.cameras.size(); ++q) {
    if (p.parts[q] < 0) continue;
    several = several || (highest >= 0 && p.parts[q] != highest);
    highest = std::max(highest, p.parts[q]);
  }
  return several ? static_cast<std::size_t>(highest) + 1 : 0;
}

void appendTitle(std::string& s, const Picture& p, std::size_t n, std::size_t parts) {
  std::size_t overlapCount = 0;
  for (const int o : p.membership.overlap) overlapCount += o >= 0 ? 1 : 0;
  s += "<text x=\"";
  appendPx(s, kMargin);
  s += "\" y=\"22\" font-size=\"15\" font-weight=\"bold\">";
  appendCount(s, n, " camera, ", " cameras, ");
  appendCount(s, p.colours.size(), " cluster, ", " clusters, ");
  if (parts == 0) {
    appendCount(s, overlapCount, " overlap camera</text>\n", " overlap cameras</text>\n");
  } else {
    appendCount(s, overlapCount, " overlap camera, ", " overlap cameras, ");
    appendCount(s, parts, " part (dashed)</text>\n", " parts (dashed outlines)</text>\n");
  }
  s += "<text x=\"";
  appendPx(s, kMargin);
  s += "\" y=\"39\" fill=\"#555\">camera centres seen from across the plane of their two main "
       "directions of spread</text>\n";
}

// The convex hull of `points`, counter-clockwise on the page, by the monotone chain.
std::vector<Point2> convexHull(std::vector<Point2> points) {
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  if (points.size() < 3) return points;
  std::vector<Point2> hull(2 * points.size());
  std::size_t k = 0;
  const auto cross = [](const Point2& o, const Point2& a, const Point2& b) {
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
  };
  for (std::size_t i = 0; i < points.size(); ++i) {
    while (k >= 2 && cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
    hull[k++] = points[i];
  }
  for (std::size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
    while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
    hull[k++] = points[i];
  }
  hull.resize(k - 1);
  return hull;
}

// A faint outline around the cameras of each part that lie within the frame, kept a
// little off their marks, so that the parts' borders and the overlap across them show.
void appendParts(std::string& s, const Picture& p, const MapGeometry& g, const Marks& m,
                 std::size_t parts) {
  std::vector<std::vector<Point2>> corners(parts);
  std::vector<std::size_t> counts(parts, 0);
  const double pad = m.ringRadius + 3;
  for (std::size_t q = 0; q < p.cameras.size() && q < p.parts.size(); ++q) {
    const int part = p.parts[q];
    if (part < 0 || !p.view.visible[q] || p.frame.outside[q]) continue;
    const Point2 c = g.px(p.view.xy[q]);
    auto& list = corners[static_cast<std::size_t>(part)];
    for (const auto& [dx, dy] : {std::pair{-1, -1}, {1, -1}, {1, 1}, {-1, 1}})
      list.push_back({c[0] + dx * pad, c[1] + dy * pad});
    ++counts[static_cast<std::size_t>(part)];
  }
  s += "<g id=\"parts\">\n";
  for (std::size_t r = 0; r < parts; ++r) {
    const std::vector<Point2> hull = convexHull(std::move(corners[r]));
    if (hull.empty()) continue;
    s += "<path class=\"part\" data-part=\"";
    appendInt(s, static_cast<long long>(r));
    s += "\" d=\"";
    for (std::size_t k = 0; k < hull.size(); ++k) {
      s += k == 0 ? 'M' : 'L';
      appendPx(s, hull[k][0]);
      s += ' ';
      appendPx(s, hull[k][1]);
    }
    s += "Z\"><title>part ";
    appendInt(s, static_cast<long long>(r));
    s += ": ";
    appendCount(s, counts[r], " camera", " cameras");
    s += "</title></path>\n";
  }
  s += "</g>\n";
}

void appendCameras(std::string& s, const Picture& p, const MapGeometry& g, const Marks& m) {
  s += "<g id=\"cameras\">\n";
  for (std::size_t q = 0; q < p.cameras.size(); ++q) {
    if (!p.view.visible[q]) continue;
    const bool outside = p.frame.outside[q] != 0;
    const Point2 c = outside ? g.atEdge(p.view.xy[q]) : g.px(p.view.xy[q]);
    const int base = p.membership.base[q];
    if (outside) {
      // An arrow from the edge towards where the camera lies.
      const Point2 far = g.px(p.view.xy[q]);
      double dx = far[0] - c[0], dy = far[1] - c[1];
      const double length = std::hypot(dx, dy);
      dx = length > 0 && std::isfinite(length) ? dx / length : 1;
      dy = length > 0 && std::isfinite(length) ? dy / length : 0;
      const double tip = m.radius + 6, back = m.radius + 1;
      s += "<path class=\"outside\" data-camera=\"";
      appendInt(s, static_cast<long long>(q));
      s += "\" d=\"M";
      appendPx(s, c[0] + dx * tip);
      s += ' ';
      appendPx(s, c[1] + dy * tip);
      s += 'L';
      appendPx(s, c[0] + dx * back - dy * 3.5);
      s += ' ';
      appendPx(s, c[1] + dy * back + dx * 3.5);
      s += 'L';
      appendPx(s, c[0] + dx * back + dy * 3.5);
      s += ' ';
      appendPx(s, c[1] + dy * back - dx * 3.5);
      s += "Z\"/>\n";
    }
    s += "<circle class=\"cam\" data-camera=\"";
    appendInt(s, static_cast<long long>(q));
    s += "\" data-cluster=\"";
    appendInt(s, base);
    s += '"';
    appendAttribute(s, "cx", c[0]);
    appendAttribute(s, "cy", c[1]);
    appendAttribute(s, "r", m.radius);
    s += " fill=\"";
    appendHex(s, base >= 0 ? p.colours[base] : kNoClusterColour);
    s += "\"><title>camera ";
    appendInt(s, static_cast<long long>(q));
    if (!p.cameras[q].name.empty()) {
      s += ' ';
      appendXmlText(s, p.cameras[q].name);
    }
    if (base >= 0) {
      s += ": cluster ";
      appendInt(s, base);
    } else {
      s += ": no cluster";
    }
    if (p.membership.overlap[q] >= 0) {
      s += ", also in cluster ";
      appendInt(s, p.membership.overlap[q]);
    }
    if (outside) s += " (beyond the frame)";
    s += "</title></circle>\n";
  }
  s += "</g>\n<g id=\"overlaps\">\n";
  for (std::size_t q = 0; q < p.cameras.size(); ++q) {
    const int second = p.membership.overlap[q];
    if (!p.view.visible[q] || second < 0) continue;
    const Point2 c = p.frame.outside[q] ? g.atEdge(p.view.xy[q]) : g.px(p.view.xy[q]);
    for (const bool edge : {true, false}) {
      s += edge ? "<circle class=\"ringedge\"" : "<circle class=\"ring\"";
      s += " data-camera=\"";
      appendInt(s, static_cast<long long>(q));
      s += "\" data-cluster=\"";
      appendInt(s, second);
      s += '"';
      appendAttribute(s, "cx", c[0]);
      appendAttribute(s, "cy", c[1]);
      appendAttribute(s, "r", m.ringRadius);
      appendAttribute(s, "stroke-width", edge ? m.edgeWidth : m.ringWidth);
      if (!edge) {
        s += " stroke=\"";
        appendHex(s, p.colours[second]);
        s += '"';
      }
      s += "/>\n";
    }
  }
  s += "</g>\n";
}

// Boxes already taken by numbers, found through a grid of cells.
struct TakenBoxes {
  static constexpr double kCell = 40;
  std::map<std::pair<long, long>, std::vector<std::array<double, 4>>> cells;

  template <typename Visit>
  bool forCells(const std::array<double, 4>& box, Visit visit) {
    for (long cx = std::lround(std::floor(box[0] / kCell)); cx <= std::floor(box[2] / kCell); ++cx)
      for (long cy = std::lround(std::floor(box[1] / kCell)); cy <= std::floor(box[3] / kCell);
           ++cy)
        if (visit(cells[{cx, cy}])) return true;
    return false;
  }
  bool covers(const std::array<double, 4>& box) {
    return forCells(box, [&](const auto& list) {
      return std::any_of(list.begin(), list.end(), [&](const auto& o) {
        return box[0] < o[2] && o[0] < box[2] && box[1] < o[3] && o[1] < box[3];
      });
    });
  }
  void take(const std::array<double, 4>& box) {
    forCells(box, [&](auto& list) {
      list.push_back(box);
      return false;
    });
  }
};

// The font size of the numbers: smaller as the clusters crowd the map.
double tagFontSize(std::size_t clusterCount) {
  return clusterCount <= 200 ? 11 : clusterCount <= 600 ? 9 : 8;
}

void appendTags(std::string& s, const Picture& p, const MapGeometry& g, const Marks& m) {
  const std::size_t clusterCount = p.colours.size();
  const double font = tagFontSize(clusterCount);
  s += "<g id=\"tags\" font-size=\"";
  appendPx(s, font);
  s += "px\">\n";
  std::vector<std::size_t> order;
  for (std::size_t r = 0; r < clusterCount; ++r) {
    if (!p.tagSpots[r].empty()) order.push_back(r);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return p.sizes[a] > p.sizes[b]; });
  TakenBoxes taken;
  for (const std::size_t r : order) {
    const double digits = r < 10 ? 1 : r < 100 ? 2 : r < 1000 ? 3 : r < 10000 ? 4 : 5;
    const double w = 0.68 * font * digits + 2, h = 0.9 * font + 2, gap = m.radius + 1;
    // Beside one of the cluster's cameras, up and to the right first, so that its
    // colour stays visible; a number that would cover another is tried elsewhere.
    bool placed = false;
    for (const Point2& spot : p.tagSpots[r]) {
      const Point2 c = g.px(spot);
      for (const auto& [sx, sy] : {std::pair{1, -1}, {1, 1}, {-1, -1}, {-1, 1}}) {
        const double x = sx > 0 ? c[0] + gap : c[0] - gap - w + 2;
        const double y = sy < 0 ? c[1] - gap : c[1] + gap + h - 2;
        const std::array<double, 4> box{x - 1, y - h + 1, x + w - 1, y + 1};
        if (box[0] < g.mapX || box[2] > g.mapX + g.mapW || box[1] < g.mapY ||
            box[3] > g.mapY + g.mapH || taken.covers(box)) {
          continue;
        }
        taken.take(box);
        s += "<text class=\"tag\" data-cluster=\"";
        appendInt(s, static_cast<long long>(r));
        s += '"';
        appendAttribute(s, "x", x);
        appendAttribute(s, "y", y);
        s += '>';
        appendInt(s, static_cast<long long>(r));
        s += "<title>cluster ";
        appendInt(s, static_cast<long long>(r));
        s += ": ";
        appendCount(s, p.sizes[r], " camera</title></text>\n", " cameras</title></text>\n");
        placed = true;
        break;
      }
      if (placed) break;
    }
  }
  s += "</g>\n";
}

}  // namespace

std::string drawSvg(const Picture& p) {
  const std::size_t n = p.cameras.size();
  const MapGeometry g = mapGeometry(p);
  const Marks m = marks(p, g.scale);

  std::string body;
  body.reserve(4096 + n * 160);
  const std::size_t parts = partCount(p);
  appendTitle(body, p, n, parts);
  body += "<rect";
  appendAttribute(body, "x", g.mapX);
  appendAttribute(body, "y", g.mapY);
  appendAttribute(body, "width", g.mapW);
  appendAttribute(body, "height", g.mapH);
  body += " fill=\"#fafafa\" stroke=\"#bbb\"/>\n";
  if (!p.frame.any) {
    body += "<text";
    appendAttribute(body, "x", g.mapX + g.mapW / 2);
    appendAttribute(body, "y", g.mapY + g.mapH / 2);
    body += " text-anchor=\"middle\" fill=\"#555\">no camera to show</text>\n";
  }
  if (parts > 0) appendParts(body, p, g, m, parts);
  appendCameras(body, p, g, m);
  appendTags(body, p, g, m);
  const std::array<double, 2> legend =
      appendLegend(body, p, g.mapX + g.mapW + kLegendGap, g.mapY, g.mapH);
  const double footY = g.mapY + std::max(g.mapH, legend[1]) + 28;
  appendFooter(body, p, {g.mapX, g.mapW, g.hasSpan ? g.scale : 0, footY});

  const double width = std::max(kMinWidth, g.mapX + g.mapW + kLegendGap + legend[0] + kMargin);
  const double height = footY + footerHeight(p);
  std::string s;
  s.reserve(body.size() + 1024);
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"";
  appendAttribute(s, "width", width);
  appendAttribute(s, "height", height);
  s += " viewBox=\"0 0 ";
  appendPx(s, width);
  s += ' ';
  appendPx(s, height);
  s += "\" font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"12\">\n";
  s += "<style>.cam{stroke:#222;stroke-opacity:0.7;stroke-width:";
  appendPx(s, std::min(0.8, 0.25 * m.radius));
  s += "}.ringedge{fill:none;stroke:#222;stroke-opacity:0.8}.ring{fill:none}"
       ".tag{font-weight:bold;fill:#111;stroke:#fff;stroke-width:0.27em;"
       "stroke-linejoin:round;paint-order:stroke}"
       ".key{stroke:#222;stroke-width:0.6}.outside{fill:#111}";
  if (parts > 0)
    s += ".part{fill:#456;fill-opacity:0.05;stroke:#567;stroke-opacity:0.6;stroke-width:1;"
         "stroke-dasharray:6 3}";
  s += "</style>\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  s += body;
  s += "</svg>\n";
  return s;
}

}  // namespace korvane
