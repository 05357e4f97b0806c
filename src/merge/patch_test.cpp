/*
 * Runs the patch reader on small texts written to a temporary file, always header first and then
 * patches, against a cloud of two vertices. Good input is judged by the masks it yields, malformed
 * input by the exact message with its line number.
 */
#include "merge/patch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/error.h"
#include "util/test_support.h"

namespace korvane::merge {
namespace {

// The reader compares only the positions with the patch text; the normals and colours here play no
// part.
const std::vector<CloudPoint> kPoints = {
    {{55.052230834960938f, 4.25f, 15.9f}, {0, 1, 0}, {1, 2, 3}}, {{1, 2, 3}, {0, 0, 1}, {4, 5, 6}}};

// Two patches as pmvs2 writes them: the first seen well in 33 46 27 and maybe in
// 12; the second only in 46, with its lists broken over lines differently.
const std::string kPatches =
    "PATCHES\n2\n"
    "PATCHS\n55.052230834960938 4.25 15.9 1\n0 1 0 0\n0.97 0.04 0.59\n3\n33 46 27 \n1\n12 \n\n\n"
    "PATCHS\n1 2 3 1\n0 0 1 0\n0.9 0.03 0.5\n1 46\n0\n\n\n";

// Reads `text` as the patches of kPoints with overlap cameras 12, 27 and 40;
// returns the masks.
std::vector<std::uint64_t> readMasks(const std::string& text, int cameras = 50) {
  // Declared before `file`, so the directory is destroyed after it.
  TempDir dir;
  InputFile file = openInput(dir.write("c.patch", text));
  const std::uint64_t lines = readPatchHeader(file, kPoints.size(), "c.ply");
  std::vector<std::uint64_t> masks(kPoints.size());
  std::vector<PatchRank> ranks(kPoints.size());
  // The overlap cameras must be in ascending order; their indices 0, 1 and 2 become the bits of
  // each mask.
  readPatches(file, lines, kPoints.size(), kPoints.data(), {12, 27, 40}, cameras, masks.data(),
              ranks.data());
  return masks;
}

// Returns the message from the line number on, since the directory in front of the name varies.
// The 9 is the length of "c.patch: "; a message without that text comes back whole.
std::string readError(const std::string& text) {
  try {
    readMasks(text);
  } catch (const Error& e) {
    const std::string message = e.what();
    const std::size_t at = message.find("c.patch: ");
    return at == std::string::npos ? message : message.substr(at + 9);
  }
  // Matches no expected message, so a malformed text that is accepted fails its case.
  return "no error";
}

TEST(Patch, MarksTheOverlapCamerasEachPatchLists) {
  const std::vector<std::uint64_t> masks = readMasks(kPatches);
  // Camera 12 is index 0 and 27 is index 1, giving bits 0 and 1; 40 is not listed, so bit 2 stays
  // clear.
  EXPECT_EQ(masks[0],
            0b011u);  // 27 (good agreement) and 12 (further images); 33, 46 are no overlap cameras
  EXPECT_EQ(masks[1], 0u);
}

TEST(Patch, RefusesEveryMalformedPatchFile) {
  const std::string second = "PATCHS\n1 2 3 1\n0 0 1 0\n0.9 0.03 0.5\n1 46\n0\n";
  const std::string first = kPatches.substr(0, kPatches.find(second));
  const struct {
    std::string text, message;
  } cases[] = {
      {"", "the file is empty (expected 'PATCHES')"},
      {"PATCHES\n", "line 2: the file ends before the patch count"},
      {"PATCH\n2\n", "line 1: not a pmvs2 patch file (expected 'PATCHES', found 'PATCH')"},
      {"PATCHES\n2x\n", "line 2: expected the patch count, found '2x'"},
      {"PATCHES\n3\n", "line 2: 3 patches, but c.ply holds 2 vertices"},
      {first + "PATCH\n", "line 13: patch 1: expected 'PATCHS', found 'PATCH'"},
      {first + "PATCHS\n1 2 x 1\n",
       "line 14: patch 1: expected a finite number for its z, found 'x'"},
      {first + "PATCHS\n1 2 3 1\n0 0 nan 0\n",
       "line 15: patch 1: expected a finite number for its nz, found 'nan'"},
      {first + "PATCHS\n1 2 3.5 1\n0 0 1 0\n0.9 0.03 0.5\n1 46\n0\n",
       "line 14: patch 1: its position differs from vertex 1 of the cloud"},
      {first + "PATCHS\n1 2 3 1\n0 0 1 0\n0.9 0.03 0.5\n1 50\n0\n",
       "line 17: patch 1: image 50 out of range (50 cameras)"},
      {first + "PATCHS\n1 2 3 1\n0 0 1 0\n0.9 0.03 0.5\n-1\n",
       "line 17: patch 1: its number of images -1 is not in 0..50 (the cameras)"},
      {first + "PATCHS\n1 2 3 1\n0 0 1 0\n0.9 0.03 0.5\n1 4.5\n",
       "line 17: patch 1: expected an integer for its image number, found '4.5'"},
      {first + "PATCHS\n1 2 3 1\n0 0 1 0\n0.9 0.03 0.5\n2 46\n",
       "line 18: patch 1: the file ends before its image number"},
      {first, "line 13: patch 1: the file ends before its 'PATCHS'"},
      {kPatches + "PATCHS\n", "line 21: data after the last patch (the file declares 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(readError(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace korvane::merge
