/*
 * Reads the vertices of a PLY cloud into CloudPoint records in two stages on one InputFile.
 * readPlyHeader turns the header into a PlyHeader, which lists the vertex properties, says which
 * of them supply the nine needed fields, and has its count checked against the bytes left where
 * these are known. readPlyVertices must follow directly, as it starts where the header ended. Both
 * its overloads run the same template and differ only in where vertex v is put. ASCII words and
 * binary bytes alike become a double and pass through storeField, which holds the rules for what a
 * field accepts.
 */
#include "merge/ply.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "util/error.h"

namespace korvane::merge {
namespace {

// Byte swapping is decided from the file's format alone, which is right only on a little-endian
// machine.
static_assert(std::endian::native == std::endian::little,
              "binary clouds are read straight into memory as little-endian");

// The order fixes the field numbers used throughout: 0 to 2 position, 3 to 5 normal, 6 to 8
// colour. PlyHeader::field and storeField depend on it.
const char* const kFieldNames[9] = {"x", "y", "z", "nx", "ny", "nz", "red", "green", "blue"};

struct TypeName {
  std::string_view name;
  PlyType type;
};
// Each type has two accepted spellings, the C-like one and the one with its width, such as "uchar"
// and "uint8".
constexpr TypeName kTypeNames[] = {
    {"char", PlyType::Int8},      {"uchar", PlyType::UInt8},    {"short", PlyType::Int16},
    {"ushort", PlyType::UInt16},  {"int", PlyType::Int32},      {"uint", PlyType::UInt32},
    {"float", PlyType::Float32},  {"double", PlyType::Float64}, {"int8", PlyType::Int8},
    {"uint8", PlyType::UInt8},    {"int16", PlyType::Int16},    {"uint16", PlyType::UInt16},
    {"int32", PlyType::Int32},    {"uint32", PlyType::UInt32},  {"float32", PlyType::Float32},
    {"float64", PlyType::Float64}};

// The sum of these sizes gives the property offsets and the record size, so they must agree with
// the number of bytes decode reads for each type.
std::size_t typeSize(PlyType type) {
  switch (type) {
    case PlyType::Int8:
    case PlyType::UInt8:
      return 1;
    case PlyType::Int16:
    case PlyType::UInt16:
      return 2;
    case PlyType::Int32:
    case PlyType::UInt32:
    case PlyType::Float32:
      return 4;
    case PlyType::Float64:
      return 8;
  }
  return 0;
}

bool isFloatType(PlyType type) { return type == PlyType::Float32 || type == PlyType::Float64; }

// Both spellings of a colour give the same number, so a header with "red" and "diffuse_red" is
// caught as a repeat in readPlyHeader. Returns -1 for a property that is carried in the record but
// not used.
int fieldOf(std::string_view name) {
  if (name == "diffuse_red") return 6;
  if (name == "diffuse_green") return 7;
  if (name == "diffuse_blue") return 8;
  for (int f = 0; f < 9; ++f)
    if (name == kFieldNames[f]) return f;
  return -1;
}

// The line is passed in because some faults show only at the end of the header but belong to the
// earlier vertex element line.
[[noreturn]] void fail(const InputFile& file, std::uint64_t line, const std::string& what) {
  throw Error(file.path + ": line " + std::to_string(line) + ": " + what);
}

// Parses one ASCII value of property type `type`; returns false with `what` set
// when it is not one.
bool parseValue(std::string_view word, PlyType type, double& value, std::string& what) {
  const char* first = word.data();
  const char* last = word.data() + word.size();
  if (first != last && *first == '+') ++first;
  // A double property is parsed as float too, because that is what is stored: the text is then
  // rounded once, not first to double and again to float.
  if (isFloatType(type)) {
    float f = 0;
    auto res = std::from_chars(first, last, f);
    // from_chars gives the same error for too large and too small, so the value is read again as a
    // double to tell them apart. 1e-50 is below 1 in magnitude and becomes 0; 1e39 is not and is
    // refused.
    if (res.ec == std::errc::result_out_of_range) {
      double d = 0;
      res = std::from_chars(first, last, d);
      if (res.ec == std::errc() && res.ptr == last && std::fabs(d) < 1) {
        value = static_cast<float>(d);
        return true;
      }
      what = "the value " + quoted(word) + " is out of the single-precision range";
      return false;
    }
    // The test for an empty range covers a word that is just "+".
    if (res.ec != std::errc() || res.ptr != last || first == last) {
      what = "expected a number, found " + quoted(word);
      return false;
    }
    // "nan" and "inf" parse without error and have to be refused separately.
    if (!std::isfinite(f)) {
      what = "expected a finite number, found " + quoted(word);
      return false;
    }
    value = f;
    return true;
  }
  // One wide type serves all integer properties. A colour of 256 therefore gets through here and
  // is refused by storeField, while "6.5" already fails because parsing stops at the point.
  long long i = 0;
  const auto res = std::from_chars(first, last, i);
  if (res.ec != std::errc() || res.ptr != last || first == last) {
    what = "expected an integer, found " + quoted(word);
    return false;
  }
  value = static_cast<double>(i);
  return true;
}

// Stores a decoded value into its field, checking what the field accepts.
bool storeField(CloudPoint& point, int f, double value, std::string& what) {
  if (f < 6) {
    // ASCII values were checked when parsed; this catches a NaN or infinity from the bytes of a
    // binary file.
    if (!std::isfinite(value)) {
      what = "not a finite number";
      return false;
    }
    // Tested before the cast, since converting a double beyond the range of float is undefined
    // behaviour.
    if (std::fabs(value) > std::numeric_limits<float>::max()) {
      what = "out of the single-precision range";
      return false;
    }
    (f < 3 ? point.position[f] : point.normal[f - 3]) = static_cast<float>(value);
    return true;
  }
  // Written as a negated range so that NaN, for which every comparison is false, is refused too.
  // Colours are not scaled: a float property may hold 128.0, but 0.5 is an error.
  if (!(value >= 0 && value <= 255) || value != std::floor(value)) {
    what = "a colour must be an integer from 0 to 255";
    return false;
  }
  point.colour[f - 6] = static_cast<std::uint8_t>(value);
  return true;
}

// Copies through a byte array because a packed record gives no alignment: a double may start at
// offset 1. Swapping exchanges the outer bytes and works inwards, so b0 b1 b2 b3 becomes b3 b2 b1
// b0.
template <typename T>
T loadValue(const unsigned char* p, bool swap) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, p, sizeof(T));
  if (swap)
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// A double holds every value of these eight types exactly, so nothing is lost before storeField
// checks it. `p` must point at as many bytes as typeSize gives for the type.
double decode(const unsigned char* p, PlyType type, bool swap) {
  switch (type) {
    case PlyType::Int8:
      return static_cast<std::int8_t>(p[0]);
    case PlyType::UInt8:
      return p[0];
    case PlyType::Int16:
      return loadValue<std::int16_t>(p, swap);
    case PlyType::UInt16:
      return loadValue<std::uint16_t>(p, swap);
    case PlyType::Int32:
      return loadValue<std::int32_t>(p, swap);
    case PlyType::UInt32:
      return loadValue<std::uint32_t>(p, swap);
    case PlyType::Float32:
      return loadValue<float>(p, swap);
    case PlyType::Float64:
      return loadValue<double>(p, swap);
  }
  return 0;
}

}  // namespace

