#include "report/cluster_pictures.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>

#include "util/format.h"
#include "util/output_file.h"

namespace korvane {
namespace {

using Point2 = std::array<double, 2>;

// Saturated colours that stay apart from each other and readable on white; the
// light ones come last so that few clusters get only strong colours.
constexpr std::array<Rgb, 16> kPalette{{
    {230, 25, 75},    // red
    {60, 180, 75},    // green
    {67, 99, 216},    // blue
    {245, 130, 49},   // orange
    {145, 30, 180},   // purple
    {66, 212, 244},   // cyan
    {240, 50, 230},   // magenta
    {128, 128, 0},    // olive
    {70, 153, 144},   // teal
    {154, 99, 36},    // brown
    {0, 0, 117},      // navy
    {128, 0, 0},      // maroon
    {191, 239, 69},   // lime
    {255, 225, 25},   // yellow
    {250, 190, 212},  // pink
    {220, 190, 255},  // lavender
}};

// Sizes of the picture, in pixels.
constexpr double kMapBox = 760;      // the longer side of the camera map, up to 1500 cameras
constexpr double kMapBoxMax = 1400;  // and for larger scenes, so that marks stay apart
constexpr double kMapMin = 240;      // the map never shrinks below this, flat scenes included
constexpr double kMapPad = 16;       // room around the outermost marks
constexpr double kMargin = 20;
constexpr double kMinWidth = 560;  // room for the title lines
constexpr double kTitleHeight = 48;
constexpr double kFooterHeight = 64;
constexpr double kLegendGap = 28;
constexpr double kRowHeight = 16;
constexpr double kColumnWidth = 92;

struct View2D {
  std::vector<Point2> xy;     // per camera, in scene units on the plane
  std::vector<char> visible;  // per camera: its centre is finite
};

bool finite3(const std::array<float, 3>& c) {
  return std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]);
}

// Projects the centres onto the plane of their two largest principal directions, the
// first along x. Each axis points so that its largest component is positive, which
// keeps the picture the same from run to run.
View2D projectCentres(const std::vector<Camera>& cameras) {
  View2D view;
  view.xy.assign(cameras.size(), Point2{0, 0});
  view.visible.assign(cameras.size(), 0);
  std::vector<std::size_t> shown;
  for (std::size_t q = 0; q < cameras.size(); ++q) {
    if (finite3(cameras[q].C)) {
      view.visible[q] = 1;
      shown.push_back(q);
    }
  }
  if (shown.empty()) return view;
  arma::mat centres(3, shown.size());
  for (std::size_t k = 0; k < shown.size(); ++k) {
    for (int a = 0; a < 3; ++a) centres(a, k) = cameras[shown[k]].C[a];
  }
  const arma::vec mean = arma::mean(centres, 1);
  centres.each_col() -= mean;
  arma::mat axes = arma::eye(3, 2);
  if (shown.size() >= 2 && centres.is_finite()) {
    const arma::mat covariance = centres * centres.t();
    arma::vec values;
    arma::mat vectors;
    if (covariance.is_finite() && arma::accu(arma::abs(covariance)) > 0 &&
        arma::eig_sym(values, vectors, covariance)) {
      axes.col(0) = vectors.col(2);
      axes.col(1) = vectors.col(1);
    }
  }
  for (int a = 0; a < 2; ++a) {
    const arma::uword big = arma::abs(axes.col(a)).index_max();
    if (axes(big, a) < 0) axes.col(a) *= -1;
  }
  for (std::size_t k = 0; k < shown.size(); ++k) {
    view.xy[shown[k]] = {arma::dot(axes.col(0), centres.col(k)),
                         arma::dot(axes.col(1), centres.col(k))};
  }
  return view;
}

// A length of 1, 2 or 5 times a power of ten, not above `limit` (> 0).
double niceLength(double limit) {
  const double power = std::pow(10.0, std::floor(std::log10(limit)));
  for (const double step : {5.0, 2.0, 1.0}) {
    if (step * power <= limit) return step * power;
  }
  return power;
}

