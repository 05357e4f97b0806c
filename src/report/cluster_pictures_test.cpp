#include "report/cluster_pictures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "util/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using Attributes = std::map<std::string, std::string>;

struct Element {
  std::string name;
  Attributes attributes;
};

// Every start tag of the document with its attributes, in document order. Also checks
// that the tags nest, that text holds no stray markup and that only the five XML
// entities occur: enough for what this writer produces.
std::vector<Element> parseSvg(const std::string& svg) {
  std::vector<Element> elements;
  std::vector<std::string> open;
  const std::regex attribute(R"(([a-zA-Z_][\w:.-]*)=\"([^\"<]*)\")");
  const std::regex entity(R"(&(amp|lt|gt|quot|apos);)");
  std::size_t i = 0;
  EXPECT_EQ(svg.rfind("<?xml ", 0), 0u);
  while (i < svg.size()) {
    const std::size_t lt = svg.find('<', i);
    const std::string text = svg.substr(i, lt == std::string::npos ? lt : lt - i);
    EXPECT_EQ(text.find('>'), std::string::npos) << text;
    EXPECT_EQ(std::regex_replace(text, entity, "").find('&'), std::string::npos) << text;
    if (lt == std::string::npos) break;
    const std::size_t gt = svg.find('>', lt);
    if (gt == std::string::npos) {
      ADD_FAILURE() << "unclosed tag at " << lt;
      break;
    }
    const std::string tag = svg.substr(lt + 1, gt - lt - 1);
    i = gt + 1;
    if (tag[0] == '?') continue;
    if (tag[0] == '/') {
      if (open.empty() || open.back() != tag.substr(1)) {
        ADD_FAILURE() << "</" << tag.substr(1) << "> closes "
                      << (open.empty() ? "nothing" : open.back());
        return elements;
      }
      open.pop_back();
      continue;
    }
    Element e;
    e.name = tag.substr(0, tag.find_first_of(" /"));
    for (std::sregex_iterator it(tag.begin(), tag.end(), attribute), end; it != end; ++it) {
      e.attributes[(*it)[1]] = (*it)[2];
      EXPECT_EQ(std::regex_replace((*it)[2].str(), entity, "").find('&'), std::string::npos);
    }
    if (tag.back() != '/') open.push_back(e.name);
    elements.push_back(std::move(e));
  }
  EXPECT_TRUE(open.empty()) << "unclosed <" << (open.empty() ? "" : open.back()) << ">";
  EXPECT_FALSE(elements.empty());
  if (!elements.empty()) {
    EXPECT_EQ(elements.front().name, "svg");
  }
  return elements;
}

std::string hex(const Rgb& c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c[0], c[1], c[2]);
  return buf;
}

struct PlyVertex {
  float x, y, z;
  int red, green, blue, cluster, overlap;
};

std::vector<PlyVertex> parsePly(const std::string& ply) {
  std::istringstream in(ply);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "ply");
  std::getline(in, line);
  EXPECT_EQ(line, "format ascii 1.0");
  std::size_t count = 0;
  std::vector<std::string> properties;
  while (std::getline(in, line) && line != "end_header") {
    std::istringstream words(line);
    std::string word, type, name;
    words >> word;
    if (word == "element") {
      words >> name >> count;
      EXPECT_EQ(name, "vertex");
    } else if (word == "property") {
      words >> type >> name;
      properties.push_back(type + " " + name);
    } else {
      EXPECT_EQ(word, "comment");
    }
  }
  EXPECT_EQ(line, "end_header");
  const std::vector<std::string> expected{
      "float x",     "float y",    "float z",     "uchar red",
      "uchar green", "uchar blue", "int cluster", "int overlap_cluster"};
  EXPECT_EQ(properties, expected);
  std::vector<PlyVertex> vertices;
  for (std::size_t k = 0; k < count && std::getline(in, line); ++k) {
    std::istringstream words(line);
    std::string x, y, z;
    PlyVertex v{};
    words >> x >> y >> z >> v.red >> v.green >> v.blue >> v.cluster >> v.overlap;
    EXPECT_TRUE(words && words.eof()) << line;
    v.x = std::stof(x);
    v.y = std::stof(y);
    v.z = std::stof(z);
    vertices.push_back(v);
  }
  EXPECT_EQ(vertices.size(), count);
  EXPECT_FALSE(std::getline(in, line)) << "after the vertices: " << line;
  return vertices;
}

