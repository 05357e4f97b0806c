/*
 * Checks the map, the point cloud, the colouring and the reduction of member lists to two clusters
 * per camera. The picture tests build cameras and clusters by hand, draw them, and compare the SVG
 * elements, found by class and data attributes, and the PLY vertices with the input. The colouring
 * is also compared with a slow, direct version of its definition on generated layouts. Expected
 * values are mostly derived from the input rather than from stored pictures, so a change of layout
 * need not break them.
 */
#include "report/cluster_pictures.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "report/picture_test_support.h"
#include "util/test_support.h"

namespace korvane {
namespace {

using namespace picture_test;

TEST(ClusterPictures, ColoursRingsLegendAndPointCloudAgreeWithTheClusters) {
  // Three clusters; camera 2 (base 0) also joined cluster 1, camera 5 (base 2) joined 1.
  const std::vector<Camera> cameras{cameraAt(0, 0, 0, "a.jpg"), cameraAt(1, 0, 0),
                                    cameraAt(2, 0.5f, 0),       cameraAt(3, 0, 0),
                                    cameraAt(4, 1, 0),          cameraAt(5.25f, 0, 0.125f),
                                    cameraAt(6, 1, 0),          cameraAt(7, -1e-7f, 0)};
  const std::vector<int> base{0, 0, 0, 1, 1, 2, 2, 2};
  // Cameras 2 and 5 are listed twice, so the three lists hold ten entries for eight cameras.
  const Clusters clustering = clusteringOf(8, {{0, 1, 2}, {3, 4, 2, 5}, {5, 6, 7}}, base);
  const std::map<int, int> second{{2, 1}, {5, 1}};
  const Drawn d = draw(clustering, cameras);

  // The legend's colours serve as the reference: discs, rings and point cloud are all checked
  // against them, so no palette value is written into the test.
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
    // An overlap camera's disc still shows its base cluster; only the ring speaks of the second
    // one.
    EXPECT_EQ(std::stoi(c->attributes.at("data-cluster")), base[q]);
    EXPECT_EQ(c->attributes.at("fill"), legend.at(base[q])) << "camera " << q;
  }
  std::map<int, int> rings;
  for (const Element* ring : byClass(d, "ring")) {
    const int q = std::stoi(ring->attributes.at("data-camera"));
    const int r = std::stoi(ring->attributes.at("data-cluster"));
    // emplace reports false when the camera already has an entry, which is how a duplicate ring
    // shows up.
    EXPECT_TRUE(rings.emplace(q, r).second) << "two rings for camera " << q;
    EXPECT_EQ(ring->attributes.at("stroke"), legend.at(r));
  }
  // Comparing whole maps also catches rings on cameras that have no second cluster.
  EXPECT_EQ(rings, second);

  // Picks the legend texts of the form "cluster: size", such as ">1: 4</text>", with the cluster
  // in the first group and the size in the second.
  const std::regex sizeLabel(R"(>(\d+): (\d+)</text>)");
  std::map<int, int> sizes;
  for (std::sregex_iterator it(d.svgText.begin(), d.svgText.end(), sizeLabel), end; it != end;
       ++it) {
    sizes[std::stoi((*it)[1])] = std::stoi((*it)[2]);
  }
  // Sizes include overlap cameras: cluster 1 has cameras 3 and 4 of its own plus 2 and 5, which
  // makes 4.
  EXPECT_EQ(sizes, (std::map<int, int>{{0, 3}, {1, 4}, {2, 3}}));
  EXPECT_NE(d.svgText.find(" scene units</text>"), std::string::npos);
  EXPECT_NE(d.svgText.find("camera 0 a.jpg: cluster 0"), std::string::npos);
  // Camera 5 was given no image name, so the colon follows its number directly.
  EXPECT_NE(d.svgText.find("camera 5: cluster 2, also in cluster 1"), std::string::npos);