// Works line by line and enforces an order: "ply" first, the format before elements and
// properties, the vertex element before other elements. A PlyHeader that is returned has all nine
// entries of `field` set, which readVertices relies on.
PlyHeader readPlyHeader(InputFile& file) {
  PlyHeader header;
  std::string_view line;
  std::vector<std::string_view> words;
  std::uint64_t lineNo = 0;
  // The element that following property lines belong to.
  enum class Section { None, Vertex, Other } section = Section::None;
  bool formatSeen = false, vertexSeen = false;
  // Remembered so that a missing property or an impossible count, found after end_header, is
  // reported at the vertex element.
  std::uint64_t vertexLine = 0;
  for (;;) {
    if (!readLine(file, line)) {
      if (lineNo == 0) throw Error(file.path + ": the file is empty (expected a PLY header)");
      fail(file, lineNo + 1, "the file ends before end_header");
    }
    ++lineNo;
    splitWords(line, words);
    if (lineNo == 1) {
      if (words.size() != 1 || words[0] != "ply")
        fail(file, 1, "not a PLY file (expected 'ply', found " + quoted(line) + ")");
      continue;
    }
    if (words.empty()) fail(file, lineNo, "blank line in the header");
    const std::string_view key = words[0];
    // Handled before the format check, so comments may stand between "ply" and the format line.
    if (key == "comment" || key == "obj_info") continue;
    if (key == "end_header") {
      if (words.size() != 1)
        fail(file, lineNo, "expected 'end_header' alone, found " + quoted(line));
      break;
    }
    if (key == "format") {
      if (formatSeen) fail(file, lineNo, "a second format line");
      if (words.size() != 3)
        fail(file, lineNo, "expected 'format <kind> 1.0', found " + quoted(line));
      if (words[1] == "ascii")
        header.format = PlyFormat::Ascii;
      else if (words[1] == "binary_little_endian")
        header.format = PlyFormat::BinaryLittleEndian;
      else if (words[1] == "binary_big_endian")
        header.format = PlyFormat::BinaryBigEndian;
      else
        fail(file, lineNo,
             "unknown format " + quoted(words[1]) +
                 " (accepted: ascii, binary_little_endian, binary_big_endian)");
      if (words[2] != "1.0")
        fail(file, lineNo, "unknown format version " + quoted(words[2]) + " (accepted: 1.0)");
      formatSeen = true;
      continue;
    }
    // end_header is handled above this check, but a header without a format line still fails: it
    // cannot have declared a vertex element.
    if (!formatSeen) fail(file, lineNo, "expected the format line, found " + quoted(line));
    if (key == "element") {
      if (words.size() != 3)
        fail(file, lineNo, "expected 'element <name> <count>', found " + quoted(line));
      std::uint64_t count = 0;
      const auto res = std::from_chars(words[2].data(), words[2].data() + words[2].size(), count);
      if (res.ec != std::errc() || res.ptr != words[2].data() + words[2].size())
        fail(file, lineNo,
             "element " + printable(words[1]) + ": expected a count, found " + quoted(words[2]));
      if (words[1] == "vertex") {
        if (vertexSeen) fail(file, lineNo, "a second vertex element");
        vertexSeen = true;
        vertexLine = lineNo;
        header.vertexCount = count;
        section = Section::Vertex;
      } else {
        // The data of an earlier element would come before the vertices, and nothing here steps
        // over it.
        if (!vertexSeen)
          fail(file, lineNo,
               "element " + quoted(words[1]) +
                   " before the vertices (only elements after them are skipped)");
        header.moreElements = true;
        section = Section::Other;
      }
      continue;
    }
    if (key == "property") {
      if (section == Section::None) fail(file, lineNo, "a property before any element");
      // Properties of later elements, lists included, are ignored because that data is not read.
      if (section == Section::Other) continue;
      // A list varies in length, so vertex records would have no fixed size or offsets.
      if (words.size() >= 2 && words[1] == "list")
        fail(file, lineNo, "list property " + quoted(words.back()) + " in the vertex element");
      if (words.size() != 3)
        fail(file, lineNo, "expected 'property <type> <name>', found " + quoted(line));
      PlyProperty property;
      bool known = false;
      for (const TypeName& t : kTypeNames) {
        if (t.name == words[1]) {
          property.type = t.type;
          known = true;
        }
      }
      if (!known)
        fail(file, lineNo, "property " + quoted(words[2]) + ": unknown type " + quoted(words[1]));
      property.name = words[2];
      for (const PlyProperty& p : header.properties)
        if (p.name == property.name)
          fail(file, lineNo, "a second vertex property " + quoted(words[2]));
      // The offset is the size of all properties before this one. For uchar, double, float the
      // offsets are 0, 1 and 9 and the record size ends at 13.
      property.offset = header.recordSize;
      header.recordSize += typeSize(property.type);
      const int f = fieldOf(property.name);
      if (f >= 0) {
        if (header.field[f] >= 0)
          fail(file, lineNo,
               "property " + quoted(words[2]) + " repeats the colour " +
                   quoted(header.properties[header.field[f]].name));
        // Taken before push_back, when size() is still the index this property is about to get.
        header.field[f] = static_cast<int>(header.properties.size());
      }
      header.properties.push_back(std::move(property));
      continue;
    }
    fail(file, lineNo, "unknown header line " + quoted(line));
  }
  header.headerLines = lineNo;
  header.headerBytes = file.consumed;
  if (!vertexSeen) fail(file, lineNo, "no vertex element in the header");
  for (int f = 0; f < 9; ++f) {
    if (header.field[f] < 0)
      fail(file, vertexLine,
           std::string("the vertex element has no property '") + (f >= 6 ? "diffuse_" : "") +
               kFieldNames[f] + "'");
  }
  // Without a known size or the end of the input in sight, the bytes left are unknown and the
  // count cannot be checked here.
  if (file.size > 0 || file.atEof) {
    const std::uint64_t rest = remainingBytes(file);
    const bool ascii = header.format == PlyFormat::Ascii;
    // The shortest ASCII vertex is one digit per value with a blank or line feed after each.
    const std::uint64_t perVertex = ascii ? 2 * header.properties.size() : header.recordSize;
    // The added 1 allows for a last line without a line feed. Nine ASCII values take at least 18
    // bytes, so two vertices fit in 35: (35 + 1) / 18 = 2. In binary, 53 bytes hold only one
    // record of 27. The divisor is not zero, as nine properties are certain by now.
    const std::uint64_t fits = ascii ? (rest + 1) / perVertex : rest / perVertex;
    if (header.vertexCount > fits)
      fail(file, vertexLine,
           "element vertex " + std::to_string(header.vertexCount) + ": the file holds only " +
               std::to_string(rest) + " bytes after the header, too few for that many vertices");
  }
  return header;
}

