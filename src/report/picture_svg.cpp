#include "report/picture_svg.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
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
    appendCount(s, parts, " part (shaded)</text>\n", " parts (shaded by part)</text>\n");
  }
  s += "<text x=\"";
  appendPx(s, kMargin);
  s += "\" y=\"39\" fill=\"#555\">camera centres seen from across the plane of their two main "
       "directions of spread</text>\n";
}

// Boxes already taken by labels, found through a grid of cells.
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

// The grid of lettered columns and numbered rows over the map that the index of the
// clusters refers to; squares of about 150 pixels.
struct MapGrid {
  int columns = 0, rows = 0;
  double x = 0, y = 0, w = 0, h = 0;

  std::string square(const Point2& at) const {
    const int c = std::clamp(static_cast<int>((at[0] - x) / w * columns), 0, columns - 1);
    const int r = std::clamp(static_cast<int>((at[1] - y) / h * rows), 0, rows - 1);
    std::string name(1, static_cast<char>('A' + c));
    appendInt(name, r + 1);
    return name;
  }
};

MapGrid mapGrid(const MapGeometry& g) {
  constexpr double kSquare = 150;
  return {std::clamp(static_cast<int>(std::lround(g.mapW / kSquare)), 2, 26),
          std::clamp(static_cast<int>(std::lround(g.mapH / kSquare)), 2, 99),
          g.mapX,
          g.mapY,
          g.mapW,
          g.mapH};
}

// Faint lines between the squares, the letters along the top and the numbers down
// the left side, inside the map's margin; their boxes are taken.
void appendGrid(std::string& s, const MapGrid& grid, TakenBoxes& taken) {
  s += "<g id=\"grid\">\n<path class=\"grid\" d=\"";
  for (int c = 1; c < grid.columns; ++c) {
    s += 'M';
    appendPx(s, grid.x + grid.w * c / grid.columns);
    s += ' ';
    appendPx(s, grid.y);
    s += 'v';
    appendPx(s, grid.h);
  }
  for (int r = 1; r < grid.rows; ++r) {
    s += 'M';
    appendPx(s, grid.x);
    s += ' ';
    appendPx(s, grid.y + grid.h * r / grid.rows);
    s += 'h';
    appendPx(s, grid.w);
  }
  s += "\"/>\n";
  for (int c = 0; c < grid.columns; ++c) {
    const double x = grid.x + grid.w * (c + 0.5) / grid.columns;
    s += "<text class=\"gridlabel\" text-anchor=\"middle\"";
    appendAttribute(s, "x", x);
    appendAttribute(s, "y", grid.y + 11);
    s += '>';
    s += static_cast<char>('A' + c);
    s += "</text>\n";
    taken.take({x - 5, grid.y + 1, x + 5, grid.y + 13});
  }
  for (int r = 0; r < grid.rows; ++r) {
    const double y = grid.y + grid.h * (r + 0.5) / grid.rows;
    s += "<text class=\"gridlabel\"";
    appendAttribute(s, "x", grid.x + 3);
    appendAttribute(s, "y", y + 4);
    s += '>';
    appendInt(s, r + 1);
    s += "</text>\n";
    taken.take({grid.x + 2, y - 5, grid.x + 16, y + 5});
  }
  s += "</g>\n";
}

// Each part's cameras stand on one pale area of the part's colour: a disc around
// every camera, the discs of a part drawn as one shape (the group's opacity), so
// the area follows the cameras site by site instead of spanning the scene, and the
// overlap of two parts shows where they meet. Returns the discs' radius in pixels.
double appendPartAreas(std::string& s, const Picture& p, const MapGeometry& g, const Marks& m,
                       std::size_t parts) {
  const double radius = std::clamp(0.75 * p.spacing * g.scale, m.ringRadius + 2.5,
                                   std::max(m.ringRadius + 2.5, 40.0));
  std::vector<std::size_t> counts(parts, 0);
  std::vector<std::string> discs(parts);
  for (std::size_t q = 0; q < p.cameras.size() && q < p.parts.size(); ++q) {
    const int part = p.parts[q];
    if (part < 0 || !p.view.visible[q] || p.frame.outside[q]) continue;
    const Point2 c = g.px(p.view.xy[q]);
    std::string& list = discs[static_cast<std::size_t>(part)];
    list += "<circle";
    appendAttribute(list, "cx", c[0]);
    appendAttribute(list, "cy", c[1]);
    appendAttribute(list, "r", radius);
    list += "/>";
    ++counts[static_cast<std::size_t>(part)];
  }
  s += "<g id=\"parts\">\n";
  for (std::size_t r = 0; r < parts; ++r) {
    if (counts[r] == 0) continue;
    s += "<g class=\"part\" data-part=\"";
    appendInt(s, static_cast<long long>(r));
    s += "\" fill=\"";
    appendHex(s, p.partColours[r]);
    s += "\"><title>part ";
    appendInt(s, static_cast<long long>(r));
    s += ": ";
    appendCount(s, counts[r], " camera", " cameras");
    s += "</title>";
    s += discs[r];
    s += "</g>\n";
  }
  s += "</g>\n";
  return radius;
}

