#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "merge/input.h"

namespace korvane::merge {

// One point of a dense cloud: what the merged cloud carries of it.
struct CloudPoint {
  float position[3];
  float normal[3];
  std::uint8_t colour[3];
};

// What makes one of two duplicates the better: the images that see its patch with
// good agreement, then pmvs2's score of the patch (photometric consistency).
struct PatchRank {
  std::uint32_t images = 0;
  float quality = 0;
};

enum class PlyFormat { Ascii, BinaryLittleEndian, BinaryBigEndian };
enum class PlyType { Int8, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64 };

struct PlyProperty {
  std::string name;
  PlyType type = PlyType::Float32;
  std::size_t offset = 0;  // within a binary vertex record
};

// What the header of a PLY file says about its vertices.
struct PlyHeader {
  PlyFormat format = PlyFormat::Ascii;
  std::uint64_t vertexCount = 0;
  std::vector<PlyProperty> properties;  // of the vertex element, in file order
  std::size_t recordSize = 0;           // bytes per binary vertex record
  bool moreElements = false;            // elements follow the vertices (ignored)
  std::uint64_t headerBytes = 0;        // up to and including the end_header line
  std::uint64_t headerLines = 0;
  // Property positions of x y z, nx ny nz and the three colours.
  int field[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
};

// Reads and checks the header of a point cloud in PLY format: ASCII or binary of
// either byte order, with a vertex element holding at least x y z nx ny nz and
// diffuse_red diffuse_green diffuse_blue (or red green blue) of any scalar type,
// in any order, among other properties. Elements before the vertices are refused,
// elements after them are ignored. The vertex count must fit the file's size, so
// that a broken count never reserves memory. Leaves `file` at the first vertex.
// Throws Error "<file>: line N: <what is wrong>".
PlyHeader readPlyHeader(InputFile& file);

// Reads the header's vertices from `file` (positioned after the header) into
// out[0, vertexCount). Throws Error "<file>: line N: vertex V: ..." for ASCII and
// "<file>: vertex V: ..." for binary: a value that is not a number of its type or
// not finite, a colour outside 0..255, a line with too few or too many values,
// the file ending early, or data after the last vertex when no element follows.
void readPlyVertices(InputFile& file, const PlyHeader& header, CloudPoint* out);

// The same for a file whose size says nothing of its vertices (a pipe, a FIFO):
// `out` grows as the vertices arrive, so that a count in the header that the
// input never delivers allocates nothing.
void readPlyVertices(InputFile& file, const PlyHeader& header, std::vector<CloudPoint>& out);

// The header of a merged cloud with `count` vertices: x y z nx ny nz as float and
// diffuse_red diffuse_green diffuse_blue as uchar (red green blue, COLMAP's names,
// for `colmapColours`), binary little-endian or ASCII.
std::string plyHeaderText(std::uint64_t count, bool ascii, bool colmapColours = false);

// Appends the points to `out` in the layout of plyHeaderText: 27 bytes each in
// binary, or one line each whose numbers read back to the same floats.
void appendPlyPoints(std::string& out, const CloudPoint* points, std::size_t count, bool ascii);

}  // namespace korvane::merge
