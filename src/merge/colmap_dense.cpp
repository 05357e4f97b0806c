/*
 * Reads a COLMAP dense model, turns the image positions of a visibility file into image ids, and
 * builds the bytes of one merged model. Camera and image records are kept as raw bytes and copied
 * through, so only the fields needed for checks and lookups are decoded. The model has to be read
 * first, because its image order gives the positions in the visibility file their meaning. Reads
 * go through Bytes, which turns a short read into an Error naming the file and the record.
 */
#include "merge/colmap_dense.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "util/error.h"

namespace korvane::merge {
namespace {

// The parameters of COLMAP's camera models, by model id.
constexpr int kCameraParams[] = {3, 4, 4, 5, 8, 8, 12, 5, 4, 5, 12};

// Holds the file by reference, so reads continue from wherever it stands. Callers set `what`
// before each record.
struct Bytes {
  InputFile& file;
  std::string what;  // the record being read, for the message

  void read(void* out, std::size_t n) {
    if (readBytes(file, static_cast<char*>(out), n) != n)
      throw Error(file.path + ": the file ends in " + what);
  }
  template <typename T>
  T value() {
    T v{};
    read(&v, sizeof v);
    return v;
  }
};

static_assert(std::endian::native == std::endian::little, "COLMAP's files are little-endian");

}  // namespace

DenseModel readDenseModel(const std::string& dir) {
  DenseModel model;
  {
    InputFile file = openInput(dir + "cameras.bin");
    Bytes in{file, "the camera count"};
    const auto n = in.value<std::uint64_t>();
    for (std::uint64_t c = 0; c < n; ++c) {
      in.what = "camera " + std::to_string(c);
      // Fixed part of a camera: id at byte 0, model id at 4, then width and height as 8-byte
      // integers.
      std::string record(24, '\0');
      in.read(record.data(), 24);
      std::int32_t modelId = 0;
      std::memcpy(&modelId, record.data() + 4, 4);
      if (modelId < 0 || modelId >= static_cast<int>(std::size(kCameraParams)))
        throw Error(file.path + ": camera " + std::to_string(c) + ": unknown camera model " +
                    std::to_string(modelId));
      // Parameters are 8-byte doubles: model 1 has 4 of them, so its record grows from 24 to 56
      // bytes.
      const std::size_t params = 8 * static_cast<std::size_t>(kCameraParams[modelId]);
      record.resize(24 + params);
      in.read(record.data() + 24, params);
      std::uint32_t id = 0;
      std::memcpy(&id, record.data(), 4);
      model.cameras.emplace(id, std::move(record));
    }
  }
  InputFile file = openInput(dir + "images.bin");
  Bytes in{file, "the image count"};
  const auto n = in.value<std::uint64_t>();
  // An image takes at least 64 bytes, so a count the file cannot hold fails here, before the loop.
  if (n > remainingBytes(file) / 64)
    throw Error(file.path + ": " + std::to_string(n) + " images do not fit the file");
  for (std::uint64_t i = 0; i < n; ++i) {
    in.what = "image " + std::to_string(i);
    std::string record(64, '\0');  // id, 7 doubles of the pose, camera id
    in.read(record.data(), 64);
    // Starting at 1 forces the first read. The terminating 0 is stored too, since the record is
    // later written back as it is.
    for (char c = 1; c != 0;) {
      in.read(&c, 1);
      record.push_back(c);
    }
    std::uint32_t id = 0, camera = 0;
    std::memcpy(&id, record.data(), 4);
    std::memcpy(&camera, record.data() + 60, 4);
    if (!model.cameras.count(camera))
      throw Error(file.path + ": image " + std::to_string(i) + ": camera " +
                  std::to_string(camera) + " is not in cameras.bin");
    const auto points = in.value<std::uint64_t>();
    // A 2-D point takes 24 bytes. Dividing first keeps points * 24 from overflowing on a corrupt
    // count.
    if (points > remainingBytes(file) / 24 || !skipBytes(file, points * 24))
      throw Error(file.path + ": the file ends in image " + std::to_string(i));
    model.imageIds.push_back(id);
    model.imageRecords.push_back(std::move(record));
  }
  return model;
}

void readVisibility(InputFile& file, std::uint64_t count, const DenseModel& model,
                    const std::vector<int>& overlapCameras, std::vector<std::uint64_t>& begin,
                    std::vector<std::uint32_t>& ids, std::uint64_t* masks, PatchRank* ranks) {
  Bytes in{file, "the point count"};
  const auto declared = in.value<std::uint64_t>();
  if (declared != count)
    throw Error(file.path + ": " + std::to_string(declared) + " points, the cloud holds " +
                std::to_string(count));
  // The first range starts at 0, which fits when ids comes in empty.
  begin.assign(1, 0);
  begin.reserve(count + 1);
  const std::size_t images = model.imageIds.size();
  for (std::uint64_t i = 0; i < count; ++i) {
    in.what = "point " + std::to_string(i);
    const auto n = in.value<std::uint32_t>();
    if (n > images)
      throw Error(file.path + ": point " + std::to_string(i) + ": " + std::to_string(n) +
                  " images, the model holds " + std::to_string(images));
    std::uint64_t mask = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      const auto at = in.value<std::uint32_t>();
      if (at >= images)
        throw Error(file.path + ": point " + std::to_string(i) + ": image " + std::to_string(at) +
                    " out of range (" + std::to_string(images) + " images)");
      const std::uint32_t id = model.imageIds[at];
      ids.push_back(id);
      const auto it =
          std::lower_bound(overlapCameras.begin(), overlapCameras.end(), static_cast<int>(id));
      // The search needs overlapCameras ascending. With {4, 6}, id 6 sits at position 1 and sets
      // bit 1; positions 0 and 64 share bit 0.
      if (it != overlapCameras.end() && *it == static_cast<int>(id))
        mask |= std::uint64_t{1} << ((it - overlapCameras.begin()) % 64);
    }
    begin.push_back(ids.size());
    masks[i] = mask;
    // The second value is 0 for every point, so these ranks differ by image count alone.
    ranks[i] = PatchRank{n, 0};
  }
  char extra = 0;
  if (readBytes(file, &extra, 1) != 0)
    throw Error(file.path + ": data after the last point (the file declares " +
                std::to_string(count) + ")");
}