namespace {

// `slot(v)` is where vertex v goes; vertices come in ascending order.
template <typename Slot>
void readVertices(InputFile& file, const PlyHeader& header, Slot&& slot) {
  std::string what;
  const std::size_t nProps = header.properties.size();
  // The inverse of header.field: for each property its field number, or -1 if unused. Up to 64
  // properties fit in the array, and more go to the vector.
  int fieldOfProperty[64];
  std::vector<int> manyFields;
  int* propField = fieldOfProperty;
  if (nProps > 64) {
    manyFields.resize(nProps);
    propField = manyFields.data();
  }
  for (std::size_t p = 0; p < nProps; ++p) propField[p] = -1;
  // Would write out of bounds for a field of -1; readPlyHeader refuses headers that leave one
  // unset.
  for (int f = 0; f < 9; ++f) propField[header.field[f]] = f;

  if (header.format == PlyFormat::Ascii) {
    std::string_view line;
    std::vector<std::string_view> words;
    std::uint64_t lineNo = header.headerLines;
    for (std::uint64_t v = 0; v < header.vertexCount; ++v) {
      if (!readLine(file, line))
        fail(file, lineNo + 1,
             "the file ends before vertex " + std::to_string(v) + " (the header declares " +
                 std::to_string(header.vertexCount) + ")");
      ++lineNo;
      splitWords(line, words);
      // Each vertex has a line to itself, so a blank line between vertices is an error with 0
      // values found.
      if (words.size() != nProps)
        fail(file, lineNo,
             "vertex " + std::to_string(v) + ": expected " + std::to_string(nProps) +
                 " values, found " + std::to_string(words.size()));
      CloudPoint& point = slot(v);
      for (std::size_t p = 0; p < nProps; ++p) {
        const int f = propField[p];
        // Unused values count towards the number expected on the line but are not parsed.
        if (f < 0) continue;
        double value = 0;
        if (!parseValue(words[p], header.properties[p].type, value, what) ||
            !storeField(point, f, value, what))
          fail(file, lineNo,
               "vertex " + std::to_string(v) + ": " + header.properties[p].name + ": " + what);
      }
    }
    // Blank lines may follow the last vertex. When other elements follow, the rest of the file is
    // left unread.
    if (!header.moreElements) {
      while (readLine(file, line)) {
        ++lineNo;
        splitWords(line, words);
        if (!words.empty())
          fail(file, lineNo,
               "data after the last vertex (the header declares " +
                   std::to_string(header.vertexCount) + " vertices and nothing after them)");
      }
    }
    return;
  }

  const bool swap = header.format == PlyFormat::BinaryBigEndian;
  const std::size_t record = header.recordSize;
  // Records are read 16384 at a time, so the buffer depends on the record size and not on the
  // vertex count.
  constexpr std::size_t kBlock = 1 << 14;
  std::vector<unsigned char> block(kBlock * record);
  for (std::uint64_t v0 = 0; v0 < header.vertexCount; v0 += kBlock) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, header.vertexCount - v0));
    const std::size_t got = readBytes(file, reinterpret_cast<char*>(block.data()), n * record);
    // got / record is the number of whole records that arrived, so the message names the first
    // incomplete vertex. With v0 = 16384, records of 27 bytes and 100 bytes read, that is 16384 +
    // 3 = 16387.
    if (got < n * record)
      throw Error(file.path + ": vertex " + std::to_string(v0 + got / record) +
                  ": the file ends inside the vertices (the header declares " +
                  std::to_string(header.vertexCount) + ")");
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char* rec = block.data() + i * record;
      CloudPoint& point = slot(v0 + i);
      // Goes over the nine fields and not the properties; the bytes of unused properties are
      // passed over by the offsets.
      for (int f = 0; f < 9; ++f) {
        const PlyProperty& p = header.properties[header.field[f]];
        if (!storeField(point, f, decode(rec + p.offset, p.type, swap), what))
          throw Error(file.path + ": vertex " + std::to_string(v0 + i) + ": " + p.name + ": " +
                      what);
      }
    }
  }
  if (!header.moreElements) {
    char extra = 0;
    // Asking for a single byte is enough to tell whether anything follows the vertices.
    if (readBytes(file, &extra, 1) > 0)
      throw Error(file.path + ": vertex " + std::to_string(header.vertexCount) +
                  ": data after the last vertex (the header declares " +
                  std::to_string(header.vertexCount) + " vertices and nothing after them)");
  }
}

}  // namespace

// `out` must have room for header.vertexCount points; no bound is checked here.
void readPlyVertices(InputFile& file, const PlyHeader& header, CloudPoint* out) {
  readVertices(file, header, [out](std::uint64_t v) -> CloudPoint& { return out[v]; });
}

void readPlyVertices(InputFile& file, const PlyHeader& header, std::vector<CloudPoint>& out) {
  // Starting from empty makes vertex 0 trigger the first growth.
  out.clear();
  readVertices(file, header, [&](std::uint64_t v) -> CloudPoint& {
    // For 100000 vertices the size goes from 0 to 65536 and then to 100000. The cap at vertexCount
    // means the vector ends at exactly that size, with no trimming. Growing can move the points,
    // so a reference from this function holds only until the next call; readVertices finishes one
    // vertex before asking for another.
    if (v >= out.size()) {
      // Doubling from what has arrived: never more than twice the vertices read.
      const std::uint64_t grown = std::max<std::uint64_t>(std::uint64_t{1} << 16, 2 * out.size());
      out.resize(static_cast<std::size_t>(std::min(header.vertexCount, grown)));
    }
    return out[v];
  });
}

}  // namespace korvane::merge