Camera cameraAt(float x, float y, float z, std::string name = {}) {
  Camera c;
  c.C = {x, y, z};
  c.name = std::move(name);
  return c;
}

// Clustering from the member lists of each cluster (base members first) and the
// base cluster of each camera.
Clustering makeClustering(std::size_t n, const std::vector<std::vector<arma::uword>>& members,
                          const std::vector<int>& base) {
  Clustering c;
  c.clusters.zeros(members.size(), n);
  for (std::size_t r = 0; r < members.size(); ++r) {
    for (const arma::uword q : members[r]) c.clusters(r, q) = 1;
  }
  c.labels.zeros(n);
  for (std::size_t q = 0; q < n; ++q) c.labels(q) = base[q] + 1;
  return c;
}

struct Drawn {
  std::vector<Element> svg;
  std::vector<PlyVertex> ply;
  std::string svgText;
};

Drawn draw(const Clustering& clustering, const std::vector<Camera>& cameras) {
  TempDir dir;
  writeClusterPictures(clustering, cameras, dir.prefix());
  Drawn d;
  d.svgText = readFile(dir.path / "clusters.svg");
  d.svg = parseSvg(d.svgText);
  d.ply = parsePly(readFile(dir.path / "cluster_cameras.ply"));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"clusters.svg", "cluster_cameras.ply"}));
  return d;
}

// The right edge of the camera map.
double mapRight(const Drawn& d) {
  for (const Element& e : d.svg) {
    if (e.name == "rect" && e.attributes.count("fill") && e.attributes.at("fill") == "#fafafa")
      return std::stod(e.attributes.at("x")) + std::stod(e.attributes.at("width"));
  }
  ADD_FAILURE() << "no map";
  return 0;
}

std::vector<const Element*> byClass(const Drawn& d, const std::string& cls) {
  std::vector<const Element*> found;
  for (const auto& e : d.svg) {
    const auto it = e.attributes.find("class");
    if (it != e.attributes.end() && it->second == cls) found.push_back(&e);
  }
  return found;
}