  ASSERT_EQ(d.ply.size(), cameras.size());
  for (std::size_t q = 0; q < cameras.size(); ++q) {
    const PlyVertex& v = d.ply[q];
    // Coordinates are compared exactly, so the text form must carry enough digits to restore
    // values such as 5.25 and -1e-7.
    EXPECT_EQ(v.x, cameras[q].C[0]);
    EXPECT_EQ(v.y, cameras[q].C[1]);
    EXPECT_EQ(v.z, cameras[q].C[2]);
    // The vertex colour is turned into the SVG's spelling so that both files can be compared as
    // strings.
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
      // A skewed grid rather than a square one; its 18 places differ in both plane coordinates u
      // and v.
      const double u = i * 2.0 + j * 0.5, v = j * 1.5 - i * 0.2;
      // The plane spanned by (cos turn, sin turn, 0) and a tilted second axis.
      const std::array<double, 3> c{100 + u * std::cos(turn) - v * std::sin(turn) * std::cos(tilt),
                                    -50 + u * std::sin(turn) + v * std::cos(turn) * std::cos(tilt),
                                    7 + v * std::sin(tilt)};
      cameras.push_back(
          cameraAt(static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])));
      // The centres are read back from the camera, so rounding to float affects the expected and
      // the drawn distances alike.
      centres.push_back({cameras.back().C[0], cameras.back().C[1], cameras.back().C[2]});
    }
  }
  const std::size_t n = cameras.size();
  std::vector<int> all(n);
  for (std::size_t q = 0; q < n; ++q) all[q] = static_cast<int>(q);
  const Clusters clustering = clusteringOf(n, {all}, std::vector<int>(n, 0));
  const Drawn d = draw(clustering, cameras);
  std::vector<std::array<double, 2>> drawn(n);
  for (const Element* c : byClass(d, "cam")) {
    // Circles are filed by their camera number, so the test does not depend on drawing order.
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
  // The scale is measured from the first and last camera, opposite corners of the grid: u = 11 and
  // v = 2 from the first, about 11.18 units apart. Every other pair must then agree with it.
  const double scale = dist2(0, n - 1) / dist3(0, n - 1);
  EXPECT_GT(scale, 1.0);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = a + 1; b < n; ++b) {
      // Only distances are compared, so a rotated or mirrored map passes too. The tolerance is in
      // picture units and leaves room for rounding in the drawn coordinates.
      EXPECT_NEAR(dist2(a, b), scale * dist3(a, b), 0.02) << a << "-" << b;
    }
  }
}

// Covers inputs with no spread, spread in one direction only, no cameras, no clusters, or a centre
// that has no place on a map. Each of them can lead to a division by zero or a non-finite number
// in the output.
TEST(ClusterPictures, DegenerateInputsStillGiveValidFiles) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<Camera> cameras;
    std::vector<std::vector<int>> members;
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
    const Clusters clustering = clusteringOf(c.cameras.size(), c.members, c.base);
    const Drawn d = draw(clustering, c.cameras);
    for (const Element& e : d.svg) {
      for (const char* key : {"x", "y", "cx", "cy", "r", "width", "height", "stroke-width"}) {
        const auto it = e.attributes.find(key);
        if (it == e.attributes.end()) continue;
        std::size_t used = 0;
        // stod parses "nan" and "inf" without complaint, so finiteness needs its own check. The
        // count of characters used then shows whether anything but a percent sign follows the
        // number.
        const double value = std::stod(it->second, &used);
        EXPECT_TRUE(std::isfinite(value)) << e.name << " " << key << "=" << it->second;
        EXPECT_TRUE(used == it->second.size() || it->second.substr(used) == "%") << it->second;
      }
    }
    EXPECT_EQ(d.ply.size(), c.cameras.size());
    // The point cloud keeps one row for every camera, the one with the infinite centre included.
    for (std::size_t q = 0; q < d.ply.size(); ++q) EXPECT_EQ(d.ply[q].cluster, c.base[q]);
    // Goes over the circles that were drawn, not over the cameras, so it does not demand a circle
    // for a centre that cannot be placed.
    for (const Element* circle : byClass(d, "cam")) {
      const int q = std::stoi(circle->attributes.at("data-camera"));
      if (c.base[q] < 0) {
        EXPECT_EQ(circle->attributes.at("fill"), hex(kNoClusterColour));
      }
    }
  }
}

