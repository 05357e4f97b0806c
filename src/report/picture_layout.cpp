#include "report/picture_layout.h"

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

namespace korvane {
namespace {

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

bool finite3(const std::array<float, 3>& c) {
  return std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]);
}

// The element at `quantile` of `values` (reordered), which must not be empty.
double quantileOf(std::vector<double>& values, double quantile) {
  const auto k = static_cast<std::size_t>(quantile * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

// The positions in `shown` of the cameras that are not far off the others.
std::vector<std::size_t> nearCameras(const std::vector<Camera>& cameras,
                                     const std::vector<std::size_t>& shown) {
  std::vector<std::size_t> near(shown.size());
  for (std::size_t k = 0; k < shown.size(); ++k) near[k] = k;
  if (shown.size() < 3) return near;
  std::array<double, 3> median{};
  std::vector<double> values(shown.size());
  for (int a = 0; a < 3; ++a) {
    for (std::size_t k = 0; k < shown.size(); ++k) values[k] = cameras[shown[k]].C[a];
    median[a] = quantileOf(values, 0.5);
  }
  std::vector<double> distance(shown.size());
  for (std::size_t k = 0; k < shown.size(); ++k) {
    const auto& c = cameras[shown[k]].C;
    distance[k] = std::hypot(c[0] - median[0], c[1] - median[1], c[2] - median[2]);
  }
  values = distance;
  const double limit = kFarFactor * quantileOf(values, 0.9);
  if (!(limit > 0) || !std::isfinite(limit)) return near;
  near.clear();
  for (std::size_t k = 0; k < shown.size(); ++k) {
    if (distance[k] <= limit) near.push_back(k);
  }
  return near;
}

// Who among the clusters coloured so far is nearest, for every colour at once: a 2-d
// tree over the centroids whose nodes know which colours they already hold, so that a
// cluster looks only where a nearer user of some colour can be, not at every earlier
// cluster (that is quadratic, and an hour at a million cameras).
struct ColourTree {
  struct Node {
    double lo[2], hi[2];
    int left = -1, right = -1, parent = -1;
    std::size_t begin = 0, end = 0;
    std::uint32_t colours = 0;  // a bit for each colour held below
  };
  std::vector<Node> nodes;
  std::vector<int> order;   // the clusters, leaf by leaf
  std::vector<int> leafOf;  // per cluster, -1 when its centroid is not finite

  int build(std::size_t begin, std::size_t end, int parent, const std::vector<Point2>& at) {
    const int id = static_cast<int>(nodes.size());
    nodes.push_back({});
    Node n;
    n.parent = parent;
    n.begin = begin;
    n.end = end;
    n.lo[0] = n.lo[1] = std::numeric_limits<double>::infinity();
    n.hi[0] = n.hi[1] = -n.lo[0];
    for (std::size_t k = begin; k < end; ++k) {
      for (int a = 0; a < 2; ++a) {
        n.lo[a] = std::min(n.lo[a], at[order[k]][a]);
        n.hi[a] = std::max(n.hi[a], at[order[k]][a]);
      }
    }
    if (end - begin > 8) {
      const int axis = n.hi[0] - n.lo[0] >= n.hi[1] - n.lo[1] ? 0 : 1;
      const std::size_t middle = begin + (end - begin) / 2;
      std::nth_element(order.begin() + begin, order.begin() + middle, order.begin() + end,
                       [&](int x, int y) { return at[x][axis] < at[y][axis]; });
      n.left = build(begin, middle, id, at);
      n.right = build(middle, end, id, at);
    } else {
      for (std::size_t k = begin; k < end; ++k) leafOf[order[k]] = id;
    }
    nodes[id] = n;
    return id;
  }

  void hold(int cluster, int colour) {
    for (int n = leafOf[cluster]; n >= 0; n = nodes[n].parent) nodes[n].colours |= 1u << colour;
  }

  // Lowers nearest[c] to the distance of p to the nearest cluster already of colour c.
  void nearestUsers(const Point2& p, const std::vector<Point2>& at, const std::vector<int>& choice,
                    std::vector<double>& nearest) const {
    std::vector<int> stack{0};
    while (!stack.empty()) {
      const Node& n = nodes[stack.back()];
      stack.pop_back();
      if (n.colours == 0) continue;
      const double dx = std::max({0.0, n.lo[0] - p[0], p[0] - n.hi[0]});
      const double dy = std::max({0.0, n.lo[1] - p[1], p[1] - n.hi[1]});
      const double bound = std::hypot(dx, dy);
      // Left out only when clearly farther than every colour's nearest user it holds;
      // the margin covers the rounding of the bound itself.
      bool useful = false;
      for (std::uint32_t bits = n.colours; bits != 0 && !useful; bits &= bits - 1) {
        const double best = nearest[static_cast<std::size_t>(__builtin_ctz(bits))];
        useful = !(bound > best + std::abs(best) * 1e-9);
      }
      if (!useful) continue;
      if (n.left < 0) {
        for (std::size_t k = n.begin; k < n.end; ++k) {
          const int j = order[k];
          if (choice[j] < 0) continue;
          const Point2& q = at[j];
          const double d = std::hypot(p[0] - q[0], p[1] - q[1]);
          double& m = nearest[choice[j]];
          if (d < m) m = d;
        }
        continue;
      }
      // The nearer child last, so that it is looked at first.
      const Node& l = nodes[n.left];
      const bool leftNearer =
          p[0] >= l.lo[0] && p[0] <= l.hi[0] && p[1] >= l.lo[1] && p[1] <= l.hi[1];
      stack.push_back(leftNearer ? n.right : n.left);
      stack.push_back(leftNearer ? n.left : n.right);
    }
  }
};

}  // namespace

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
  const std::vector<std::size_t> near = nearCameras(cameras, shown);
  arma::mat centres(3, near.size());
  for (std::size_t k = 0; k < near.size(); ++k) {
    for (int a = 0; a < 3; ++a) centres(a, k) = cameras[shown[near[k]]].C[a];
  }
  const arma::vec mean = arma::mean(centres, 1);
  centres.each_col() -= mean;
  arma::mat axes = arma::eye(3, 2);
  if (near.size() >= 2 && centres.is_finite()) {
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
  if (near.size() == shown.size()) {
    for (std::size_t k = 0; k < shown.size(); ++k) {
      view.xy[shown[k]] = {arma::dot(axes.col(0), centres.col(k)),
                           arma::dot(axes.col(1), centres.col(k))};
    }
    return view;
  }
  for (const std::size_t q : shown) {
    arma::vec c(3);
    for (int a = 0; a < 3; ++a) c(a) = cameras[q].C[a];
    c -= mean;
    view.xy[q] = {arma::dot(axes.col(0), c), arma::dot(axes.col(1), c)};
  }
  return view;
}

double neighbourSpacing(const View2D& view, double quantile) {
  std::vector<Point2> shown;
  for (std::size_t q = 0; q < view.xy.size(); ++q) {
    if (view.visible[q]) shown.push_back(view.xy[q]);
  }
  const std::size_t samples = std::min<std::size_t>(shown.size(), 600);
  std::vector<double> nearest;
  for (std::size_t s = 0; s < samples; ++s) {
    const Point2& p = shown[s * shown.size() / samples];
    double best = std::numeric_limits<double>::infinity();
    // hypot is slow and this loop meets every camera: only a camera whose squared
    // distance is not clearly beyond the best one's (the margin covers the rounding
    // of both) is measured exactly, which leaves the minimum as it is.
    double skipAbove = std::numeric_limits<double>::infinity();
    for (const Point2& o : shown) {
      const double dx = p[0] - o[0], dy = p[1] - o[1];
      if (dx * dx + dy * dy > skipAbove) continue;
      const double d = std::hypot(dx, dy);
      if (d > 0 && d < best) {
        best = d;
        // Squares near the ends of the range lose their precision: no skipping there.
        if (best > 1e-100 && best < 1e100) skipAbove = best * best * (1 + 1e-9);
      }
    }
    if (std::isfinite(best)) nearest.push_back(best);
  }
  if (nearest.empty()) return 0;
  const auto k = static_cast<std::size_t>(quantile * static_cast<double>(nearest.size()));
  const std::size_t at = std::min(k, nearest.size() - 1);
  std::nth_element(nearest.begin(), nearest.begin() + static_cast<std::ptrdiff_t>(at),
                   nearest.end());
  return nearest[at];
}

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
  auto finite = [&](std::size_t j) {
    return std::isfinite(centroids[j][0]) && std::isfinite(centroids[j][1]);
  };
  ColourTree tree;
  tree.leafOf.assign(count, -1);
  std::vector<int> elsewhere;  // clusters without a finite centroid: looked at one by one
  for (std::size_t j = 0; j < count; ++j) {
    if (finite(j)) {
      tree.order.push_back(static_cast<int>(j));
    } else {
      elsewhere.push_back(static_cast<int>(j));
    }
  }
  if (!tree.order.empty()) tree.build(0, tree.order.size(), -1, centroids);

  const double inf = std::numeric_limits<double>::infinity();
  std::vector<int> choice(count, -1);
  std::vector<double> contact(count, inf);
  std::vector<double> nearest(kPalette.size());
  // The distance between clusters i and j < i: their contact distance when they have one
  // and it is smaller, else that of their centroids.
  auto consider = [&](std::size_t i, std::size_t j) {
    const double d = std::min(contact[j], std::hypot(centroids[i][0] - centroids[j][0],
                                                     centroids[i][1] - centroids[j][1]));
    double& n = nearest[choice[j]];
    if (d < n) n = d;
  };
  for (std::size_t i = 0; i < count; ++i) {
    for (const auto& [j, d] : touching[i]) contact[j] = std::min(contact[j], d);
    std::fill(nearest.begin(), nearest.end(), inf);
    if (finite(i)) {
      // Contacts first: the nearer the users known, the less of the tree is looked at.
      for (const auto& [j, d] : touching[i]) {
        if (static_cast<std::size_t>(j) >= i || !finite(j)) continue;
        double& n = nearest[choice[j]];
        if (contact[j] < n) n = contact[j];
      }
      for (const int j : elsewhere) {
        if (static_cast<std::size_t>(j) < i) consider(i, j);
      }
      tree.nearestUsers(centroids[i], centroids, choice, nearest);
    } else {
      for (std::size_t j = 0; j < i; ++j) consider(i, j);
    }
    for (const auto& [j, d] : touching[i]) contact[j] = inf;
    int best = 0;
    for (std::size_t c = 1; c < kPalette.size(); ++c) {
      if (nearest[c] > nearest[best]) best = static_cast<int>(c);
    }
    choice[i] = best;
    if (finite(i)) tree.hold(static_cast<int>(i), best);
  }
  std::vector<Rgb> colours(count);
  for (std::size_t i = 0; i < count; ++i) colours[i] = kPalette[choice[i]];
  return colours;
}