void appendHex(std::string& out, const Rgb& colour) {
  static const char digits[] = "0123456789abcdef";
  out += '#';
  for (const std::uint8_t c : colour) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
}

void appendPx(std::string& out, double value) { appendFixed(out, value, 2); }

// XML text of a name from the image list: markup characters escaped, control
// characters and bytes that are not UTF-8 replaced by "?", so the file stays valid.
void appendXmlText(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        default:
          out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t length = c >= 0xc2 && c <= 0xdf   ? 2
                               : c >= 0xe0 && c <= 0xef ? 3
                               : c >= 0xf0 && c <= 0xf4 ? 4
                                                        : 0;
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    }
    if (valid && length >= 3) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      // Overlong forms, UTF-16 surrogates and code points beyond U+10FFFF.
      if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0) || (c == 0xf0 && c1 < 0x90) ||
          (c == 0xf4 && c1 >= 0x90)) {
        valid = false;
      }
    }
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += '?';
      ++i;
    }
  }
}

void appendFloat(std::string& out, float value) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

}  // namespace

CameraClusters cameraClusters(const Clustering& clustering, std::size_t cameraCount) {
  const arma::umat& clusters = clustering.clusters;
  CameraClusters result;
  result.base.assign(cameraCount, -1);
  result.overlap.assign(cameraCount, -1);
  const std::size_t columns = std::min<std::size_t>(cameraCount, clusters.n_cols);
  for (std::size_t q = 0; q < columns; ++q) {
    int base = -1;
    if (q < clustering.labels.n_elem) {
      const arma::uword label = clustering.labels(q);
      if (label >= 1 && label <= clusters.n_rows && clusters(label - 1, q) > 0) {
        base = static_cast<int>(label - 1);
      }
    }
    for (arma::uword r = 0; r < clusters.n_rows && base < 0; ++r) {
      if (clusters(r, q) > 0) base = static_cast<int>(r);
    }
    result.base[q] = base;
    for (arma::uword r = 0; r < clusters.n_rows; ++r) {
      if (clusters(r, q) > 0 && static_cast<int>(r) != base) {
        result.overlap[q] = static_cast<int>(r);
        break;
      }
    }
  }
  return result;
}

std::vector<Rgb> clusterColours(const std::vector<Point2>& centroids,
                                const std::vector<ClusterContact>& contacts) {
  const std::size_t count = centroids.size();
  std::vector<std::vector<std::pair<int, double>>> touching(count);
  for (const ClusterContact& c : contacts) {
    if (c.a == c.b || c.a < 0 || c.b < 0 || static_cast<std::size_t>(c.a) >= count ||
        static_cast<std::size_t>(c.b) >= count) {
      continue;
    }
    touching[c.a].emplace_back(c.b, c.distance);
    touching[c.b].emplace_back(c.a, c.distance);
  }
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<int> choice(count, 0);
  std::vector<double> contact(count, inf);
  std::vector<double> nearest(kPalette.size());
  for (std::size_t i = 0; i < count; ++i) {
    for (const auto& [j, d] : touching[i]) contact[j] = std::min(contact[j], d);
    std::fill(nearest.begin(), nearest.end(), inf);
    for (std::size_t j = 0; j < i; ++j) {
      const double d = std::min(contact[j], std::hypot(centroids[i][0] - centroids[j][0],
                                                       centroids[i][1] - centroids[j][1]));
      double& n = nearest[choice[j]];
      if (d < n) n = d;
    }
    for (const auto& [j, d] : touching[i]) contact[j] = inf;
    int best = 0;
    for (std::size_t c = 1; c < kPalette.size(); ++c) {
      if (nearest[c] > nearest[best]) best = static_cast<int>(c);
    }
    choice[i] = best;
  }
  std::vector<Rgb> colours(count);
  for (std::size_t i = 0; i < count; ++i) colours[i] = kPalette[choice[i]];
  return colours;
}