// The first name holds characters with a meaning in XML, which must come out as entities. The
// second mixes a valid two-byte UTF-8 letter with bytes that would make the document malformed.
TEST(ClusterPictures, ImageNamesCannotBreakTheDocument) {
  const std::vector<Camera> cameras{cameraAt(0, 0, 0, "a<b>&\"c\".jpg"),
                                    cameraAt(1, 0, 0, "caf\xc3\xa9\xff\xc3.jpg\x01")};
  const Drawn d = draw(clusteringOf(2, {{0, 1}}, {0, 0}), cameras);
  EXPECT_NE(d.svgText.find("camera 0 a&lt;b&gt;&amp;&quot;c&quot;.jpg:"), std::string::npos);
  // The pair c3 a9 is valid and stays. The byte ff never occurs in UTF-8, the second c3 lacks its
  // continuation byte, and 01 is a control character XML 1.0 forbids; each becomes one question
  // mark.
  EXPECT_NE(d.svgText.find("camera 1 caf\xc3\xa9??.jpg?:"), std::string::npos);
}

// The discs of each part's area (circles inside a <g class="part">), by part.
std::map<int, std::vector<std::array<double, 3>>> partDiscs(const std::vector<Element>& svg) {
  // The elements come as a flat list, so nesting is inferred from order: a part stays open while
  // titles and circles without a class follow its group. Any other element, a camera circle
  // included, sets the part back to -1, and later plain circles are ignored until the next part
  // group.
  std::map<int, std::vector<std::array<double, 3>>> discs;
  int part = -1;
  for (const Element& e : svg) {
    const auto cls = e.attributes.find("class");
    if (e.name == "g" && cls != e.attributes.end() && cls->second == "part") {
      part = std::stoi(e.attributes.at("data-part"));
    } else if (e.name == "circle" && cls == e.attributes.end() && part >= 0) {
      discs[part].push_back({std::stod(e.attributes.at("cx")), std::stod(e.attributes.at("cy")),
                             std::stod(e.attributes.at("r"))});
    } else if (e.name != "title") {
      part = -1;
    }
  }
  return discs;
}