Frame frameView(const View2D& view) {
  Frame frame;
  frame.outside.assign(view.xy.size(), 0);
  std::vector<double> xs, ys;
  for (std::size_t q = 0; q < view.xy.size(); ++q) {
    if (!view.visible[q]) continue;
    xs.push_back(view.xy[q][0]);
    ys.push_back(view.xy[q][1]);
  }
  if (xs.empty()) return frame;
  frame.any = true;
  // Fences on each axis; an axis without spread between its percentiles keeps all.
  auto fences = [](std::vector<double> values) {
    const double lo = quantileOf(values, 0.02), hi = quantileOf(values, 0.98);
    const double range = hi - lo;
    if (!(range > 0) || !std::isfinite(range)) {
      const double inf = std::numeric_limits<double>::infinity();
      return std::array<double, 2>{-inf, inf};
    }
    return std::array<double, 2>{lo - range, hi + range};
  };
  const std::array<double, 2> fx = fences(xs), fy = fences(ys);
  bool first = true;
  for (std::size_t q = 0; q < view.xy.size(); ++q) {
    if (!view.visible[q]) continue;
    const Point2& v = view.xy[q];
    if (v[0] < fx[0] || v[0] > fx[1] || v[1] < fy[0] || v[1] > fy[1]) {
      frame.outside[q] = 1;
      ++frame.outsideCount;
      continue;
    }
    if (first) {
      frame.minX = frame.maxX = v[0];
      frame.minY = frame.maxY = v[1];
      first = false;
    }
    frame.minX = std::min(frame.minX, v[0]);
    frame.maxX = std::max(frame.maxX, v[0]);
    frame.minY = std::min(frame.minY, v[1]);
    frame.maxY = std::max(frame.maxY, v[1]);
  }
  return frame;
}

}  // namespace korvane