// The labels of the parts' sites: a part's cameras in touching cells (two disc radii
// or two and a half neighbour distances wide) make one site; the largest site of every
// part and up to three more holding a twentieth of their part (3 cameras at least)
// carry "part N" above or below them.
void appendPartLabels(std::string& s, const Picture& p, const MapGeometry& g, double radius,
                      std::size_t parts, TakenBoxes& taken) {
  constexpr std::size_t kLabelsPerPart = 4;
  const double cell = std::max(2 * radius, 2.5 * p.spacing * g.scale);
  // Cells of each part, joined by union-find over touching cells.
  std::map<std::tuple<int, long, long>, std::size_t> cellIndex;
  std::vector<std::size_t> parent;
  std::vector<std::array<double, 4>> bounds;  // per cell: box of its cameras
  std::vector<std::size_t> counts;
  std::vector<int> cellPart;
  for (std::size_t q = 0; q < p.cameras.size() && q < p.parts.size(); ++q) {
    const int part = p.parts[q];
    if (part < 0 || !p.view.visible[q] || p.frame.outside[q]) continue;
    const Point2 c = g.px(p.view.xy[q]);
    const std::tuple<int, long, long> key{part, std::lround(std::floor(c[0] / cell)),
                                          std::lround(std::floor(c[1] / cell))};
    const auto [it, fresh] = cellIndex.emplace(key, parent.size());
    if (fresh) {
      parent.push_back(parent.size());
      bounds.push_back({c[0], c[1], c[0], c[1]});
      counts.push_back(0);
      cellPart.push_back(part);
    }
    std::array<double, 4>& b = bounds[it->second];
    b = {std::min(b[0], c[0]), std::min(b[1], c[1]), std::max(b[2], c[0]), std::max(b[3], c[1])};
    ++counts[it->second];
  }
  const auto root = [&](std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  for (const auto& [key, i] : cellIndex) {
    const auto& [part, cx, cy] = key;
    for (long dx = -1; dx <= 1; ++dx)
      for (long dy = -1; dy <= 1; ++dy) {
        const auto it = cellIndex.find({part, cx + dx, cy + dy});
        if (it != cellIndex.end()) parent[root(it->second)] = root(i);
      }
  }
  // Sites in a fixed order: by part, then by their first cell.
  std::map<std::size_t, std::size_t> siteOf;  // root cell -> site
  struct Site {
    int part;
    std::size_t count = 0;
    std::array<double, 4> box;
  };
  std::vector<Site> sites;
  std::vector<std::size_t> partTotal(parts, 0);
  for (const auto& [key, i] : cellIndex) {
    const std::size_t top = root(i);
    const auto [it, fresh] = siteOf.emplace(top, sites.size());
    if (fresh) sites.push_back({cellPart[i], 0, bounds[i]});
    Site& site = sites[it->second];
    const std::array<double, 4>& b = bounds[i];
    site.box = {std::min(site.box[0], b[0]), std::min(site.box[1], b[1]),
                std::max(site.box[2], b[2]), std::max(site.box[3], b[3])};
    site.count += counts[i];
    partTotal[static_cast<std::size_t>(cellPart[i])] += counts[i];
  }
  std::vector<std::size_t> largest(parts, sites.size());
  for (std::size_t k = 0; k < sites.size(); ++k) {
    std::size_t& best = largest[static_cast<std::size_t>(sites[k].part)];
    if (best == sites.size() || sites[k].count > sites[best].count) best = k;
  }
  // Largest sites first, so that every part gets its label before the smaller sites.
  std::vector<std::size_t> order(sites.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const bool la = largest[static_cast<std::size_t>(sites[a].part)] == a;
    const bool lb = largest[static_cast<std::size_t>(sites[b].part)] == b;
    return la != lb ? la : sites[a].count > sites[b].count;
  });
  s += "<g id=\"partlabels\">\n";
  constexpr double kFont = 12, kSwatch = 9;
  std::vector<std::size_t> labelled(parts, 0);
  for (const std::size_t k : order) {
    const Site& site = sites[k];
    const std::size_t part = static_cast<std::size_t>(site.part);
    const bool first = largest[part] == k;
    if (!first &&
        (20 * site.count < partTotal[part] || site.count < 3 || labelled[part] >= kLabelsPerPart))
      continue;
    std::string text = "part ";
    appendInt(text, static_cast<long long>(part));
    const double w = kSwatch + 4 + 0.62 * kFont * static_cast<double>(text.size());
    const double midX = 0.5 * (site.box[0] + site.box[2]);
    const double x = std::clamp(midX - w / 2, g.mapX + 2, g.mapX + g.mapW - w - 2);
    for (const double baseline : {site.box[1] - radius - 3, site.box[3] + radius + kFont + 1}) {
      const std::array<double, 4> box{x - 1, baseline - kFont, x + w + 1, baseline + 3};
      if (box[1] < g.mapY || box[3] > g.mapY + g.mapH || taken.covers(box)) continue;
      taken.take(box);
      s += "<rect class=\"partswatch\" data-part=\"";
      appendInt(s, static_cast<long long>(part));
      s += '"';
      appendAttribute(s, "x", x);
      appendAttribute(s, "y", baseline - kSwatch);
      appendAttribute(s, "width", kSwatch);
      appendAttribute(s, "height", kSwatch);
      s += " fill=\"";
      appendHex(s, p.partColours[part]);
      s += "\"/><text class=\"partlabel\" data-part=\"";
      appendInt(s, static_cast<long long>(part));
      s += '"';
      appendAttribute(s, "x", x + kSwatch + 3);
      appendAttribute(s, "y", baseline);
      s += '>';
      s += text;
      s += "</text>\n";
      ++labelled[part];
      break;
    }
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

// The font size of the numbers: smaller as the clusters crowd the map.
double tagFontSize(std::size_t clusterCount) {
  return clusterCount <= 200 ? 11 : clusterCount <= 600 ? 9 : 8;
}

// Returns where each cluster's number went, the map's corner for a cluster without one.
std::vector<Point2> appendTags(std::string& s, const Picture& p, const MapGeometry& g,
                               const Marks& m, TakenBoxes& taken) {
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
  std::vector<Point2> placedAt(clusterCount, Point2{-1, -1});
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
        placedAt[r] = c;
        placed = true;
        break;
      }
      if (placed) break;
    }
  }
  s += "</g>\n";
  return placedAt;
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
  std::string areas;
  double partRadius = 0;
  if (parts > 0) partRadius = appendPartAreas(areas, p, g, m, parts);
  // Numbers first without a grid; when some cluster finds no room for its number,
  // a grid goes over the map (its labels taking room too) and the legend's index
  // gives those clusters' squares.
  const MapGrid grid = mapGrid(g);
  std::string gridText, labels, tags;
  std::vector<Point2> tagsAt;
  const auto placeLabels = [&](bool withGrid) {
    TakenBoxes taken;
    gridText.clear();
    labels.clear();
    tags.clear();
    if (withGrid) appendGrid(gridText, grid, taken);
    if (parts > 0) appendPartLabels(labels, p, g, partRadius, parts, taken);
    tagsAt = appendTags(tags, p, g, m, taken);
  };
  const auto anyUnnumbered = [&] {
    for (std::size_t r = 0; r < tagsAt.size(); ++r)
      if (tagsAt[r][0] < 0 && !p.tagSpots[r].empty()) return true;
    return false;
  };
  placeLabels(false);
  const bool indexed = anyUnnumbered();
  if (indexed) placeLabels(true);
  body += gridText;
  body += areas;
  appendCameras(body, p, g, m);
  body += labels;
  body += tags;
  const double legendX = g.mapX + g.mapW + kLegendGap;
  std::array<double, 2> legend = appendLegend(body, p, legendX, g.mapY, g.mapH);
  const auto below = [&](const std::array<double, 2>& block) {
    legend = {std::max(legend[0], block[0]), legend[1] + kLegendGap / 2 + block[1]};
  };
  if (parts > 0) {
    std::vector<std::size_t> partCameras(parts, 0);
    for (std::size_t q = 0; q < n && q < p.parts.size(); ++q)
      if (p.parts[q] >= 0) ++partCameras[static_cast<std::size_t>(p.parts[q])];
    below(appendPartKey(body, p.partColours, partCameras, legendX,
                        g.mapY + legend[1] + kLegendGap / 2));
  }
  if (indexed) {
    // The clusters whose number found no room on the map, at the square of their
    // camera nearest their middle; the others are found by their number.
    std::vector<std::string> squares(p.colours.size());
    for (std::size_t r = 0; r < squares.size(); ++r) {
      if (tagsAt[r][0] < 0 && !p.tagSpots[r].empty())
        squares[r] = grid.square(g.px(p.tagSpots[r].front()));
    }
    const double top = g.mapY + legend[1] + kLegendGap / 2;
    below(appendClusterIndex(body, squares, legendX, top, g.mapY + g.mapH - top));
  }
  const double footY = g.mapY + std::max(g.mapH, legend[1]) + 28;
  appendFooter(body, p, {g.mapX, g.mapW, g.hasSpan ? g.scale : 0, footY});

  const double width = std::max(kMinWidth, legendX + legend[0] + kMargin);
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
  if (indexed)
    s += ".grid{fill:none;stroke:#000;stroke-opacity:0.12;stroke-width:0.6}"
         ".gridlabel{font-size:9px;fill:#888}";
  if (parts > 0)
    s += ".part{opacity:0.2}.partswatch{fill-opacity:0.6;stroke:#222;stroke-width:0.6}"
         ".partlabel{font-size:12px;font-style:italic;font-weight:bold;fill:#222;stroke:#fff;"
         "stroke-width:0.27em;stroke-linejoin:round;paint-order:stroke}";
  s += "</style>\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  s += body;
  s += "</svg>\n";
  return s;
}

}  // namespace korvane