// A partitioned run's parts each get an area of their own colour that keeps to their
// own cameras site by site (no shape spanning the gap between two sites of one part
// covers another part), a label at each site, a key and a count in the title; one
// part, or none given, leaves the picture as it is without parts.
TEST(ClusterPictures, PartsAreShadedSiteBySiteOnlyWhenThereAreSeveral) {
  // Part 0 at two sites, x 0..3 and 40..43, part 1 between them at 20..23.
  std::vector<Camera> cameras;
  // Camera numbers do not follow position: 0 to 3 and 4 to 7 are the outer sites, 8 to 11 the
  // middle one.
  const std::vector<float> xs{0, 1, 2, 3, 40, 41, 42, 43, 20, 21, 22, 23};
  for (std::size_t q = 0; q < xs.size(); ++q)
    cameras.push_back(cameraAt(xs[q], static_cast<float>(q % 2), 0));
  // Draws the same cameras and clusters into a fresh directory on each call. Only the parts vary,
  // so a difference between two results comes from them.
  const auto svgOf = [&](const std::vector<int>& parts) {
    TempDir dir;
    Clusters clusters = clusteringOf(12, {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}},
                                     {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2});
    clusters.partOf = parts;
    writeClusterPictures(clusters, cameras, dir.prefix());
    return readText(dir.path / "clusters.svg");
  };
  const std::string plain = svgOf({});
  // The pattern leaves out the closing quote so that it also matches longer class names, such as
  // partlabel.
  EXPECT_EQ(plain.find("class=\"part"), std::string::npos);
  // The whole text must be identical, so a single part may not change even a title or the layout.
  EXPECT_EQ(svgOf(std::vector<int>(12, 0)), plain);

  const std::vector<int> parts{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
  const std::string text = svgOf(parts);
  EXPECT_NE(text.find(" overlap cameras, 2 parts (shaded by part)</text>"), std::string::npos);
  const std::vector<Element> svg = parseSvg(text);
  const auto discs = partDiscs(svg);
  ASSERT_EQ(discs.size(), 2u);
  std::map<int, std::string> colours;
  for (const Element& e : svg) {
    if (e.name == "g" && e.attributes.count("class") && e.attributes.at("class") == "part")
      colours[std::stoi(e.attributes.at("data-part"))] = e.attributes.at("fill");
  }
  EXPECT_NE(colours[0], colours[1]);
  for (const Element& e : svg) {
    if (e.attributes.count("class") == 0 || e.attributes.at("class") != "cam") continue;
    const int q = std::stoi(e.attributes.at("data-camera"));
    const double x = std::stod(e.attributes.at("cx")), y = std::stod(e.attributes.at("cy"));
    for (const auto& [part, list] : discs) {
      // Strictly inside one disc is enough, since a part's area is the union of its discs.
      const bool inside = std::any_of(list.begin(), list.end(), [&](const auto& d) {
        return std::hypot(x - d[0], y - d[1]) < d[2];
      });
      // The equality checks both directions: a camera lies within its own part's area and outside
      // the other's.
      EXPECT_EQ(inside, part == parts[static_cast<std::size_t>(q)]) << "camera " << q;
    }
  }
  // Each site carries its part's label, and the key lists both parts.
  std::multiset<std::string> labels;
  // The text is already parsed, so it is wrapped with an empty point cloud just to make byClass
  // usable.
  const Drawn drawn{svg, {}, text};
  for (const Element* e : byClass(drawn, "partlabel")) labels.insert(e->attributes.at("data-part"));
  // Part 0 appears twice because it has two sites; a multiset keeps that count.
  EXPECT_EQ(labels, (std::multiset<std::string>{"0", "0", "1"}));
  EXPECT_NE(text.find(">part 0: 8</text>"), std::string::npos);
  EXPECT_NE(text.find(">part 1: 4</text>"), std::string::npos);
}

