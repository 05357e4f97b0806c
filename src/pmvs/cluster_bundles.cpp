#include "pmvs/cluster_bundles.h"

#include <algorithm>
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

// Working arrays of one cluster writer, sized by a cluster, never by the scene but
// for `localPos`, which is back to all -1 whenever a cluster is done.
struct Scratch {
  std::vector<int> seen;      // the members' observations in the points written now
  std::vector<int> selected;  // of them, the points observed at least twice, ascending
  std::vector<int> localPos;  // per camera: position in the current cluster, or -1
  std::string text;
};

// The points of [first, end) that the members' lists name at least twice, ascending,
// into s.selected. A cluster's observations sorted cost less than a counter per point
// and thread, which a scene of a hundred million points makes large.
void selectPoints(const std::vector<int>& members, const Scene& scene, int first, int end,
                  bool whole, Scratch& s) {
  const std::vector<Camera>& cameras = scene.cameras;
  s.seen.clear();
  for (int q : members) {
    const std::vector<int>& points = cameras[q].points;
    if (whole) {
      for (int p : points) {
        if (p < 0 || static_cast<std::size_t>(p) >= scene.points.size())
          throw InternalError("camera " + std::to_string(q) + " observes point " +
                              std::to_string(p) + ", which the scene does not hold");
      }
      s.seen.insert(s.seen.end(), points.begin(), points.end());
    } else {
      // In ascending order (checked before the passes): the range is one run of the list.
      const auto from = std::lower_bound(points.begin(), points.end(), first);
      s.seen.insert(s.seen.end(), from, std::lower_bound(from, points.end(), end));
    }
  }
  std::sort(s.seen.begin(), s.seen.end());
  s.selected.clear();
  for (std::size_t k = 0; k + 1 < s.seen.size(); ++k) {
    if (s.seen[k] != s.seen[k + 1]) continue;
    s.selected.push_back(s.seen[k]);
    while (k + 1 < s.seen.size() && s.seen[k + 1] == s.seen[k]) ++k;
  }
}

// Appends the points of s.selected from index `from` on that lie below `end`; returns
// where it stopped.
std::size_t appendPoints(OutputFile& bundle, const Scene& scene, const PlaceRange* range,
                         std::size_t from, int end, Scratch& s) {
  std::size_t k = from;
  for (; k < s.selected.size() && s.selected[k] < end; ++k) {
    const std::size_t p = static_cast<std::size_t>(s.selected[k]);
    const ViewPlace* places = range != nullptr ? placesOf(*range, p) : placesOf(scene, p);
    appendBundlePoint(s.text, scene.points[p], viewsOf(scene, p), places, s.localPos);
    flushChunk(bundle, s.text);
  }
  return k;
}

// The first go at cluster i: the list and overlap files, and the bundle's header,
// cameras and points below `end` (all of them in a run of one pass). Returns the
// bundle, committed when it is complete, else set aside.
OutputFile startCluster(std::size_t i, const std::vector<int>& members,
                        const std::vector<int>& counts, const Scene& scene, const PlaceRange* range,
                        int end, const std::string& outputDir, Scratch& s) {
  const std::vector<Camera>& cameras = scene.cameras;
  for (std::size_t j = 0; j < members.size(); ++j) s.localPos[members[j]] = static_cast<int>(j);
  selectPoints(members, scene, 0, static_cast<int>(scene.points.size()), true, s);

  // The header counts every point, written now or in a later pass.
  OutputFile bundle = createOutput(outputDir + clusterBundleName(i));
  std::string& text = s.text;
  text.clear();
  appendBundleHeader(text, members.size(), s.selected.size());
  for (int q : members) {
    appendBundleCamera(text, cameras[q]);
    flushChunk(bundle, text);
  }
  appendPoints(bundle, scene, range, 0, end, s);
  writeOutput(bundle, text);
  if (end == static_cast<int>(scene.points.size())) {
    commitOutput(bundle);
  } else {
    suspendOutput(bundle);
  }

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
  return bundle;
}