namespace {

struct Picture {
  const std::vector<Camera>& cameras;
  const CameraClusters& membership;
  const View2D& view;
  const std::vector<Rgb>& colours;
  const std::vector<std::size_t>& sizes;
  const std::vector<Point2>& tags;  // per cluster: where its number goes
  const std::vector<char>& hasBase;
  double spacing;  // typical distance between neighbouring cameras, scene units
};

// The median distance from a camera to its nearest other camera at another place, in
// scene units, over an evenly spread sample; 0 when no two cameras stand apart.
double typicalSpacing(const View2D& view) {
  std::vector<Point2> shown;
  for (std::size_t q = 0; q < view.xy.size(); ++q) {
    if (view.visible[q]) shown.push_back(view.xy[q]);
  }
  const std::size_t samples = std::min<std::size_t>(shown.size(), 600);
  std::vector<double> nearest;
  for (std::size_t s = 0; s < samples; ++s) {
    const Point2& p = shown[s * shown.size() / samples];
    double best = std::numeric_limits<double>::infinity();
    for (const Point2& o : shown) {
      const double d = std::hypot(p[0] - o[0], p[1] - o[1]);
      if (d > 0 && d < best) best = d;
    }
    if (std::isfinite(best)) nearest.push_back(best);
  }
  if (nearest.empty()) return 0;
  std::nth_element(nearest.begin(), nearest.begin() + nearest.size() / 2, nearest.end());
  return nearest[nearest.size() / 2];
}

// Pairs of clusters with cameras in the same or neighbouring cells of a grid of
// `cell` scene units, at the distance of those cells (0 for the same cell), and the
// pairs that share a camera. The cost grows with the cells and the clusters in each,
// never with cameras squared.
std::vector<ClusterContact> clusterContacts(const View2D& view, const CameraClusters& membership,
                                            double cell) {
  std::vector<ClusterContact> contacts;
  for (std::size_t q = 0; q < membership.base.size(); ++q) {
    if (membership.base[q] >= 0 && membership.overlap[q] >= 0) {
      contacts.push_back({membership.base[q], membership.overlap[q], -1.0});
    }
  }
  if (!(cell > 0)) return contacts;
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<int>> cells;
  for (std::size_t q = 0; q < view.xy.size(); ++q) {
    if (!view.visible[q] || membership.base[q] < 0) continue;
    const double fx = std::floor(view.xy[q][0] / cell), fy = std::floor(view.xy[q][1] / cell);
    // Cells too small to number: the spread is beyond any picture's resolution anyway.
    if (!(std::abs(fx) < 1e15 && std::abs(fy) < 1e15)) return contacts;
    cells[{static_cast<std::int64_t>(fx), static_cast<std::int64_t>(fy)}].push_back(
        membership.base[q]);
  }
  for (auto& [key, clusters] : cells) {
    std::sort(clusters.begin(), clusters.end());
    clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
  }
  std::map<std::pair<int, int>, double> closest;
  for (const auto& [key, here] : cells) {
    for (std::int64_t dx = 0; dx <= 1; ++dx) {
      for (std::int64_t dy = dx == 0 ? 0 : -1; dy <= 1; ++dy) {
        const auto it = cells.find({key.first + dx, key.second + dy});
        if (it == cells.end()) continue;
        const double d = dx == 0 && dy == 0 ? 0.0 : cell * std::hypot(double(dx), double(dy));
        for (const int a : here) {
          for (const int b : it->second) {
            if (a == b) continue;
            const auto pair = std::minmax(a, b);
            const auto [slot, fresh] = closest.emplace(pair, d);
            if (!fresh) slot->second = std::min(slot->second, d);
          }
        }
      }
    }
  }
  for (const auto& [pair, d] : closest) contacts.push_back({pair.first, pair.second, d});
  return contacts;
}

std::string drawSvg(const Picture& p) {
  const std::size_t n = p.cameras.size();
  const std::size_t clusterCount = p.colours.size();

  double minX = 0, maxX = 0, minY = 0, maxY = 0;
  bool any = false;
  for (std::size_t q = 0; q < n; ++q) {
    if (!p.view.visible[q]) continue;
    const Point2& v = p.view.xy[q];
    if (!any) {
      minX = maxX = v[0];
      minY = maxY = v[1];
      any = true;
    }
    minX = std::min(minX, v[0]);
    maxX = std::max(maxX, v[0]);
    minY = std::min(minY, v[1]);
    maxY = std::max(maxY, v[1]);
  }
  const double spanX = maxX - minX, spanY = maxY - minY;
  const double span = std::max(spanX, spanY);
  const bool hasSpan = std::isfinite(span) && span > 0;
  std::size_t shownCount = 0;
  for (std::size_t q = 0; q < n; ++q) shownCount += p.view.visible[q] ? 1 : 0;
  const double mapBox =
      std::clamp(kMapBox * std::sqrt(static_cast<double>(shownCount) / 1500), kMapBox, kMapBoxMax);
  const double scale = hasSpan ? mapBox / span : 1.0;  // pixels per scene unit
  const double mapW = std::max(kMapMin, spanX * scale) + 2 * kMapPad;
  const double mapH = std::max(kMapMin, spanY * scale) + 2 * kMapPad;
  const double mapX = kMargin, mapY = kTitleHeight;
  // Centres the cameras in a map that is larger than their spread.
  const double offX = mapX + (mapW - spanX * scale) / 2;
  const double offY = mapY + (mapH - spanY * scale) / 2;
  auto px = [&](const Point2& v) {
    return Point2{offX + (v[0] - minX) * scale, offY + (maxY - v[1]) * scale};
  };

  const double spacing = p.spacing * scale;
  const double radius = spacing > 0 ? std::clamp(0.42 * spacing, 1.6, 6.0) : 6.0;
  const double ringWidth = std::max(1.2, 0.55 * radius);
  const double ringRadius = radius + 0.5 * ringWidth + 0.4;

  bool anyUnclustered = false, anyOverlap = false;
  std::size_t overlapCount = 0;
  for (std::size_t q = 0; q < n; ++q) {
    anyUnclustered = anyUnclustered || p.membership.base[q] < 0;
    if (p.membership.overlap[q] >= 0) ++overlapCount;
  }
  anyOverlap = overlapCount > 0;

  const std::size_t legendRows = clusterCount + (anyUnclustered ? 1 : 0);
  const std::size_t rowsPerColumn =
      std::max<std::size_t>(8, static_cast<std::size_t>((mapH - 2 * kRowHeight) / kRowHeight));
  const std::size_t columns =
      std::max<std::size_t>(1, (legendRows + rowsPerColumn - 1) / rowsPerColumn);
  const double legendX = mapX + mapW + kLegendGap;
  const double legendY = mapY + kRowHeight;
  const double legendH =
      kRowHeight * (1 + static_cast<double>(std::min(legendRows, rowsPerColumn)));
  // The legend's heading is wider than one column.
  const double width = std::max(
      kMinWidth, legendX + std::max(static_cast<double>(columns) * kColumnWidth, 130.0) + kMargin);
  const double height = mapY + std::max(mapH, legendH) + kFooterHeight;

  std::string s;
  s.reserve(4096 + n * 160);
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" ";
  s += "width=\"";
  appendPx(s, width);
  s += "\" height=\"";
  appendPx(s, height);
  s += "\" viewBox=\"0 0 ";
  appendPx(s, width);
  s += ' ';
  appendPx(s, height);
  s += "\" font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"12\">\n";
  s += "<style>.cam{stroke:#222;stroke-opacity:0.7;stroke-width:";
  appendPx(s, std::min(0.8, 0.25 * radius));
  s += "}.ringedge{fill:none;stroke:#222;stroke-opacity:0.8}.ring{fill:none}"
       ".tag{font-size:11px;font-weight:bold;fill:#111;stroke:#fff;stroke-width:3px;"
       "stroke-linejoin:round;paint-order:stroke}"
       ".key{stroke:#222;stroke-width:0.6}</style>\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";

  s += "<text x=\"";
  appendPx(s, kMargin);
  s += "\" y=\"22\" font-size=\"15\" font-weight=\"bold\">";
  appendInt(s, static_cast<long long>(n));
  s += n == 1 ? " camera, " : " cameras, ";
  appendInt(s, static_cast<long long>(clusterCount));
  s += clusterCount == 1 ? " cluster, " : " clusters, ";
  appendInt(s, static_cast<long long>(overlapCount));
  s += overlapCount == 1 ? " overlap camera</text>\n" : " overlap cameras</text>\n";
  s += "<text x=\"";
  appendPx(s, kMargin);
  s += "\" y=\"39\" fill=\"#555\">camera centres seen from across the plane of their two main "
       "directions of spread</text>\n";

  s += "<rect x=\"";
  appendPx(s, mapX);
  s += "\" y=\"";
  appendPx(s, mapY);
  s += "\" width=\"";
  appendPx(s, mapW);
  s += "\" height=\"";
  appendPx(s, mapH);
  s += "\" fill=\"#fafafa\" stroke=\"#bbb\"/>\n";
  if (!any) {
    s += "<text x=\"";
    appendPx(s, mapX + mapW / 2);
    s += "\" y=\"";
    appendPx(s, mapY + mapH / 2);
    s += "\" text-anchor=\"middle\" fill=\"#555\">no camera to show</text>\n";
  }

  s += "<g id=\"cameras\">\n";
  for (std::size_t q = 0; q < n; ++q) {
    if (!p.view.visible[q]) continue;
    const Point2 c = px(p.view.xy[q]);
    const int base = p.membership.base[q];
    s += "<circle class=\"cam\" data-camera=\"";
    appendInt(s, static_cast<long long>(q));
    s += "\" data-cluster=\"";
    appendInt(s, base);
    s += "\" cx=\"";
    appendPx(s, c[0]);
    s += "\" cy=\"";
    appendPx(s, c[1]);
    s += "\" r=\"";
    appendPx(s, radius);
    s += "\" fill=\"";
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
    s += "</title></circle>\n";
  }
  s += "</g>\n<g id=\"overlaps\">\n";
  for (std::size_t q = 0; q < n; ++q) {
    const int second = p.membership.overlap[q];
    if (!p.view.visible[q] || second < 0) continue;
    const Point2 c = px(p.view.xy[q]);
    for (const bool edge : {true, false}) {
      s += edge ? "<circle class=\"ringedge\"" : "<circle class=\"ring\"";
      s += " data-camera=\"";
      appendInt(s, static_cast<long long>(q));
      s += "\" data-cluster=\"";
      appendInt(s, second);
      s += "\" cx=\"";
      appendPx(s, c[0]);
      s += "\" cy=\"";
      appendPx(s, c[1]);
      s += "\" r=\"";
      appendPx(s, ringRadius);
      s += "\" stroke-width=\"";
      appendPx(s, edge ? ringWidth + 1.2 : ringWidth);
      if (!edge) {
        s += "\" stroke=\"";
        appendHex(s, p.colours[second]);
      }
      s += "\"/>\n";
    }
  }
  s += "</g>\n<g id=\"tags\">\n";
  // Larger clusters first; a number that would cover one already placed is left out,
  // the legend and the tooltips still name every cluster.
  std::vector<std::size_t> order;
  for (std::size_t r = 0; r < clusterCount; ++r) {
    if (p.hasBase[r]) order.push_back(r);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return p.sizes[a] > p.sizes[b]; });
  std::vector<std::array<double, 4>> placed;  // left, top, right, bottom
  for (const std::size_t r : order) {
    const Point2 c = px(p.tags[r]);
    // Beside the camera, up and to the right, so that its colour stays visible.
    const double x = c[0] + radius + 1, y = c[1] - radius - 1;
    const double digits = r < 10 ? 1 : r < 100 ? 2 : r < 1000 ? 3 : 4;
    const std::array<double, 4> box{x - 1, y - 10, x + 7.5 * digits + 1, y + 2};
    const bool covers = std::any_of(placed.begin(), placed.end(), [&](const auto& o) {
      return box[0] < o[2] && o[0] < box[2] && box[1] < o[3] && o[1] < box[3];
    });
    if (covers) continue;
    placed.push_back(box);
    s += "<text class=\"tag\" x=\"";
    appendPx(s, x);
    s += "\" y=\"";
    appendPx(s, y);
    s += "\">";
    appendInt(s, static_cast<long long>(r));
    s += "</text>\n";
  }
  s += "</g>\n";