std::map<std::string, std::string> mergedModelFiles(const std::vector<DenseModel>& models,
                                                    std::vector<std::uint32_t>& imageIds) {
  // Ordered maps give ascending ids, and emplace keeps the first record of a repeated id. The
  // pointers refer into models, so nothing is copied until the output is assembled.
  std::map<std::uint32_t, const std::string*> images;
  std::map<std::uint32_t, const std::string*> cameras;
  for (const DenseModel& m : models) {
    for (std::size_t i = 0; i < m.imageIds.size(); ++i)
      images.emplace(m.imageIds[i], &m.imageRecords[i]);
    for (const auto& [id, record] : m.cameras) cameras.emplace(id, &record);
  }
  const auto count = [](std::string& out, std::uint64_t n) {
    out.append(reinterpret_cast<const char*>(&n), 8);
  };
  std::map<std::string, std::string> files;
  std::string& cameraFile = files["cameras.bin"];
  count(cameraFile, cameras.size());
  for (const auto& [id, record] : cameras) cameraFile += *record;
  std::string& imageFile = files["images.bin"];
  count(imageFile, images.size());
  imageIds.clear();
  for (const auto& [id, record] : images) {
    imageFile += *record;
    // The kept record stops after the name, so this count completes it; without it a reader would
    // take the next image's bytes for the count.
    count(imageFile, 0);  // no 2D points
    imageIds.push_back(id);
  }
  count(files["points3D.bin"], 0);
  return files;
}

}  // namespace korvane::merge