// With more clusters than the legend can list, every cluster whose number found no
// room on the map is in the index, once, at a grid square that holds one of its
// cameras; numbered clusters are not.
TEST(ClusterPictures, IndexFindsEveryClusterWithoutANumber) {
  // 300 clusters of two cameras on one crowded line: far from all numbers fit.
  const std::size_t n = 600;
  std::vector<Camera> cameras;
  std::vector<std::vector<int>> members;
  std::vector<int> base;
  for (std::size_t q = 0; q < n; ++q) {
    cameras.push_back(cameraAt(static_cast<float>(q), static_cast<float>(q % 3), 0));
    // Integer division pairs the cameras: 0 and 1 go to cluster 0, 598 and 599 to cluster 299.
    base.push_back(static_cast<int>(q / 2));
    if (q % 2 == 0) members.push_back({static_cast<int>(q), static_cast<int>(q + 1)});
  }
  const Drawn d = draw(clusteringOf(n, members, base), cameras);

  std::set<int> numbered;
  for (const Element* e : byClass(d, "tag"))
    numbered.insert(std::stoi(e->attributes.at("data-cluster")));
  // Both kinds must occur, otherwise the checks on the index below would have nothing to tell
  // apart.
  ASSERT_LT(numbered.size(), members.size());
  ASSERT_GT(numbered.size(), 0u);

  // The grid: the map's box and the count of lettered columns and numbered rows.
  std::array<double, 4> map{};
  for (const Element& e : d.svg) {
    // The map's background is recognised by its fill, so this colour must stay in step with the
    // drawing code. The first match is taken.
    if (e.name == "rect" && e.attributes.count("fill") && e.attributes.at("fill") == "#fafafa") {
      map = {std::stod(e.attributes.at("x")), std::stod(e.attributes.at("y")),
             std::stod(e.attributes.at("width")), std::stod(e.attributes.at("height"))};
      break;
    }
  }
  const std::size_t labels = byClass(d, "gridlabel").size();
  const std::string body = d.svgText.substr(d.svgText.find("id=\"grid\""));
  // Each letter counts once when it stands alone as a label, and the labels left over are the
  // rows. With 8 letters among 14 labels there would be 6 rows. This holds for up to 26 columns.
  int columns = 0;
  for (char c = 'A'; c <= 'Z'; ++c)
    columns += body.find(std::string(">") + c + "</text>") != std::string::npos ? 1 : 0;
  const int rows = static_cast<int>(labels) - columns;
  ASSERT_GE(columns, 2);
  ASSERT_GE(rows, 2);

  const std::size_t at = d.svgText.find("<g id=\"index\">");
  ASSERT_NE(at, std::string::npos);
  // The slice ends where an inner group and the index group close one after the other, which keeps
  // other texts out of the search.
  const std::string index = d.svgText.substr(at, d.svgText.find("</g>\n</g>", at) - at);
  std::map<int, std::string> squareOf;
  // An entry names one cluster or several sharing a square: "12 C3", "12, 13 C3" or "12-15 C3".
  // The groups are the first number, the joiner, the last number, the column letter and the row.
  const std::regex entry(R"(>(\d+)(?:(-|, )(\d+))? ([A-Z])(\d+)</text>)");
  for (auto it = std::sregex_iterator(index.begin(), index.end(), entry);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    const int first = std::stoi(m[1]), last = m[3].matched ? std::stoi(m[3]) : first;
    // A comma joins exactly two consecutive numbers, so expanding first to last below is right for
    // both joiners.
    if (m[2] == ", ") {
      EXPECT_EQ(last, first + 1);
    }
    for (int r = first; r <= last; ++r) {
      EXPECT_TRUE(squareOf.emplace(r, m[4].str() + m[5].str()).second)
          << "cluster " << r << " twice";
    }
  }
  for (std::size_t r = 0; r < members.size(); ++r) {
    const int cluster = static_cast<int>(r);
    // Asks for exactly one place per cluster: no index entry for those with a number on the map,
    // one for all the rest.
    ASSERT_EQ(squareOf.count(cluster), numbered.count(cluster) ? 0u : 1u) << "cluster " << r;
  }
  // The square of an indexed cluster holds one of its cameras.
  std::map<int, std::vector<std::array<double, 2>>> marks;
  for (const Element* e : byClass(d, "cam"))
    marks[std::stoi(e->attributes.at("data-cluster"))].push_back(
        {std::stod(e->attributes.at("cx")), std::stod(e->attributes.at("cy"))});
  for (const auto& [cluster, square] : squareOf) {
    // Square C3 gives column 2 and row 2, counted from zero, and so spans two to three cell widths
    // from the map's left edge.
    const int column = square[0] - 'A', row = std::stoi(square.substr(1)) - 1;
    const double w = map[2] / columns, h = map[3] / rows;
    // Both borders are inclusive, so a camera on a grid line may be listed under either
    // neighbouring square.
    const bool held = std::any_of(marks[cluster].begin(), marks[cluster].end(), [&](const auto& c) {
      return c[0] >= map[0] + column * w && c[0] <= map[0] + (column + 1) * w &&
             c[1] >= map[1] + row * h && c[1] <= map[1] + (row + 1) * h;
    });
    EXPECT_TRUE(held) << "cluster " << cluster << " at " << square;
  }
}