  s += "<g id=\"legend\">\n<text x=\"";
  appendPx(s, legendX);
  s += "\" y=\"";
  appendPx(s, legendY - 4);
  s += "\" font-weight=\"bold\">cluster: cameras</text>\n";
  for (std::size_t row = 0; row < legendRows; ++row) {
    const double x = legendX + static_cast<double>(row / rowsPerColumn) * kColumnWidth;
    const double y = legendY + static_cast<double>(row % rowsPerColumn) * kRowHeight + 4;
    const bool isCluster = row < clusterCount;
    s += "<rect class=\"key\" data-cluster=\"";
    appendInt(s, isCluster ? static_cast<long long>(row) : -1);
    s += "\" x=\"";
    appendPx(s, x);
    s += "\" y=\"";
    appendPx(s, y);
    s += "\" width=\"11\" height=\"11\" fill=\"";
    appendHex(s, isCluster ? p.colours[row] : kNoClusterColour);
    s += "\"/>\n<text class=\"keylabel\" data-cluster=\"";
    appendInt(s, isCluster ? static_cast<long long>(row) : -1);
    s += "\" x=\"";
    appendPx(s, x + 16);
    s += "\" y=\"";
    appendPx(s, y + 10);
    s += "\">";
    if (isCluster) {
      appendInt(s, static_cast<long long>(row));
      s += ": ";
      appendInt(s, static_cast<long long>(p.sizes[row]));
    } else {
      s += "no cluster";
    }
    s += "</text>\n";
  }
  if (legendRows == 0) {
    s += "<text x=\"";
    appendPx(s, legendX);
    s += "\" y=\"";
    appendPx(s, legendY + 14);
    s += "\" fill=\"#555\">no clusters</text>\n";
  }
  s += "</g>\n";