// A later go at cluster i: its points in the range, then the bundle set aside again,
// or committed after the last range.
void continueCluster(OutputFile& bundle, const std::vector<int>& members, const Scene& scene,
                     const PlaceRange& range, Scratch& s) {
  selectPoints(members, scene, range.first, range.end, false, s);
  const bool last = range.end == static_cast<int>(scene.points.size());
  if (s.selected.empty() && !last) return;
  for (std::size_t j = 0; j < members.size(); ++j) s.localPos[members[j]] = static_cast<int>(j);
  resumeOutput(bundle);
  s.text.clear();
  appendPoints(bundle, scene, &range, 0, range.end, s);
  writeOutput(bundle, s.text);
  if (last) {
    commitOutput(bundle);
  } else {
    suspendOutput(bundle);
  }
  for (int q : members) s.localPos[q] = -1;
}

}  // namespace

void writeClusterBundles(const Clusters& clusters, const Scene& scene, const std::string& outputDir,
                         int threads, StageCounter* counter, const PlacePasses* passes) {
  const std::vector<Camera>& cameras = scene.cameras;
  const std::vector<Point3D>& points = scene.points;
  const int npoints = static_cast<int>(points.size());
  if (clusters.labels.size() > cameras.size())
    throw InternalError("the clusters name " + std::to_string(clusters.labels.size()) +
                        " cameras but the scene holds " + std::to_string(cameras.size()));
  if (passes == nullptr && (!scene.placesRead || scene.viewStart.size() != points.size() + 1 ||
                            scene.places.size() != scene.views.size()))
    throw InternalError("the cluster bundles need the places of the views");
  if (passes != nullptr) {
    const std::vector<int>& b = passes->bounds;
    if (b.size() < 2 || b.front() != 0 || b.back() != npoints ||
        !std::is_sorted(b.begin(), b.end()))
      throw InternalError("the passes do not cover the points in order");
    for (const Camera& camera : cameras) {
      if (!std::is_sorted(camera.points.begin(), camera.points.end()))
        throw InternalError("camera " + std::to_string(camera.id) +
                            " lists its points out of order");
    }
  }
  const std::vector<int> counts = clusterCounts(clusters);
  const std::size_t nclusters = clusters.members.size();
  // At most one scratch per thread is ever made.
  ScratchPool<Scratch> pool;
  const auto makeScratch = [&] {
    auto s = std::make_unique<Scratch>();
    s->localPos.assign(cameras.size(), -1);
    return s;
  };
  const auto onThreads = [&](const auto& write) {
    parallelFor(nclusters, threads, [&](std::size_t i) {
      std::unique_ptr<Scratch> scratch = pool.acquire(makeScratch);
      write(i, *scratch);
      pool.release(std::move(scratch));
    });
  };
  if (passes == nullptr) {
    startCounting(counter, nclusters);
    onThreads([&](std::size_t i, Scratch& s) {
      startCluster(i, clusters.members[i], counts, scene, nullptr, npoints, outputDir, s);
      count(counter, 1);
    });
    return;
  }
  // Every bundle is written a range of points at a time, and closed in between: far
  // more clusters than a process may hold open files. Those left uncommitted by a
  // failure are removed with this vector.
  const std::size_t npasses = passes->bounds.size() - 1;
  std::vector<OutputFile> bundles(nclusters);
  // Every pass over the clusters counts: the progress moves as the ranges are written.
  startCounting(counter, nclusters * npasses);
  PlaceRange range;
  for (std::size_t k = 0; k < npasses; ++k) {
    passes->read(k, range);
    if (range.first != passes->bounds[k] || range.end != passes->bounds[k + 1])
      throw InternalError("the places read are not those of pass " + std::to_string(k));
    onThreads([&](std::size_t i, Scratch& s) {
      if (k == 0) {
        bundles[i] =
            startCluster(i, clusters.members[i], counts, scene, &range, range.end, outputDir, s);
      } else {
        continueCluster(bundles[i], clusters.members[i], scene, range, s);
      }
      count(counter, 1);
    });
  }
}

}  // namespace korvane