TEST(ClusterColours, NeighbouringClustersGetDifferentColours) {
  // Forty clusters in a row: the palette repeats, but never between close clusters.
  std::vector<std::array<double, 2>> row;
  // Neighbours are about 10.4 apart in a zigzag. With no contacts given, only these centroid
  // distances decide.
  for (int i = 0; i < 40; ++i) row.push_back({i * 10.0, (i % 2) * 3.0});
  const std::vector<Rgb> colours = clusterColours(row, {});
  ASSERT_EQ(colours.size(), row.size());
  for (std::size_t a = 0; a < row.size(); ++a) {
    for (std::size_t b = a + 1; b < row.size() && b < a + 8; ++b) {
      EXPECT_NE(colours[a], colours[b]) << a << " and " << b;
    }
  }
  // While unused colours remain, they win over any used one, so the first sixteen clusters take
  // sixteen different colours.
  std::set<Rgb> first16(colours.begin(), colours.begin() + 16);
  EXPECT_EQ(first16.size(), 16u);

  // Clusters in contact differ even when their centroids lie far apart and the palette
  // is used up: cluster 16 touches 3 (a shared camera) and 5 (cameras side by side).
  std::vector<std::array<double, 2>> spots;
  for (int i = 0; i < 16; ++i) spots.push_back({i * 100.0, 0});
  // This seventeenth cluster is the first that has to reuse a colour. Cluster 0 lies about 4243
  // away, cluster 1 about 4173 and cluster 15 about 3354.
  spots.push_back({3000, 3000});
  // The new cluster is named first in one contact and second in the other, so the order within a
  // contact must not matter.
  const std::vector<Rgb> touching = clusterColours(spots, {{16, 3, -1.0}, {5, 16, 0.0}});
  EXPECT_NE(touching[16], touching[3]);
  EXPECT_NE(touching[16], touching[5]);
  const std::vector<Rgb> apart = clusterColours(spots, {});
  EXPECT_EQ(apart[16], apart[0]) << "without contacts: the colour of the farthest cluster";
  // The contact replaces the 4243 to cluster 0 by 10, which leaves cluster 1 at 4173 as the
  // farthest.
  const std::vector<Rgb> near0 = clusterColours(spots, {{0, 16, 10.0}});
  EXPECT_EQ(near0[16], near0[1]) << "cluster 0 is close now, cluster 1 the farthest";
}

// The colouring's definition, one cluster against every earlier one: the fast colouring
// must give the same colours on any layout, ties, contacts and unplaceable centroids
// included.
std::vector<Rgb> coloursByDefinition(const std::vector<std::array<double, 2>>& at,
                                     const std::vector<ClusterContact>& contacts,
                                     const std::vector<Rgb>& palette) {
  const std::size_t count = at.size();
  const double inf = std::numeric_limits<double>::infinity();
  // Each contact is stored under both of its clusters, since either may be the later one that
  // looks it up.
  std::vector<std::vector<std::pair<int, double>>> touching(count);
  for (const ClusterContact& c : contacts) {
    touching[c.a].emplace_back(c.b, c.distance);
    touching[c.b].emplace_back(c.a, c.distance);
  }
  std::vector<int> choice(count, 0);
  // Scratch distances, infinite except for the contacts of the cluster in hand. They are filled
  // and reset per cluster, which saves clearing the whole array each time.
  std::vector<double> contact(count, inf);
  std::vector<Rgb> colours(count);
  for (std::size_t i = 0; i < count; ++i) {
    // When a pair is listed more than once, its smallest distance counts.
    for (const auto& [j, d] : touching[i]) contact[j] = std::min(contact[j], d);
    std::vector<double> nearest(palette.size(), inf);
    for (std::size_t j = 0; j < i; ++j) {
      // The argument order matters: std::min returns its first argument when the second is NaN, so
      // an unplaceable centroid leaves just the contact distance, or infinity without one.
      const double d = std::min(contact[j], std::hypot(at[i][0] - at[j][0], at[i][1] - at[j][1]));
      if (d < nearest[choice[j]]) nearest[choice[j]] = d;
    }
    for (const auto& [j, d] : touching[i]) contact[j] = inf;
    std::size_t best = 0;
    for (std::size_t c = 1; c < palette.size(); ++c) {
      // The strict comparison gives ties to the lowest palette index. Unused colours are all
      // infinitely far, so they are taken in palette order.
      if (nearest[c] > nearest[best]) best = c;
    }
    choice[i] = static_cast<int>(best);
    colours[i] = palette[best];
  }
  return colours;
}