  const double footY = mapY + std::max(mapH, legendH) + 28;
  s += "<g id=\"scalebar\">\n";
  if (hasSpan) {
    const double length = niceLength(0.25 * (mapW - 2 * kMapPad) / scale);
    const double barPx = length * scale;
    s += "<path d=\"M";
    appendPx(s, mapX);
    s += ' ';
    appendPx(s, footY - 5);
    s += "v5h";
    appendPx(s, barPx);
    s += "v-5\" fill=\"none\" stroke=\"#111\" stroke-width=\"2\"/>\n<text x=\"";
    appendPx(s, mapX + barPx + 8);
    s += "\" y=\"";
    appendPx(s, footY + 4);
    s += "\">";
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, length, std::chars_format::general, 6);
    s.append(buf, res.ptr);
    s += " scene units</text>\n";
  } else if (any) {
    s += "<text x=\"";
    appendPx(s, mapX);
    s += "\" y=\"";
    appendPx(s, footY + 4);
    s += "\" fill=\"#555\">all camera centres at one place: no scale</text>\n";
  }
  s += "</g>\n";
  if (anyOverlap) {
    const double x = mapX + mapW * 0.5;
    s += "<g id=\"ringkey\">\n<circle cx=\"";
    appendPx(s, x);
    s += "\" cy=\"";
    appendPx(s, footY);
    s += "\" r=\"5\" fill=\"#ccc\" stroke=\"#222\" stroke-width=\"0.6\"/>\n<circle cx=\"";
    appendPx(s, x);
    s += "\" cy=\"";
    appendPx(s, footY);
    s += "\" r=\"7.5\" fill=\"none\" stroke=\"#222\" stroke-width=\"3\"/>\n<text x=\"";
    appendPx(s, x + 14);
    s += "\" y=\"";
    appendPx(s, footY + 4);
    s += "\">ring: overlap camera, in the colour of its second cluster</text>\n</g>\n";
  }
  s += "</svg>\n";
  return s;
}

