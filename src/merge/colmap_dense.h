#pragma once

// COLMAP's side of a merge: the images of each cluster's dense workspace (the
// undistorted model image_undistorter wrote in dense/cluster_<i>/sparse/), the
// visibility file stereo_fusion writes beside fused.ply, and the model of the
// merged workspace that COLMAP's meshers read.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "merge/input.h"
#include "merge/ply.h"

namespace korvane::merge {

// The registered images of a binary COLMAP model, in the order of its images.bin:
// the order in which stereo_fusion numbers them in fused.ply.vis.
struct DenseModel {
  std::vector<std::uint32_t> imageIds;
  // Per image, its images.bin record up to and including the name's terminating
  // 0 (id, pose, camera id, name): what the merged model repeats.
  std::vector<std::string> imageRecords;
  std::map<std::uint32_t, std::string> cameras;  // camera id -> its cameras.bin record
};

// Reads cameras.bin and images.bin of the model in folder `dir` (ending in "/").
// Throws Error naming the file for one that is missing, cut short or holds an
// unknown camera model.
DenseModel readDenseModel(const std::string& dir);

// Reads fused.ply.vis: a little-endian uint64 point count (which must be `count`),
// then per point a uint32 n and n uint32 image positions in `model`. For point i
// the images' ids go to ids[begin[i] .. begin[i + 1]) (begin gets count + 1 entries,
// the first 0; ids grows), masks[i] gets bit (k mod 64) for each image that is
// overlapCameras[k] (ascending ids) and ranks[i] the number of images. Throws Error
// "<file>: point i: ..." for a position out of range or the file ending early or
// running on.
void readVisibility(InputFile& file, std::uint64_t count, const DenseModel& model,
                    const std::vector<int>& overlapCameras, std::vector<std::uint64_t>& begin,
                    std::vector<std::uint32_t>& ids, std::uint64_t* masks, PatchRank* ranks);

// The three files of a binary model holding the images of `models` (each id once,
// ascending, with no 2D points) and their cameras, and no 3D point: the model the
// merged fused.ply.vis numbers its images in. Keyed by file name.
std::map<std::string, std::string> mergedModelFiles(const std::vector<DenseModel>& models,
                                                    std::vector<std::uint32_t>& imageIds);

}  // namespace korvane::merge
