/*
 * Turns the options, the input and the resulting clustering of one part into byte strings and
 * back. The bytes carry no field names, so each decoder must read the fields in the order and
 * widths its encoder wrote them, and a change to one needs the same change in the other. Decoders
 * check counts against the data already read or the message size before making room for them, and
 * throw std::runtime_error on a mismatch. The options decoder reads from a caller's reader and
 * leaves it just past the options, while the other two take a whole message and insist that it
 * ends where they do.
 */
#include "app/part_message.h"

#include <cstdint>
#include <stdexcept>

#include "app/message.h"

namespace korvane {
namespace {

// The outer count goes first, then each inner list through putVector; empty lists are written too,
// so positions survive the trip.
void putLists(ByteWriter& writer, const std::vector<std::vector<int>>& lists) {
  writer.put<std::uint64_t>(lists.size());
  for (const auto& list : lists) writer.putVector(list);
}

// The count is checked before the vector is allocated: a message of 40 bytes can hold at most 40 /
// 8 = 5 lists, so a larger count throws instead of asking for a huge allocation.
std::vector<std::vector<int>> getLists(ByteReader& reader) {
  const auto count = reader.get<std::uint64_t>();
  // Every list takes at least its count: a count the bytes cannot hold is a cut message.
  if (count > reader.bytes.size() / sizeof(std::uint64_t))
    throw std::runtime_error("message cut short");
  std::vector<std::vector<int>> lists(count);
  for (auto& list : lists) list = reader.getVector<int>();
  return lists;
}

// Bytes left over mean that writer and reader disagree on the layout, even if every field so far
// looked plausible.
void requireEnd(const ByteReader& reader) {
  if (!reader.atEnd()) throw std::runtime_error("message runs on past its end");
}

}  // namespace

std::string encodePartOptions(const PartOptions& options) {
  ByteWriter writer;
  const ClusteringOptions& c = options.clustering;
  // The decoder lists the same four fields in this same order; swapping two in one place would
  // exchange their values without an error.
  for (int value : {c.maxSize, c.minSize, c.overlap, c.cap}) writer.put<std::int32_t>(value);
  writer.put<std::int32_t>(options.similarity == SimilarityMode::Shared ? 1 : 0);
  // A member of a local is not moved implicitly on return, so without std::move the whole buffer
  // would be copied.
  return std::move(writer.bytes);
}

PartOptions decodePartOptions(ByteReader& reader) {
  PartOptions options;
  ClusteringOptions& c = options.clustering;
  for (int* value : {&c.maxSize, &c.minSize, &c.overlap, &c.cap})
    *value = reader.get<std::int32_t>();
  // Only 1 means Shared; any other number decodes as Union.
  options.similarity =
      reader.get<std::int32_t>() == 1 ? SimilarityMode::Shared : SimilarityMode::Union;
  // The thread count is not part of the message, so a decoded set of options works with one thread
  // whatever the sender used.
  c.threads = 1;
  return options;
}

std::string encodePartInput(const PartInput& part) {
  ByteWriter writer;
  writer.put<std::int32_t>(part.part);
  writer.put<std::int32_t>(part.sceneCamera0);
  writer.putVector(part.cameraIds);
  writer.putVector(part.pointIds);
  // Camera ids are not sent: the decoder numbers the cameras by their position.
  writer.put<std::uint64_t>(part.cameras.size());
  for (const Camera& camera : part.cameras) {
    writer.put(camera.C);
    writer.putVector(camera.points);
  }
  writer.put<std::uint64_t>(part.points.size());
  for (const Point3D& point : part.points) {
    writer.put(point.x);
    writer.put(point.y);
    writer.put(point.z);
  }
  // The width written here follows from the field's type, and the decoder reads 64 bits for each
  // budget value, so the types have to stay in step.
  writer.put(part.budgetFixed);
  writer.put(part.budgetLimit);
  writer.putVector(part.cost);
  writer.putVector(part.peak);
  return std::move(writer.bytes);
}

PartInput decodePartInput(std::string_view bytes) {
  ByteReader reader(bytes);
  PartInput part;
  part.part = reader.get<std::int32_t>();
  part.sceneCamera0 = reader.get<std::int32_t>();
  part.cameraIds = reader.getVector<int>();
  part.pointIds = reader.getVector<int>();
  const auto cameras = reader.get<std::uint64_t>();
  // The ids have already been read from the bytes, so matching their number also bounds the resize
  // below.
  if (cameras != part.cameraIds.size()) throw std::runtime_error("message cameras do not match");
  part.cameras.resize(cameras);
  for (std::size_t k = 0; k < cameras; ++k) {
    Camera& camera = part.cameras[k];
    camera.id = static_cast<int>(k);
    camera.C = reader.get<std::array<float, 3>>();
    camera.points = reader.getVector<int>();
  }
  const auto points = reader.get<std::uint64_t>();
  if (points != part.pointIds.size()) throw std::runtime_error("message points do not match");
  part.points.resize(points);
  for (Point3D& point : part.points) {
    point.x = reader.get<float>();
    point.y = reader.get<float>();
    point.z = reader.get<float>();
  }
  part.budgetFixed = reader.get<std::uint64_t>();
  part.budgetLimit = reader.get<std::uint64_t>();
  part.cost = reader.getVector<std::uint64_t>();
  part.peak = reader.getVector<std::uint64_t>();
  // Costs and peaks run in parallel. With a limit above 0 there must be one of each per camera;
  // with a limit of 0 both may be empty.
  if (part.cost.size() != part.peak.size() ||
      (part.budgetLimit > 0 && part.cost.size() != part.cameraIds.size())) {
    throw std::runtime_error("message costs do not match");
  }
  requireEnd(reader);
  return part;
}

std::string encodePartClustering(const PartClustering& clustering) {
  ByteWriter writer;
  writer.putVector(clustering.labels);
  putLists(writer, clustering.members);
  putLists(writer, clustering.overlaps);
  // Candidates nest three deep: per cluster, per overlap camera of that cluster, then that
  // camera's ranking.
  writer.put<std::uint64_t>(clustering.candidates.size());
  for (const auto& cluster : clustering.candidates) {
    writer.put<std::uint64_t>(cluster.size());
    for (const auto& ranking : cluster) {
      writer.put<std::uint64_t>(ranking.size());
      // Field by field: the struct's padding would carry stray bytes.
      for (const ClusterCandidate& c : ranking) {
        writer.put<std::int32_t>(c.cluster);
        writer.put(c.similarity);
        writer.put<std::int32_t>(c.camera);
      }
    }
  }
  return std::move(writer.bytes);
}

PartClustering decodePartClustering(std::string_view bytes) {
  ByteReader reader(bytes);
  PartClustering clustering;
  clustering.labels = reader.getVector<int>();
  clustering.members = getLists(reader);
  clustering.overlaps = getLists(reader);
  const auto clusters = reader.get<std::uint64_t>();
  // Candidates run parallel to overlaps, first by cluster and then, below, by camera within the
  // cluster; code indexing both together depends on it.
  if (clusters != clustering.overlaps.size())
    throw std::runtime_error("message clusters do not match");
  clustering.candidates.resize(clusters);
  for (std::size_t r = 0; r < clusters; ++r) {
    const auto choices = reader.get<std::uint64_t>();
    if (choices != clustering.overlaps[r].size())
      throw std::runtime_error("message overlap cameras do not match");
    clustering.candidates[r].resize(choices);
    for (auto& ranking : clustering.candidates[r]) {
      const auto count = reader.get<std::uint64_t>();
      // The size of one candidate as written, 4 + 8 + 4 = 16 bytes, not sizeof the struct. With 40
      // bytes left, a ranking can claim at most 2 candidates. A field added to the encoder has to
      // be added here too.
      constexpr std::size_t kCandidateBytes = 2 * sizeof(std::int32_t) + sizeof(double);
      if (count > (reader.bytes.size() - reader.position) / kCandidateBytes)
        throw std::runtime_error("message cut short");
      ranking.resize(count);
      for (ClusterCandidate& c : ranking) {
        c.cluster = reader.get<std::int32_t>();
        c.similarity = reader.get<double>();
        c.camera = reader.get<std::int32_t>();
      }
    }
  }
  requireEnd(reader);
  return clustering;
}

}  // namespace korvane
