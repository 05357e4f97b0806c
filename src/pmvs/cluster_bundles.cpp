#include "pmvs/cluster_bundles.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "clustering/clustering.h"
#include "scene/bundle_writer.h"
#include "util/error.h"
#include "util/format.h"
#include "util/output_file.h"
#include "util/output_names.h"
#include "util/parallel.h"
#include "util/scratch_pool.h"

namespace korvane {
namespace {

void flushChunk(OutputFile& file, std::string& text) {
  if (text.size() < kOutputPieceBytes) return;
  writeOutput(file, text);
  text.clear();
}

// Working arrays of one cluster writer. `counts` and `localPos` are back to all
// 0 and all -1 whenever a cluster is done, so that each cluster pays only for
// the entries its members touch.
struct Scratch {
  std::vector<std::uint8_t> counts;  // per point: observations by the current members, up to 2
  std::vector<int> localPos;         // per camera: position in the current cluster, or -1
  std::vector<int> touched;          // points whose count is not 0
  std::string text;
};

void writeCluster(std::size_t i, const std::vector<int>& members, const std::vector<int>& counts,
                  const Scene& scene, const std::string& outputDir, Scratch& s) {
  const std::vector<Camera>& cameras = scene.cameras;
  const std::vector<Point3D>& points = scene.points;
  for (std::size_t j = 0; j < members.size(); ++j) s.localPos[members[j]] = static_cast<int>(j);

  // Points in time proportional to the members' observations: count (only "at
  // least twice" matters, so a byte per point will do), then keep the touched
  // points seen at least twice.
  s.touched.clear();
  for (int q : members) {
    for (int p : cameras[q].points) {
      if (p < 0 || static_cast<std::size_t>(p) >= points.size())
        throw InternalError("camera " + std::to_string(q) + " observes point " + std::to_string(p) +
                            ", which the scene does not hold");
      std::uint8_t& count = s.counts[p];
      if (count == 0) s.touched.push_back(p);
      if (count < 2) ++count;
    }
  }
  std::size_t selected = 0;
  for (int p : s.touched) {
    if (s.counts[p] > 1) s.touched[selected++] = p;
    s.counts[p] = 0;
  }
  s.touched.resize(selected);
  std::sort(s.touched.begin(), s.touched.end());

  OutputFile bundle = createOutput(outputDir + clusterBundleName(i));
  std::string& text = s.text;
  text.clear();
  appendBundleHeader(text, members.size(), s.touched.size());
  for (int q : members) {
    appendBundleCamera(text, cameras[q]);
    flushChunk(bundle, text);
  }
  for (int p : s.touched) {
    const auto at = static_cast<std::size_t>(p);
    appendBundlePoint(text, points[p], viewsOf(scene, at), placesOf(scene, at), s.localPos);
    flushChunk(bundle, text);
  }
  writeOutput(bundle, text);
  commitOutput(bundle);

  text.clear();
  for (int q : members) {
    text += cameras[q].name;
    text.push_back('\n');
  }
  writeWholeOutput(outputDir + clusterListName(i), text);

  text.clear();
  for (std::size_t j = 0; j < members.size(); ++j) {
    if (counts[members[j]] > 1) {
      appendUnsigned(text, j);
      text.push_back('\n');
    }
  }
  writeWholeOutput(outputDir + clusterOverlapsName(i), text);

  for (int q : members) s.localPos[q] = -1;
}

}  // namespace

void writeClusterBundles(const Clusters& clusters, const Scene& scene, const std::string& outputDir,
                         int threads, StageCounter* counter) {
  const std::vector<Camera>& cameras = scene.cameras;
  const std::vector<Point3D>& points = scene.points;
  if (clusters.labels.size() > cameras.size())
    throw InternalError("the clusters name " + std::to_string(clusters.labels.size()) +
                        " cameras but the scene holds " + std::to_string(cameras.size()));
  if (!scene.placesRead || scene.viewStart.size() != points.size() + 1 ||
      scene.places.size() != scene.views.size())
    throw InternalError("the cluster bundles need the places of the views");
  const std::vector<int> counts = clusterCounts(clusters);
  // At most one scratch per thread is ever made.
  ScratchPool<Scratch> pool;
  const auto makeScratch = [&] {
    auto s = std::make_unique<Scratch>();
    s->counts.assign(points.size(), 0);
    s->localPos.assign(cameras.size(), -1);
    return s;
  };
  startCounting(counter, clusters.members.size());
  parallelFor(clusters.members.size(), threads, [&](std::size_t i) {
    std::unique_ptr<Scratch> scratch = pool.acquire(makeScratch);
    writeCluster(i, clusters.members[i], counts, scene, outputDir, *scratch);
    pool.release(std::move(scratch));
    count(counter, 1);
  });
}

}  // namespace korvane
