/*
 * Checks the PLY reader on whole files built as strings and written to a temporary directory.
 * Reads go through readCloud, which takes the header first, sizes the array from its count and
 * then reads the vertices. Good clouds are compared with the points they were made from, malformed
 * ones by the exact error text. Clouds made by plyHeaderText and appendPlyPoints are read back as
 * well, which holds the written layout and the reader to each other.
 */
#include "merge/ply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/test_support.h"

namespace korvane::merge {
namespace {

// The tenth property, quality, is not one the reader keeps, but each vertex line must still supply
// it.
const char* const kPmvsHeader =
    "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\n"
    "property float z\nproperty float nx\nproperty float ny\nproperty float nz\n"
    "property uchar diffuse_red\nproperty uchar diffuse_green\nproperty uchar diffuse_blue\n"
    "property float quality\nend_header\n";

std::vector<CloudPoint> readCloud(const std::string& path) {
  InputFile file = openInput(path);
  const PlyHeader header = readPlyHeader(file);
  // The count can be trusted with an allocation here because readPlyHeader has compared it with
  // the size of the file.
  std::vector<CloudPoint> points(header.vertexCount);
  readPlyVertices(file, header, points.data());
  return points;
}

// The message of the Error that reading `text` as a cloud throws, without the path.
std::string readError(const std::string& text) {
  TempDir dir;
  const std::string path = dir.write("c.ply", text);
  try {
    readCloud(path);
  } catch (const Error& e) {
    const std::string message = e.what();
    // rfind with position 0 matches only at the very start, so this checks that the message begins
    // with the path before it is cut off.
    EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << message;
    return message.substr(path.size() + 2);
  }
  // Equals no expected message, so a malformed cloud that is accepted fails its case.
  return "no error";
}

// Compares bits and not values, so 0 and -0 would differ. Going member by member leaves out
// padding at the end of the struct; 12 is three floats of 4 bytes.
void expectSame(const CloudPoint& a, const CloudPoint& b) {
  EXPECT_EQ(std::memcmp(a.position, b.position, 12), 0);
  EXPECT_EQ(std::memcmp(a.normal, b.normal, 12), 0);
  EXPECT_EQ(std::memcmp(a.colour, b.colour, 3), 0);
}

TEST(Ply, ReadsThePmvsLayoutWithAnExtraProperty) {
  TempDir dir;
  const std::string path =
      dir.write("c.ply", std::string(kPmvsHeader) +
                             "55.052230834960938 4.25 -15.9 -0.5 0.75 0 190 208 135 0.97\n"
                             "1e-3 2 3 0 0 1 0 255 7 0.5\n");
  const std::vector<CloudPoint> points = readCloud(path);
  ASSERT_EQ(points.size(), 2u);
  // Exact equality is intended: the reader must round the decimal text to the same float as the
  // compiler does for the literal.
  EXPECT_EQ(points[0].position[0], 55.052230834960938f);
  EXPECT_EQ(points[0].position[2], -15.9f);
  EXPECT_EQ(points[0].normal[1], 0.75f);
  EXPECT_EQ(points[0].colour[0], 190);
  EXPECT_EQ(points[0].colour[2], 135);
  EXPECT_EQ(points[1].position[0], 1e-3f);
  EXPECT_EQ(points[1].colour[1], 255);
}

// A record of properties in a different order and types than the merged cloud's,
// in both byte orders, with a property the merge does not use and a face element after.
std::string binaryCloud(bool bigEndian, const std::vector<CloudPoint>& points) {
  // Each record takes 33 bytes: 1 for red, 8 for x, 8 for y and z, 2 for extra, 12 for the normal
  // and 2 for green and blue. With x at offset 1, most values are unaligned.
  std::string text =
      std::string("ply\nformat ") + (bigEndian ? "binary_big_endian" : "binary_little_endian") +
      " 1.0\ncomment made for the test\nelement vertex " + std::to_string(points.size()) +
      "\nproperty uchar red\nproperty double x\nproperty float y\nproperty float z\n"
      "property short extra\nproperty float nx\nproperty float ny\nproperty float nz\n"
      "property uchar green\nproperty uchar blue\nelement face 0\n"
      "property list uchar int vertex_indices\nend_header\n";
  // Reverses the bytes of one value at a time, which turns the machine's little-endian form into
  // big-endian and leaves single bytes as they are.
  auto put = [&](const void* data, std::size_t size) {
    std::string bytes(static_cast<const char*>(data), size);
    if (bigEndian) std::reverse(bytes.begin(), bytes.end());
    text += bytes;
  };
  for (const CloudPoint& p : points) {
    put(&p.colour[0], 1);
    // Widening a float to double is exact, so the reader's narrowing must return the original
    // bits.
    const double x = p.position[0];
    put(&x, 8);
    put(&p.position[1], 4);
    put(&p.position[2], 4);
    // An unused value between used ones: a wrong offset for it would shift the normal and the last
    // two colours.
    const short extra = -3;
    put(&extra, 2);
    for (int k = 0; k < 3; ++k) put(&p.normal[k], 4);
    put(&p.colour[1], 1);
    put(&p.colour[2], 1);
  }
  return text;
}

// The values test the number handling: -0.1f has no exact binary form, 1e-20f and 3e7f are far
// apart in magnitude, and 0 and 255 are the limits of a colour.
const std::vector<CloudPoint> kPoints = {{{1.5f, -2.25f, 3e7f}, {0.f, -1.f, 0.5f}, {1, 2, 3}},
                                         {{-0.1f, 1e-20f, 7.f}, {1.f, 0.f, 0.f}, {255, 0, 128}}};

TEST(Ply, ReadsBinaryOfBothByteOrders) {
  for (bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "big endian" : "little endian");
    TempDir dir;
    const std::vector<CloudPoint> points =
        readCloud(dir.write("c.ply", binaryCloud(bigEndian, kPoints)));
    ASSERT_EQ(points.size(), kPoints.size());
    // The same points are expected from both files, so a missing or needless byte swap shows up as
    // differing bits.
    for (std::size_t i = 0; i < points.size(); ++i) expectSame(points[i], kPoints[i]);
  }
}

TEST(Ply, WrittenCloudsReadBackToTheSameBits) {
  for (bool ascii : {false, true}) {
    SCOPED_TRACE(ascii ? "ascii" : "binary");
    std::string text = plyHeaderText(kPoints.size(), ascii);
    // Appended straight after the header text, since the reader expects the first vertex directly
    // behind end_header.
    appendPlyPoints(text, kPoints.data(), kPoints.size(), ascii);
    TempDir dir;
    const std::vector<CloudPoint> points = readCloud(dir.write("c.ply", text));
    ASSERT_EQ(points.size(), kPoints.size());
    for (std::size_t i = 0; i < points.size(); ++i) expectSame(points[i], kPoints[i]);
    if (!ascii) {
      // A binary vertex is 27 bytes, six floats of 4 and three colour bytes, with no padding
      // written.
      EXPECT_EQ(text.size(), plyHeaderText(2, false).size() + 2 * 27);
    }
  }
}

const std::string kClassic =
    "property float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\n"
    "property float nz\nproperty uchar diffuse_red\nproperty uchar diffuse_green\n"
    "property uchar diffuse_blue\n";

TEST(Ply, RefusesEveryMalformedHeader) {
  const std::string start = "ply\nformat ascii 1.0\nelement vertex 1\n";
  const struct {
    std::string text, message;
  } cases[] = {
      {"", "the file is empty (expected a PLY header)"},
      {"plyx\n", "line 1: not a PLY file (expected 'ply', found 'plyx')"},
      {"ply\nelement vertex 1\n", "line 2: expected the format line, found 'element vertex 1'"},
      {"ply\nformat binary_middle_endian 1.0\n",
       "line 2: unknown format 'binary_middle_endian' (accepted: ascii, binary_little_endian, "
       "binary_big_endian)"},
      {"ply\nformat ascii 2.0\n", "line 2: unknown format version '2.0' (accepted: 1.0)"},
      {"ply\nformat ascii 1.0\nformat ascii 1.0\n", "line 3: a second format line"},
      {"ply\nformat ascii 1.0\nelement vertex -1\n",
       "line 3: element vertex: expected a count, found '-1'"},
      {"ply\nformat ascii 1.0\nelement face 0\nelement vertex 1\n",
       "line 3: element 'face' before the vertices (only elements after them are skipped)"},
      {"ply\nformat ascii 1.0\nproperty float x\n", "line 3: a property before any element"},
      {start + "property list uchar int x\n", "line 4: list property 'x' in the vertex element"},
      {start + "property float16 x\n", "line 4: property 'x': unknown type 'float16'"},
      {start + "property float x\nproperty float x\n", "line 5: a second vertex property 'x'"},
      {start + "property uchar red\nproperty uchar diffuse_red\n",
       "line 5: property 'diffuse_red' repeats the colour 'red'"},
      {start + "propertyfloat x\n", "line 4: unknown header line 'propertyfloat x'"},
      {start + "\n", "line 4: blank line in the header"},
      {start + kClassic, "line 13: the file ends before end_header"},
      {"ply\nformat ascii 1.0\nend_header\n", "line 3: no vertex element in the header"},
      {start + "property float x\nproperty float y\nproperty float z\nend_header\n",
       "line 3: the vertex element has no property 'nx'"},
      {"ply\nformat ascii 1.0\nelement vertex 2000000000\n" + kClassic + "end_header\n",
       "line 3: element vertex 2000000000: the file holds only 0 bytes after the header, too few "
       "for that many vertices"},
      {"ply\nformat binary_little_endian 1.0\nelement vertex 2\n" + kClassic + "end_header\n" +
           std::string(53, '\0'),
       "line 3: element vertex 2: the file holds only 53 bytes after the header, too few for that "
       "many vertices"},
  };
  for (const auto& c : cases) EXPECT_EQ(readError(c.text), c.message) << c.text;
}

TEST(Ply, RefusesEveryMalformedVertex) {
  const std::string header =
      "ply\nformat ascii 1.0\nelement vertex 2\n" + kClassic + "end_header\n";
  // Long enough that two vertices could follow, so the header's size check passes.
  const std::string good = "1.000000 2.000000 3.000000 0 0 1 4 5 6\n";
  // `good` is 39 bytes, and a vertex of nine values is taken to need at least 18, so even one such
  // line satisfies the size check for two. The case that stops after it therefore reaches the
  // vertex reader. A colour of -1 parses and fails the range rule, while 6.5 fails earlier as not
  // being an integer.
  const struct {
    std::string body, message;
  } cases[] = {
      {good + "1 2 3 0 0 1 4 5\n", "line 15: vertex 1: expected 9 values, found 8"},
      {good + "1 2 3 0 0 1 4 5 6 7\n", "line 15: vertex 1: expected 9 values, found 10"},
      {good + "\n", "line 15: vertex 1: expected 9 values, found 0"},
      {good + "1 2 3x 0 0 1 4 5 6\n", "line 15: vertex 1: z: expected a number, found '3x'"},
      {good + "1 nan 3 0 0 1 4 5 6\n",
       "line 15: vertex 1: y: expected a finite number, found 'nan'"},
      {good + "1 2 3 0 0 -inf 4 5 6\n",
       "line 15: vertex 1: nz: expected a finite number, found '-inf'"},
      {good + "1e39 2 3 0 0 1 4 5 6\n",
       "line 15: vertex 1: x: the value '1e39' is out of the single-precision range"},
      {good + "1 2 3 0 0 1 256 5 6\n",
       "line 15: vertex 1: diffuse_red: a colour must be an integer from 0 to 255"},
      {good + "1 2 3 0 0 1 4 -1 6\n",
       "line 15: vertex 1: diffuse_green: a colour must be an integer from 0 to 255"},
      {good + "1 2 3 0 0 1 4 5 6.5\n",
       "line 15: vertex 1: diffuse_blue: expected an integer, found '6.5'"},
      {good, "line 15: the file ends before vertex 1 (the header declares 2)"},
      {good + good + "7\n",
       "line 16: data after the last vertex (the header declares 2 vertices and nothing after "
       "them)"},
  };
  // The body is printed with a failure to show which case it was.
  for (const auto& c : cases) EXPECT_EQ(readError(header + c.body), c.message) << c.body;
  // Trailing blank lines and CRLF line ends are fine; a tiny value reads as 0.
  TempDir dir;
  const std::vector<CloudPoint> points =
      readCloud(dir.write("c.ply", header + "1e-50 2 3 0 0 1 4 5 6\r\n" + good + "\n\n"));
  // 1e-50 is smaller than the smallest float and is read as 0, unlike 1e39, which is an error.
  EXPECT_EQ(points[0].position[0], 0.f);
}

TEST(Ply, RefusesMalformedBinaryVertices) {
  std::string good = plyHeaderText(2, false);
  appendPlyPoints(good, kPoints.data(), 2, false);
  std::string nan = good;
  const float bad = std::numeric_limits<float>::quiet_NaN();
  // The last 27 bytes are vertex 1. Its position takes 12 of them and nx 4 more, so offset 16 is
  // where ny starts.
  std::memcpy(nan.data() + nan.size() - 27 + 16, &bad, 4);
  // Neither case can be caught by the header: the first has the right size, and in the second 55
  // bytes still hold two records. The surplus byte is reported as vertex 2, the one after the
  // last.
  const struct {
    std::string text, message;
  } cases[] = {
      {nan, "vertex 1: ny: not a finite number"},
      {good + "x",
       "vertex 2: data after the last vertex (the header declares 2 vertices and nothing after "
       "them)"},
  };
  for (const auto& c : cases) EXPECT_EQ(readError(c.text), c.message);
  // A binary cloud whose file is cut short is caught by the header already.
  EXPECT_NE(readError(good.substr(0, good.size() - 1)).find("too few for that many vertices"),
            std::string::npos);
}

}  // namespace
}  // namespace korvane::merge
