/*
 * Writes the two cluster pictures into a temporary folder and reads them back into structures that
 * tests can search. draw is the way in: it runs the writer, parses both files and checks the
 * folder's contents, and mapRight and byClass then search the tags it returned. Malformed input is
 * mostly recorded as a gtest failure while parsing goes on or stops early, so a caller can get a
 * partial result beside the failure.
 */
#include "report/picture_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "clustering/clusters_test_support.h"
#include "util/test_support.h"

namespace korvane::picture_test {

namespace fs = std::filesystem;

std::vector<Element> parseSvg(const std::string& svg) {
  std::vector<Element> elements;
  std::vector<std::string> open;
  // A value must stand in double quotes without a quote or less-than sign inside. An attribute
  // written otherwise is not reported here; it is just absent from the element's map.
  const std::regex attribute(R"(([a-zA-Z_][\w:.-]*)=\"([^\"<]*)\")");
  const std::regex entity(R"(&(amp|lt|gt|quot|apos);)");
  std::size_t i = 0;
  EXPECT_EQ(svg.rfind("<?xml ", 0), 0u);
  // Each pass takes the text up to the next tag, then the tag itself. A tag ends at the first
  // greater-than sign, so attribute values have to carry that sign escaped.
  while (i < svg.size()) {
    const std::size_t lt = svg.find('<', i);
    const std::string text = svg.substr(i, lt == std::string::npos ? lt : lt - i);
    EXPECT_EQ(text.find('>'), std::string::npos) << text;
    // The five entities are removed first, so an ampersand that remains is a stray one.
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
        // After a wrong end tag the stack no longer tells what is open, so parsing stops and the
        // checks at the end are not reached.
        return elements;
      }
      open.pop_back();
      continue;
    }
    Element e;
    // The slash ends the name too, so that a self-closing tag without a blank before the slash
    // keeps a clean name.
    e.name = tag.substr(0, tag.find_first_of(" /"));
    for (std::sregex_iterator it(tag.begin(), tag.end(), attribute), end; it != end; ++it) {
      e.attributes[(*it)[1]] = (*it)[2];
      EXPECT_EQ(std::regex_replace((*it)[2].str(), entity, "").find('&'), std::string::npos);
    }
    // A self-closing tag has no end tag to wait for and stays off the stack.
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
  // Room for the hash sign, six digits and the terminating zero: {255, 128, 0} gives "#ff8000".
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c[0], c[1], c[2]);
  return buf;
}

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
  // Also fails when the text ran out before the header ended.
  EXPECT_EQ(line, "end_header");
  const std::vector<std::string> expected{
      "float x",     "float y",    "float z",     "uchar red",
      "uchar green", "uchar blue", "int cluster", "int overlap_cluster"};
  EXPECT_EQ(properties, expected);
  std::vector<PlyVertex> vertices;
  // The count is tested before the next line is read. The other way round, the loop would swallow
  // one surplus line and the check for text after the vertices would miss it.
  for (std::size_t k = 0; k < count && std::getline(in, line); ++k) {
    std::istringstream words(line);
    std::string x, y, z;
    PlyVertex v{};
    words >> x >> y >> z >> v.red >> v.green >> v.blue >> v.cluster >> v.overlap;
    // Reaching the end right after the last number means that nothing follows it on the line, not
    // even a blank.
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

Camera cameraAt(float x, float y, float z, std::string name) {
  Camera c;
  c.C = {x, y, z};
  c.name = std::move(name);
  return c;
}

Clusters clusteringOf(std::size_t n, const std::vector<std::vector<int>>& members,
                      const std::vector<int>& base) {
  return makeClusters(n, members, base);
}

Drawn draw(const Clusters& clustering, const std::vector<Camera>& cameras) {
  TempDir dir;
  writeClusterPictures(clustering, cameras, dir.prefix());
  Drawn d;
  d.svgText = readText(dir.path / "clusters.svg");
  d.svg = parseSvg(d.svgText);
  d.ply = parsePly(readText(dir.path / "cluster_cameras.ply"));
  // A set, because a directory is listed in no particular order.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"clusters.svg", "cluster_cameras.ply"}));
  return d;
}

double mapRight(const Drawn& d) {
  for (const Element& e : d.svg) {
    // The map is recognised by its background colour alone, and the first such rectangle counts; a
    // new colour in the writer has to be repeated here.
    if (e.name == "rect" && e.attributes.count("fill") && e.attributes.at("fill") == "#fafafa")
      return std::stod(e.attributes.at("x")) + std::stod(e.attributes.at("width"));
  }
  ADD_FAILURE() << "no map";
  return 0;
}

// Compares the whole class attribute, so an element with two classes is not found under either.
// The pointers lead into d.svg and hold only while `d` lives and that vector is unchanged.
std::vector<const Element*> byClass(const Drawn& d, const std::string& cls) {
  std::vector<const Element*> found;
  for (const auto& e : d.svg) {
    const auto it = e.attributes.find("class");
    if (it != e.attributes.end() && it->second == cls) found.push_back(&e);
  }
  return found;
}

}  // namespace korvane::picture_test
