#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "report/cluster_pictures.h"
#include "report/picture_test_support.h"

namespace korvane {
namespace {

using namespace picture_test;

// A hundred and twenty clusters of a long, flat scene: every mark and label stays
// inside the picture, and the legend, too long for four columns beside a flat map,
// gives way to a short key.
TEST(ClusterPictures, EverythingStaysInsideThePicture) {
  std::vector<Camera> cameras;
  std::vector<std::vector<int>> members(120);
  std::vector<int> base;
  for (int q = 0; q < 2400; ++q) {
    cameras.push_back(cameraAt(q * 0.5f, (q % 7) * 0.1f, 3));
    members[q / 20].push_back(q);
    base.push_back(q / 20);
  }
  for (int r = 0; r + 1 < 120; ++r) members[r + 1].push_back(r * 20 + 19);
  const Drawn d = draw(clusteringOf(cameras.size(), members, base), cameras);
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
  std::vector<std::vector<int>> members;
  std::vector<int> base;
  for (int q = 0; q < side * side; ++q) {
    cameras.push_back(cameraAt(static_cast<float>(q % side), static_cast<float>(q / side), 0));
    if (q % perCluster == 0) members.emplace_back();
    members.back().push_back(q);
    base.push_back(q / perCluster);
  }
  return draw(clusteringOf(cameras.size(), members, base), cameras);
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
  std::vector<std::vector<int>> members;
  std::vector<int> base;
  for (int site = 0; site < 1000; ++site) {
    members.emplace_back();
    const double x = (site % 40) * 10.0 + (site % 7) * 0.8, y = (site / 40) * 10.0;
    for (int k = 0; k < 6; ++k) {
      members.back().push_back(static_cast<int>(cameras.size()));
      base.push_back(site);
      cameras.push_back(cameraAt(static_cast<float>(x + 1.5 * std::cos(k)),
                                 static_cast<float>(y + 1.5 * std::sin(k)), 0));
    }
  }
  const Drawn d = draw(clusteringOf(cameras.size(), members, base), cameras);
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
    std::vector<int> all(cameras.size());
    for (std::size_t q = 0; q < all.size(); ++q) all[q] = static_cast<int>(q);
    const Drawn d = draw(clusteringOf(cameras.size(), {all}, std::vector<int>(101, 0)), cameras);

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

}  // namespace
}  // namespace korvane