TEST(ClusterPictures, ColoursRingsLegendAndPointCloudAgreeWithTheClusters) {
  // Three clusters; camera 2 (base 0) also joined cluster 1, camera 5 (base 2) joined 1.
  const std::vector<Camera> cameras{cameraAt(0, 0, 0, "a.jpg"), cameraAt(1, 0, 0),
                                    cameraAt(2, 0.5f, 0),       cameraAt(3, 0, 0),
                                    cameraAt(4, 1, 0),          cameraAt(5.25f, 0, 0.125f),
                                    cameraAt(6, 1, 0),          cameraAt(7, -1e-7f, 0)};
  const std::vector<int> base{0, 0, 0, 1, 1, 2, 2, 2};
  const Clustering clustering = makeClustering(8, {{0, 1, 2}, {3, 4, 2, 5}, {5, 6, 7}}, base);
  const std::map<int, int> second{{2, 1}, {5, 1}};
  const Drawn d = draw(clustering, cameras);

  std::map<int, std::string> legend;
  for (const Element* key : byClass(d, "key")) {
    legend[std::stoi(key->attributes.at("data-cluster"))] = key->attributes.at("fill");
  }
  ASSERT_EQ(legend.size(), 3u);
  std::set<std::string> distinct;
  for (const auto& [r, colour] : legend) distinct.insert(colour);
  EXPECT_EQ(distinct.size(), 3u) << "few clusters, each its own colour";

  const auto circles = byClass(d, "cam");
  ASSERT_EQ(circles.size(), cameras.size());
  for (const Element* c : circles) {
    const int q = std::stoi(c->attributes.at("data-camera"));
    EXPECT_EQ(std::stoi(c->attributes.at("data-cluster")), base[q]);
    EXPECT_EQ(c->attributes.at("fill"), legend.at(base[q])) << "camera " << q;
  }
  std::map<int, int> rings;
  for (const Element* ring : byClass(d, "ring")) {
    const int q = std::stoi(ring->attributes.at("data-camera"));
    const int r = std::stoi(ring->attributes.at("data-cluster"));
    EXPECT_TRUE(rings.emplace(q, r).second) << "two rings for camera " << q;
    EXPECT_EQ(ring->attributes.at("stroke"), legend.at(r));
  }
  EXPECT_EQ(rings, second);

  const std::regex sizeLabel(R"(>(\d+): (\d+)</text>)");
  std::map<int, int> sizes;
  for (std::sregex_iterator it(d.svgText.begin(), d.svgText.end(), sizeLabel), end; it != end;
       ++it) {
    sizes[std::stoi((*it)[1])] = std::stoi((*it)[2]);
  }
  EXPECT_EQ(sizes, (std::map<int, int>{{0, 3}, {1, 4}, {2, 3}}));
  EXPECT_NE(d.svgText.find(" scene units</text>"), std::string::npos);
  EXPECT_NE(d.svgText.find("camera 0 a.jpg: cluster 0"), std::string::npos);
  EXPECT_NE(d.svgText.find("camera 5: cluster 2, also in cluster 1"), std::string::npos);

  ASSERT_EQ(d.ply.size(), cameras.size());
  for (std::size_t q = 0; q < cameras.size(); ++q) {
    const PlyVertex& v = d.ply[q];
    EXPECT_EQ(v.x, cameras[q].C[0]);
    EXPECT_EQ(v.y, cameras[q].C[1]);
    EXPECT_EQ(v.z, cameras[q].C[2]);
    EXPECT_EQ(hex({static_cast<std::uint8_t>(v.red), static_cast<std::uint8_t>(v.green),
                   static_cast<std::uint8_t>(v.blue)}),
              legend.at(base[q]));
    EXPECT_EQ(v.cluster, base[q]);
    const auto it = second.find(static_cast<int>(q));
    EXPECT_EQ(v.overlap, it == second.end() ? -1 : it->second) << "camera " << q;
  }
}

// Distances on the picture are the scene's distances times one scale when the cameras
// lie in a plane, whatever that plane's orientation.
TEST(ClusterPictures, TopViewKeepsDistancesOfAPlanarScene) {
  const double tilt = 0.7, turn = 0.3;
  std::vector<Camera> cameras;
  std::vector<std::array<double, 3>> centres;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 3; ++j) {
      const double u = i * 2.0 + j * 0.5, v = j * 1.5 - i * 0.2;
      // The plane spanned by (cos turn, sin turn, 0) and a tilted second axis.
      const std::array<double, 3> c{100 + u * std::cos(turn) - v * std::sin(turn) * std::cos(tilt),
                                    -50 + u * std::sin(turn) + v * std::cos(turn) * std::cos(tilt),
                                    7 + v * std::sin(tilt)};
      cameras.push_back(
          cameraAt(static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])));
      centres.push_back({cameras.back().C[0], cameras.back().C[1], cameras.back().C[2]});
    }
  }
  const std::size_t n = cameras.size();
  std::vector<arma::uword> all(n);
  for (std::size_t q = 0; q < n; ++q) all[q] = q;
  const Clustering clustering = makeClustering(n, {all}, std::vector<int>(n, 0));
  const Drawn d = draw(clustering, cameras);
  std::vector<std::array<double, 2>> drawn(n);
  for (const Element* c : byClass(d, "cam")) {
    drawn[std::stoi(c->attributes.at("data-camera"))] = {std::stod(c->attributes.at("cx")),
                                                         std::stod(c->attributes.at("cy"))};
  }
  auto dist3 = [&](std::size_t a, std::size_t b) {
    return std::hypot(centres[a][0] - centres[b][0], centres[a][1] - centres[b][1],
                      centres[a][2] - centres[b][2]);
  };
  auto dist2 = [&](std::size_t a, std::size_t b) {
    return std::hypot(drawn[a][0] - drawn[b][0], drawn[a][1] - drawn[b][1]);
  };
  const double scale = dist2(0, n - 1) / dist3(0, n - 1);
  EXPECT_GT(scale, 1.0);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = a + 1; b < n; ++b) {
      EXPECT_NEAR(dist2(a, b), scale * dist3(a, b), 0.02) << a << "-" << b;
    }
  }
}

