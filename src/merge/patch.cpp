/*
 * Parses the text patch file that belongs to a point cloud, in two steps on one InputFile.
 * readPatchHeader consumes the opening word and the count and returns how many lines it used;
 * readPatches must come next and takes that number, so that its messages go on counting from
 * there. Past the header the text is a stream of words, and a line matters only for error
 * messages. Results go into arrays of the caller, indexed by patch, and the first problem throws,
 * with the entries of earlier patches already written.
 */
#include "merge/patch.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "util/error.h"

namespace korvane::merge {
namespace {

// The words of a file one by one, with the number of the line each is on.
struct WordStream {
  InputFile& file;
  std::uint64_t lineNo = 0;
  std::vector<std::string_view> words;
  std::size_t next = 0;

  // Loops instead of testing once, because a blank line gives no words and the next line must then
  // be tried. Returns false only when the input has no further line, and lineNo then stays at the
  // last line read.
  bool nextWord(std::string_view& word) {
    while (next == words.size()) {
      std::string_view line;
      if (!readLine(file, line)) return false;
      ++lineNo;
      splitWords(line, words);
      next = 0;
    }
    word = words[next++];
    return true;
  }
};

[[noreturn]] void fail(const WordStream& in, const std::string& what) {
  throw Error(in.file.path + ": line " + std::to_string(std::max<std::uint64_t>(in.lineNo, 1)) +
              ": " + what);
}

std::string patchAt(std::uint64_t i) { return "patch " + std::to_string(i) + ": "; }

// Throws when the words run out, so number and integer need no end test of their own. The line
// named is the one after the last line read, where the missing word would have stood.
std::string_view word(WordStream& in, std::uint64_t patch, const char* what) {
  std::string_view w;
  if (!in.nextWord(w))
    throw Error(in.file.path + ": line " + std::to_string(in.lineNo + 1) + ": " + patchAt(patch) +
                "the file ends before its " + what);
  return w;
}

float number(WordStream& in, std::uint64_t patch, const char* what) {
  const std::string_view w = word(in, patch, what);
  double value = 0;
  const char* first = w.data();
  const char* last = w.data() + w.size();
  // std::from_chars takes a leading '-' but not a '+', so the plus is stepped over here.
  if (first != last && *first == '+') ++first;
  const auto res = std::from_chars(first, last, value);
  // The end pointer must reach the end of the word, or "3x" would pass as 3. The finite test is
  // needed because from_chars also accepts "nan" and "inf".
  if (res.ec != std::errc() || res.ptr != last || !std::isfinite(value))
    fail(in, patchAt(patch) + "expected a finite number for its " + what + ", found " + quoted(w));
  return static_cast<float>(value);
}

long long integer(WordStream& in, std::uint64_t patch, const char* what) {
  const std::string_view w = word(in, patch, what);
  long long value = 0;
  const auto res = std::from_chars(w.data(), w.data() + w.size(), value);
  if (res.ec != std::errc() || res.ptr != w.data() + w.size())
    fail(in, patchAt(patch) + "expected an integer for its " + what + ", found " + quoted(w));
  return value;
}

// The tolerance scales with the larger magnitude but never drops below 1e-5, so coordinates near
// zero are compared absolutely. At 55.05 a difference of about 0.00055 passes; at 0.01 only
// 0.00001 does.
bool samePosition(float a, float b) {
  return std::fabs(a - b) <= 1e-5f * std::max({1.0f, std::fabs(a), std::fabs(b)});
}

}  // namespace

std::uint64_t readPatchHeader(InputFile& file, std::uint64_t expected, const std::string& plyPath) {
  std::string_view line;
  std::vector<std::string_view> words;
  std::uint64_t lineNo = 0;
  auto nextLine = [&](const char* what) {
    // Blank lines are skipped but still counted, so after this returns words[0] exists and lineNo
    // is the real line in the file.
    do {
      if (!readLine(file, line)) {
        if (lineNo == 0) throw Error(file.path + ": the file is empty (expected 'PATCHES')");
        throw Error(file.path + ": line " + std::to_string(lineNo + 1) + ": the file ends before " +
                    what);
      }
      ++lineNo;
      splitWords(line, words);
    } while (words.empty());
  };
  nextLine("'PATCHES'");
  if (words.size() != 1 || words[0] != "PATCHES")
    throw Error(file.path + ": line " + std::to_string(lineNo) +
                ": not a pmvs2 patch file (expected 'PATCHES', found " + quoted(line) + ")");
  nextLine("the patch count");
  std::uint64_t count = 0;
  const auto res = std::from_chars(words[0].data(), words[0].data() + words[0].size(), count);
  // The count must stand alone on its line. Parsing into an unsigned type refuses "-1", the end
  // pointer refuses "2x", and the error code catches a number too large for 64 bits.
  if (words.size() != 1 || res.ec != std::errc() || res.ptr != words[0].data() + words[0].size())
    throw Error(file.path + ": line " + std::to_string(lineNo) +
                ": expected the patch count, found " + quoted(line));
  // Patch i is later matched with vertex i, which needs equal counts.
  if (count != expected)
    throw Error(file.path + ": line " + std::to_string(lineNo) + ": " + std::to_string(count) +
                " patches, but " + printable(plyPath) + " holds " + std::to_string(expected) +
                " vertices");
  return lineNo;
}

void readPatches(InputFile& file, std::uint64_t linesRead, std::uint64_t count,
                 const CloudPoint* points, const std::vector<int>& overlapCameras, int cameraCount,
                 std::uint64_t* masks, PatchRank* ranks) {
  // points, masks and ranks must each have room for `count` entries.
  WordStream in{file, 0, {}, 0};
  in.lineNo = linesRead;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string_view head = word(in, i, "'PATCHS'");
    if (head != "PATCHS") fail(in, patchAt(i) + "expected 'PATCHS', found " + quoted(head));
    const std::uint64_t positionLine = in.lineNo + 1;
    float position[3];
    position[0] = number(in, i, "x");
    position[1] = number(in, i, "y");
    position[2] = number(in, i, "z");
    // Values that are not kept are still read as numbers, which keeps the stream in step and
    // refuses malformed ones.
    number(in, i, "position's w");
    for (const char* what : {"nx", "ny", "nz", "normal's w"}) number(in, i, what);
    ranks[i].quality = number(in, i, "score");
    for (const char* what : {"first debug value", "second debug value"}) number(in, i, what);
    for (int k = 0; k < 3; ++k) {
      if (!samePosition(position[k], points[i].position[k]))
        throw Error(file.path + ": line " + std::to_string(positionLine) + ": " + patchAt(i) +
                    "its position differs from vertex " + std::to_string(i) + " of the cloud");
    }
    std::uint64_t mask = 0;
    for (const char* what : {"number of images", "number of further images"}) {
      const long long n = integer(in, i, what);
      // The upper bound is inclusive for a count and exclusive for an image number: with 50
      // cameras, 50 images are allowed but image 50 is not.
      if (n < 0 || n > cameraCount)
        fail(in, patchAt(i) + "its " + what + " " + std::to_string(n) + " is not in 0.." +
                     std::to_string(cameraCount) + " (the cameras)");
      // Only the first list counts towards the rank, while both lists feed the mask.
      if (std::string_view(what) == "number of images")
        ranks[i].images = static_cast<std::uint32_t>(n);
      for (long long k = 0; k < n; ++k) {
        const long long image = integer(in, i, "image number");
        if (image < 0 || image >= cameraCount)
          fail(in, patchAt(i) + "image " + std::to_string(image) + " out of range (" +
                       std::to_string(cameraCount) + " cameras)");
        // The binary search relies on overlapCameras being ascending. With {12, 27, 40}, image 27
        // is found at index 1 and sets bit 1, while 33 lands on 40, differs and is ignored. Index
        // 64 shares bit 0 with index 0, and an image listed twice sets the same bit again.
        const auto it = std::lower_bound(overlapCameras.begin(), overlapCameras.end(), image);
        if (it != overlapCameras.end() && *it == image)
          mask |= std::uint64_t{1} << ((it - overlapCameras.begin()) % 64);
      }
    }
    masks[i] = mask;
  }
  std::string_view rest;
  // nextWord passes over blank lines, so they may trail the last patch; a further word is an
  // error.
  if (in.nextWord(rest))
    fail(in, "data after the last patch (the file declares " + std::to_string(count) + ")");
}

}  // namespace korvane::merge
