#pragma once

#include <cstdint>
#include <vector>

#include "merge/input.h"
#include "merge/ply.h"

namespace korvane::merge {

// Reads the start of a pmvs2 patch file, "PATCHES" and the patch count, and
// checks the count against `expected` (the vertices of the cloud it belongs to).
// Leaves `file` at the first patch and returns the lines read. Throws Error
// "<file>: line N: ...".
std::uint64_t readPatchHeader(InputFile& file, std::uint64_t expected, const std::string& plyPath);

// Reads `count` patches after the header (`linesRead` lines). Each is "PATCHS", its position x y z
// w, its normal nx ny nz w, "score debug debug", the number and global numbers of the images that
// see it with good agreement, then the number and numbers of further images where it may be
// visible; line breaks between the values do not matter. For patch i, masks[i] gets bit (k mod 64)
// set for every listed image that is overlapCameras[k] (ascending global numbers). The position
// must match points[i] of the cloud (to a relative 1e-5). Throws Error "<file>: line N: patch i:
// ..." for a value that is not a number, an image number outside [0, cameraCount), or the file
// ending early. ranks[i] gets the patch's number of images with good agreement and its score.
void readPatches(InputFile& file, std::uint64_t linesRead, std::uint64_t count,
                 const CloudPoint* points, const std::vector<int>& overlapCameras, int cameraCount,
                 std::uint64_t* masks, PatchRank* ranks);

}  // namespace korvane::merge