TEST(ClusterColours, SameAsComparingEveryEarlierCluster) {
  // The palette in use, read back from clusters far apart that take one colour each.
  std::vector<std::array<double, 2>> line;
  for (int i = 0; i < 16; ++i) line.push_back({i * 1000.0, 0});
  // Because unused colours are taken in order, cluster i's colour here is palette entry i. The
  // slow version needs that order to break ties the same way.
  const std::vector<Rgb> palette = clusterColours(line, {});
  ASSERT_EQ(std::set<Rgb>(palette.begin(), palette.end()).size(), 16u);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::uint64_t state = 12345;
  // A small generator with a fixed start, so each run sees the same layouts. Unsigned arithmetic
  // wraps by definition, and the upper bits are used because the low ones of such a generator
  // repeat quickly. Results run from 0 to range - 1, so range must not be zero.
  auto next = [&](std::uint64_t range) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % range;
  };
  struct Case {
    const char* name;
    int clusters;
    std::uint64_t spread;  // coordinates on a grid of this many steps: small means ties
    int contacts, unplaceable;
  };
  // In the small grid case 8 clumps of 12 by 12 places give at most 1152 positions for 2000
  // clusters, so some centroids must coincide. The last case has fewer clusters than colours.
  const Case cases[] = {{"sites", 3000, 100000, 0, 0},
                        {"ties on a small grid", 2000, 12, 0, 0},
                        {"contacts", 1500, 5000, 2000, 0},
                        {"unplaceable centroids", 800, 300, 400, 6},
                        {"a handful", 5, 3, 2, 1}};
  // The generator's state carries over from case to case, so reordering cases or adding a draw
  // changes every later layout.
  for (const Case& c : cases) {
    std::vector<std::array<double, 2>> at;
    for (int i = 0; i < c.clusters; ++i) {
      // Clumps of sites, as the clusters of a large scene lie.
      const double cx = static_cast<double>(next(8)) * c.spread;
      at.push_back({cx + static_cast<double>(next(c.spread)) * 0.5,
                    static_cast<double>(next(c.spread)) * 0.25});
    }
    for (int k = 0; k < c.unplaceable; ++k) {
      // Cycles through three kinds of centroid without a usable place. The six draws may hit the
      // same cluster twice, so six is an upper limit.
      at[next(at.size())] = k % 3 == 0   ? std::array<double, 2>{nan, 1.0}
                            : k % 3 == 1 ? std::array<double, 2>{inf, 2.0}
                                         : std::array<double, 2>{-inf, nan};
    }
    std::vector<ClusterContact> contacts;
    for (int k = 0; k < c.contacts; ++k) {
      const int a = static_cast<int>(next(at.size())), b = static_cast<int>(next(at.size()));
      // A pair of equal numbers is dropped, so a case can have slightly fewer contacts than it
      // asks for.
      if (a == b) continue;
      // Every fourth contact carries the negative distance of a shared camera; the others run from
      // 0 to 49.
      contacts.push_back({a, b, k % 4 == 0 ? -1.0 : static_cast<double>(next(50))});
    }
    EXPECT_EQ(clusterColours(at, contacts), coloursByDefinition(at, contacts, palette)) << c.name;
  }
}

TEST(CameraClusters, BaseFromLabelsAndSecondFromTheLists) {
  Clusters c = clusteringOf(4, {{0, 1, 3}, {2, 3, 1}}, {0, 0, 1, 1});
  // Asks for one camera more than the clustering knows, so camera 4 has neither a label nor a list
  // and must come out as -1 twice.
  const CameraClusters m = cameraClusters(c, 5);
  EXPECT_EQ(m.base, (std::vector<int>{0, 0, 1, 1, -1}));
  // Cameras 1 and 3 are in both lists, so each gets the cluster that is not its base: 1 for camera
  // 1, 0 for camera 3.
  EXPECT_EQ(m.overlap, (std::vector<int>{-1, 1, -1, 0, -1}));
  // A label whose cluster does not hold the camera gives way to the first that does.
  c.labels = {1, 0, 0, 0};
  // Camera 0 is labelled 1 but only cluster 0 lists it; camera 2 is labelled 0 but only cluster 1
  // does. Camera 3 is in both and now follows its new label to 0.
  EXPECT_EQ(cameraClusters(c, 4).base, (std::vector<int>{0, 0, 1, 0}));
}

}  // namespace
}  // namespace korvane