std::string drawPly(const std::vector<Camera>& cameras, const CameraClusters& membership,
                    const std::vector<Rgb>& colours) {
  std::string s;
  s.reserve(512 + cameras.size() * 64);
  s += "ply\nformat ascii 1.0\ncomment korvane: camera centres coloured by base cluster\n";
  s += "element vertex ";
  appendInt(s, static_cast<long long>(cameras.size()));
  s += "\nproperty float x\nproperty float y\nproperty float z\n"
       "property uchar red\nproperty uchar green\nproperty uchar blue\n"
       "property int cluster\nproperty int overlap_cluster\nend_header\n";
  for (std::size_t q = 0; q < cameras.size(); ++q) {
    const int base = membership.base[q];
    const Rgb& colour = base >= 0 ? colours[base] : kNoClusterColour;
    for (int a = 0; a < 3; ++a) {
      appendFloat(s, cameras[q].C[a]);
      s += ' ';
    }
    for (const std::uint8_t c : colour) {
      appendInt(s, c);
      s += ' ';
    }
    appendInt(s, base);
    s += ' ';
    appendInt(s, membership.overlap[q]);
    s += '\n';
  }
  return s;
}

}  // namespace

void writeClusterPictures(const Clustering& clustering, const std::vector<Camera>& cameras,
                          const std::string& outputDir) {
  const std::size_t n = cameras.size();
  const std::size_t clusterCount = clustering.clusters.n_rows;
  const CameraClusters membership = cameraClusters(clustering, n);
  const View2D view = projectCentres(cameras);

  std::vector<Point2> centroids(clusterCount, Point2{0, 0});
  std::vector<std::size_t> baseCount(clusterCount, 0), sizes(clusterCount, 0);
  const std::size_t columns = std::min<std::size_t>(n, clustering.clusters.n_cols);
  for (std::size_t q = 0; q < columns; ++q) {
    for (std::size_t r = 0; r < clusterCount; ++r) sizes[r] += clustering.clusters(r, q) > 0;
  }
  for (std::size_t q = 0; q < n; ++q) {
    const int base = membership.base[q];
    if (base < 0 || !view.visible[q]) continue;
    centroids[base][0] += view.xy[q][0];
    centroids[base][1] += view.xy[q][1];
    ++baseCount[base];
  }
  std::vector<char> hasBase(clusterCount, 0);
  for (std::size_t r = 0; r < clusterCount; ++r) {
    if (baseCount[r] == 0) continue;
    hasBase[r] = 1;
    centroids[r][0] /= static_cast<double>(baseCount[r]);
    centroids[r][1] /= static_cast<double>(baseCount[r]);
  }
  // A cluster's number goes on its member nearest to its centroid: the centroid of a
  // cluster spread along an arc can lie far from any of its cameras.
  std::vector<Point2> tags = centroids;
  std::vector<double> tagDistance(clusterCount, std::numeric_limits<double>::infinity());
  for (std::size_t q = 0; q < n; ++q) {
    const int base = membership.base[q];
    if (base < 0 || !view.visible[q]) continue;
    const double d =
        std::hypot(view.xy[q][0] - centroids[base][0], view.xy[q][1] - centroids[base][1]);
    if (d < tagDistance[base]) {
      tagDistance[base] = d;
      tags[base] = view.xy[q];
    }
  }
  const double spacing = typicalSpacing(view);
  const std::vector<Rgb> colours =
      clusterColours(centroids, clusterContacts(view, membership, 3 * spacing));

  const Picture picture{cameras, membership, view, colours, sizes, tags, hasBase, spacing};
  writeWholeOutput(outputDir + "clusters.svg", drawSvg(picture));
  writeWholeOutput(outputDir + "cluster_cameras.ply", drawPly(cameras, membership, colours));
}

}  // namespace korvane