TEST(ClusterPictures, DegenerateInputsStillGiveValidFiles) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<Camera> cameras;
    std::vector<std::vector<arma::uword>> members;
    std::vector<int> base;
  };
  const Case cases[] = {
      {"no camera", {}, {}, {}},
      {"one camera", {cameraAt(1, 2, 3)}, {{0}}, {0}},
      {"equal centres",
       {cameraAt(1, 1, 1), cameraAt(1, 1, 1), cameraAt(1, 1, 1)},
       {{0, 1, 2}},
       {0, 0, 0}},
      {"collinear centres",
       {cameraAt(0, 0, 0), cameraAt(1, 2, 3), cameraAt(2, 4, 6), cameraAt(3, 6, 9)},
       {{0, 1}, {2, 3, 1}},
       {0, 0, 1, 1}},
      {"no cluster", {cameraAt(0, 0, 0), cameraAt(1, 0, 0)}, {}, {-1, -1}},
      {"infinite centre",
       {cameraAt(0, 0, 0), cameraAt(inf, 0, 0), cameraAt(1, 1, 0)},
       {{0, 1, 2}},
       {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Clustering clustering = makeClustering(c.cameras.size(), c.members, c.base);
    const Drawn d = draw(clustering, c.cameras);
    for (const Element& e : d.svg) {
      for (const char* key : {"x", "y", "cx", "cy", "r", "width", "height", "stroke-width"}) {
        const auto it = e.attributes.find(key);
        if (it == e.attributes.end()) continue;
        std::size_t used = 0;
        const double value = std::stod(it->second, &used);
        EXPECT_TRUE(std::isfinite(value)) << e.name << " " << key << "=" << it->second;
        EXPECT_TRUE(used == it->second.size() || it->second.substr(used) == "%") << it->second;
      }
    }
    EXPECT_EQ(d.ply.size(), c.cameras.size());
    for (std::size_t q = 0; q < d.ply.size(); ++q) EXPECT_EQ(d.ply[q].cluster, c.base[q]);
    for (const Element* circle : byClass(d, "cam")) {
      const int q = std::stoi(circle->attributes.at("data-camera"));
      if (c.base[q] < 0) {
        EXPECT_EQ(circle->attributes.at("fill"), hex(kNoClusterColour));
      }
    }
  }
}

// A hundred and twenty clusters of a long, flat scene: every mark and label stays
// inside the picture, and the legend, too long for four columns beside a flat map,
// gives way to a short key.
TEST(ClusterPictures, EverythingStaysInsideThePicture) {
  std::vector<Camera> cameras;
  std::vector<std::vector<arma::uword>> members(120);
  std::vector<int> base;
  for (int q = 0; q < 2400; ++q) {
    cameras.push_back(cameraAt(q * 0.5f, (q % 7) * 0.1f, 3));
    members[q / 20].push_back(q);
    base.push_back(q / 20);
  }
  for (int r = 0; r + 1 < 120; ++r) members[r + 1].push_back(r * 20 + 19);
  const Drawn d = draw(makeClustering(cameras.size(), members, base), cameras);
  const Attributes& svg = d.svg.front().attributes;
  const double width = std::stod(svg.at("width")), height = std::stod(svg.at("height"));
  EXPECT_EQ(svg.at("viewBox"), "0 0 " + svg.at("width") + " " + svg.at("height"));
  std::set<double> legendColumns;
  for (const Element& e : d.svg) {
    for (const char* key : {"x", "cx"}) {
      if (e.attributes.count(key) && e.attributes.at(key).back() != '%') {
        EXPECT_GE(std::stod(e.attributes.at(key)), 0) << e.name;
        EXPECT_LE(std::stod(e.attributes.at(key)), width - 10) << e.name;
      }
    }
    for (const char* key : {"y", "cy"}) {
      if (e.attributes.count(key)) {
        EXPECT_GE(std::stod(e.attributes.at(key)), 0) << e.name;
        EXPECT_LE(std::stod(e.attributes.at(key)), height - 10) << e.name;
      }
    }
    if (e.attributes.count("class") && e.attributes.at("class") == "key") {
      legendColumns.insert(std::stod(e.attributes.at("x")));
    }
  }
  EXPECT_TRUE(legendColumns.empty());
  EXPECT_NE(d.svgText.find(">120 clusters of 20 to 21 cameras</text>"), std::string::npos);
  EXPECT_LE(width - mapRight(d), 0.3 * width) << "the legend takes most of the picture";
  EXPECT_EQ(byClass(d, "ring").size(), 119u);
}

// Cameras on a square of `side` by `side` places one apart, in clusters of `perCluster`
// neighbours in camera order.
Drawn drawSquare(int side, int perCluster) {
  std::vector<Camera> cameras;
  std::vector<std::vector<arma::uword>> members;
  std::vector<int> base;
  for (int q = 0; q < side * side; ++q) {
    cameras.push_back(cameraAt(static_cast<float>(q % side), static_cast<float>(q / side), 0));
    if (q % perCluster == 0) members.emplace_back();
    members.back().push_back(q);
    base.push_back(q / perCluster);
  }
  return draw(makeClustering(cameras.size(), members, base), cameras);
}

TEST(ClusterPictures, LegendListsEveryClusterWhileFourColumnsHoldThem) {
  struct Case {
    int side, perCluster;
    std::size_t clusters;
    bool listed;
  };
  for (const Case& c : {Case{30, 30, 30, true}, Case{35, 10, 123, true}, Case{35, 5, 245, false}}) {
    SCOPED_TRACE(c.clusters);
    const Drawn d = drawSquare(c.side, c.perCluster);
    std::set<double> columns;
    for (const Element* key : byClass(d, "key")) columns.insert(std::stod(key->attributes.at("x")));
    EXPECT_EQ(byClass(d, "key").size(), c.listed ? c.clusters : 0u);
    EXPECT_LE(columns.size(), 4u);
    if (c.listed) {
      EXPECT_NE(d.svgText.find(">cluster: cameras</text>"), std::string::npos);
    }
    const double width = std::stod(d.svg.front().attributes.at("width"));
    EXPECT_LE(width - mapRight(d), 0.35 * width);
  }
}

// A thousand sites of six cameras each, one cluster per site: the legend stays a
// small share of the picture, most clusters carry their number, and most cameras'
// marks stay clear of their neighbours', so that zooming in separates them.
TEST(ClusterPictures, AThousandClustersStayReadable) {
  std::vector<Camera> cameras;
  std::vector<std::vector<arma::uword>> members;
  std::vector<int> base;
  for (int site = 0; site < 1000; ++site) {
    members.emplace_back();
    const double x = (site % 40) * 10.0 + (site % 7) * 0.8, y = (site / 40) * 10.0;
    for (int k = 0; k < 6; ++k) {
      members.back().push_back(cameras.size());
      base.push_back(site);
      cameras.push_back(cameraAt(static_cast<float>(x + 1.5 * std::cos(k)),
                                 static_cast<float>(y + 1.5 * std::sin(k)), 0));
    }
  }
  const Drawn d = draw(makeClustering(cameras.size(), members, base), cameras);
  const double width = std::stod(d.svg.front().attributes.at("width"));
  EXPECT_LE(width - mapRight(d), 0.2 * width);
  EXPECT_LE(width, 2000);
  EXPECT_GE(byClass(d, "tag").size(), 900u);

  std::vector<std::array<double, 2>> at;
  double radius = 0;
  for (const Element* c : byClass(d, "cam")) {
    at.push_back({std::stod(c->attributes.at("cx")), std::stod(c->attributes.at("cy"))});
    radius = std::stod(c->attributes.at("r"));
  }
  ASSERT_EQ(at.size(), cameras.size());
  std::size_t clear = 0, checked = 0;
  for (std::size_t a = 0; a < at.size(); a += 5, ++checked) {
    double nearest = std::numeric_limits<double>::infinity();
    for (std::size_t b = 0; b < at.size(); ++b) {
      if (b != a) nearest = std::min(nearest, std::hypot(at[a][0] - at[b][0], at[a][1] - at[b][1]));
    }
    clear += nearest > 2 * radius;
  }
  EXPECT_GE(clear, checked * 3 / 4);
}

// One camera registered far off the others neither tilts the plane of the view nor
// squashes the others into a corner. Far along the plane's normal, it lands on the
// view where it stands above the others; far within the plane, it is drawn at the
// map's edge with an arrow its way.
TEST(ClusterPictures, ACameraFarOffNeitherTiltsNorSquashesTheView) {
  const double tilt = 0.6;
  struct Case {
    std::array<double, 3> far;
    bool outside;
  };
  for (const Case& c :
       {Case{{0, -std::sin(tilt) * 1e4, std::cos(tilt) * 1e4}, false}, Case{{1e4, 0, 0}, true}}) {
    SCOPED_TRACE(c.outside);
    const std::array<double, 3>& far = c.far;
    std::vector<Camera> cameras;
    for (int i = 0; i < 100; ++i) {
      const double u = i % 10, v = i / 10;
      cameras.push_back(cameraAt(static_cast<float>(u), static_cast<float>(v * std::cos(tilt)),
                                 static_cast<float>(v * std::sin(tilt))));
    }
    cameras.push_back(cameraAt(static_cast<float>(far[0]), static_cast<float>(far[1]),
                               static_cast<float>(far[2])));
    std::vector<arma::uword> all(cameras.size());
    for (std::size_t q = 0; q < all.size(); ++q) all[q] = q;
    const Drawn d = draw(makeClustering(cameras.size(), {all}, std::vector<int>(101, 0)), cameras);

    std::vector<std::array<double, 2>> drawn(cameras.size());
    for (const Element* c : byClass(d, "cam"))
      drawn[std::stoi(c->attributes.at("data-camera"))] = {std::stod(c->attributes.at("cx")),
                                                           std::stod(c->attributes.at("cy"))};
    // The square keeps its shape: neighbours one apart stay one scale apart.
    const double scale = std::hypot(drawn[9][0] - drawn[0][0], drawn[9][1] - drawn[0][1]) / 9;
    EXPECT_GT(scale, 50) << "the square is squashed";
    for (const auto& [a, b] : {std::pair{0, 1}, {0, 10}, {44, 45}, {44, 54}, {0, 99}}) {
      const double expected = scale * std::hypot(a % 10 - b % 10, a / 10 - b / 10);
      EXPECT_NEAR(std::hypot(drawn[a][0] - drawn[b][0], drawn[a][1] - drawn[b][1]), expected,
                  0.02 * expected)
          << a << "-" << b;
    }
    const auto& edge = drawn[100];
    const auto outside = byClass(d, "outside");
    if (!c.outside) {
      EXPECT_TRUE(outside.empty());
      EXPECT_NEAR(edge[0], drawn[0][0], 0.5);
      EXPECT_NEAR(edge[1], drawn[0][1], 0.5);
      continue;
    }
    ASSERT_EQ(outside.size(), 2u);  // the arrow, and the one in the footer's key
    EXPECT_EQ(outside[0]->attributes.at("data-camera"), "100");
    const Element& map = *std::find_if(d.svg.begin(), d.svg.end(), [](const Element& e) {
      return e.name == "rect" && e.attributes.count("fill") && e.attributes.at("fill") == "#fafafa";
    });
    const double left = std::stod(map.attributes.at("x")), top = std::stod(map.attributes.at("y"));
    const double right = left + std::stod(map.attributes.at("width"));
    const double bottom = top + std::stod(map.attributes.at("height"));
    EXPECT_TRUE(edge[0] > left && edge[0] < right && edge[1] > top && edge[1] < bottom);
    EXPECT_LT(std::min({edge[0] - left, right - edge[0], edge[1] - top, bottom - edge[1]}), 10);
    EXPECT_NE(d.svgText.find("1 camera lies far beyond the others"), std::string::npos);
  }
}

TEST(ClusterPictures, ImageNamesCannotBreakTheDocument) {
  const std::vector<Camera> cameras{cameraAt(0, 0, 0, "a<b>&\"c\".jpg"),
                                    cameraAt(1, 0, 0, "caf\xc3\xa9\xff\xc3.jpg\x01")};
  const Drawn d = draw(makeClustering(2, {{0, 1}}, {0, 0}), cameras);
  EXPECT_NE(d.svgText.find("camera 0 a&lt;b&gt;&amp;&quot;c&quot;.jpg:"), std::string::npos);
  EXPECT_NE(d.svgText.find("camera 1 caf\xc3\xa9??.jpg?:"), std::string::npos);
}

TEST(ClusterColours, NeighbouringClustersGetDifferentColours) {
  // Forty clusters in a row: the palette repeats, but never between close clusters.
  std::vector<std::array<double, 2>> row;
  for (int i = 0; i < 40; ++i) row.push_back({i * 10.0, (i % 2) * 3.0});
  const std::vector<Rgb> colours = clusterColours(row, {});
  ASSERT_EQ(colours.size(), row.size());
  for (std::size_t a = 0; a < row.size(); ++a) {
    for (std::size_t b = a + 1; b < row.size() && b < a + 8; ++b) {
      EXPECT_NE(colours[a], colours[b]) << a << " and " << b;
    }
  }
  std::set<Rgb> first16(colours.begin(), colours.begin() + 16);
  EXPECT_EQ(first16.size(), 16u);

  // Clusters in contact differ even when their centroids lie far apart and the palette
  // is used up: cluster 16 touches 3 (a shared camera) and 5 (cameras side by side).
  std::vector<std::array<double, 2>> spots;
  for (int i = 0; i < 16; ++i) spots.push_back({i * 100.0, 0});
  spots.push_back({3000, 3000});
  const std::vector<Rgb> touching = clusterColours(spots, {{16, 3, -1.0}, {5, 16, 0.0}});
  EXPECT_NE(touching[16], touching[3]);
  EXPECT_NE(touching[16], touching[5]);
  const std::vector<Rgb> apart = clusterColours(spots, {});
  EXPECT_EQ(apart[16], apart[0]) << "without contacts: the colour of the farthest cluster";
  const std::vector<Rgb> near0 = clusterColours(spots, {{0, 16, 10.0}});
  EXPECT_EQ(near0[16], near0[1]) << "cluster 0 is close now, cluster 1 the farthest";
}

TEST(CameraClusters, BaseFromLabelsAndSecondFromTheMatrix) {
  Clustering c = makeClustering(4, {{0, 1, 3}, {2, 3, 1}}, {0, 0, 1, 1});
  const CameraClusters m = cameraClusters(c, 5);
  EXPECT_EQ(m.base, (std::vector<int>{0, 0, 1, 1, -1}));
  EXPECT_EQ(m.overlap, (std::vector<int>{-1, 1, -1, 0, -1}));
  c.labels.reset();
  EXPECT_EQ(cameraClusters(c, 4).base, (std::vector<int>{0, 0, 1, 0}));
}

}  // namespace
}  // namespace korvane
