/*
 * Turns a clustering into an SVG map and a PLY point cloud. Member lists are first reduced to at
 * most two clusters per camera, a base and an overlap one, because centroids, contacts and colours
 * are all built from that membership. The camera centres are then projected and framed, and number
 * places and colours are worked out before anything is drawn. Both outputs receive the same
 * membership and colour list, so a cluster has the same colour in each.
 */
#include "report/cluster_pictures.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "report/picture_layout.h"
#include "report/picture_ply.h"
#include "report/picture_svg.h"
#include "util/output_file.h"

namespace korvane {
namespace {

// Places tried for a cluster's number: its base cameras nearest to its centroid.
constexpr std::size_t kTagSpots = 6;

// Each camera's second cluster: the lowest cluster other than its base one that
// lists it. Cameras at or beyond base.size() are left out.
std::vector<int> secondClusters(const std::vector<std::vector<int>>& members,
                                const std::vector<int>& base) {
  std::vector<int> overlap(base.size(), -1);
  for (std::size_t r = 0; r < members.size(); ++r) {
    for (const int q : members[r]) {
      // A negative id becomes a huge value in this cast, so the single size test below rejects ids
      // at both ends.
      const std::size_t c = static_cast<std::size_t>(q);
      if (c < base.size() && base[c] != static_cast<int>(r) && overlap[c] < 0)
        overlap[c] = static_cast<int>(r);
    }
  }
  return overlap;
}

}  // namespace

// A label counts only when the cluster it names lists the camera; otherwise the lists decide.
// Labels may be shorter than cameraCount, in which case the remaining cameras go by the lists
// alone.
CameraClusters cameraClusters(const Clusters& clusters, std::size_t cameraCount) {
  const std::vector<std::vector<int>>& members = clusters.members;
  CameraClusters result;
  result.base.assign(cameraCount, -1);
  for (std::size_t q = 0; q < cameraCount && q < clusters.labels.size(); ++q) {
    const int label = clusters.labels[q];
    // The binary search needs each member list in ascending order. The range tests come first
    // because they guard the index into members.
    if (label >= 0 && static_cast<std::size_t>(label) < members.size() &&
        std::binary_search(members[label].begin(), members[label].end(), static_cast<int>(q)))
      result.base[q] = label;
  }
  // Without an agreeing label, the first cluster that holds the camera.
  std::vector<int> first(cameraCount, -1);
  // Walking down lets the lowest cluster write last and win: a camera in clusters 1 and 3 gets 3,
  // then 1. Testing before the decrement keeps the unsigned index from wrapping, also with no
  // clusters.
  for (std::size_t r = members.size(); r-- > 0;) {
    for (const int q : members[r]) {
      if (q >= 0 && static_cast<std::size_t>(q) < cameraCount)
        first[static_cast<std::size_t>(q)] = static_cast<int>(r);
    }
  }
  for (std::size_t q = 0; q < cameraCount; ++q) {
    if (result.base[q] < 0) result.base[q] = first[q];
  }
  // Runs once every base is final, since the second cluster is defined as one other than the base.
  result.overlap = secondClusters(members, result.base);
  return result;
}

namespace {

void writePictures(const CameraClusters& membership, const std::vector<std::size_t>& sizes,
                   const std::vector<Camera>& cameras, const std::string& outputDir,
                   const std::vector<int>& parts) {
  const std::size_t n = cameras.size();
  const std::size_t clusterCount = sizes.size();
  const View2D view = projectCentres(cameras);
  const Frame frame = frameView(view);

  std::vector<Point2> centroids(clusterCount, Point2{0, 0});
  std::vector<std::size_t> baseCount(clusterCount, 0);
  for (std::size_t q = 0; q < n; ++q) {
    const int base = membership.base[q];
    if (base < 0 || !view.visible[q]) continue;
    centroids[base][0] += view.xy[q][0];
    centroids[base][1] += view.xy[q][1];
    ++baseCount[base];
  }
  for (std::size_t r = 0; r < clusterCount; ++r) {
    // A cluster with no visible base camera keeps its centroid at the origin, which avoids
    // dividing zero by zero.
    if (baseCount[r] == 0) continue;
    centroids[r][0] /= static_cast<double>(baseCount[r]);
    centroids[r][1] /= static_cast<double>(baseCount[r]);
  }
  // A cluster's number goes on one of its members near its centroid: the centroid of
  // a cluster spread along an arc can lie far from any of its cameras. Members within
  // the frame come first.
  std::vector<std::vector<std::pair<double, std::size_t>>> nearest(clusterCount);
  for (std::size_t q = 0; q < n; ++q) {
    const int base = membership.base[q];
    if (base < 0 || !view.visible[q]) continue;
    const double d =
        std::hypot(view.xy[q][0] - centroids[base][0], view.xy[q][1] - centroids[base][1]);
    // Cameras outside the frame sort last through an infinite distance. Equal distances fall back
    // to the camera index, so the order is repeatable.
    nearest[base].emplace_back(frame.outside[q] ? std::numeric_limits<double>::infinity() : d, q);
  }
  std::vector<std::vector<Point2>> tagSpots(clusterCount);
  for (std::size_t r = 0; r < clusterCount; ++r) {
    auto& list = nearest[r];
    const std::size_t keep = std::min(kTagSpots, list.size());
    std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(keep), list.end());
    for (std::size_t k = 0; k < keep; ++k) {
      // A cluster with fewer than kTagSpots cameras inside the frame gets fewer spots, possibly
      // none.
      if (!frame.outside[list[k].second]) tagSpots[r].push_back(view.xy[list[k].second]);
    }
  }
  const double spacing = neighbourSpacing(view, 0.5);
  const std::vector<Rgb> colours =
      clusterColours(centroids, clusterContacts(view, membership, 3 * spacing));

  // Parts touching on the map get different colours, as clusters do.
  std::vector<Rgb> partColours;
  if (!parts.empty()) {
    // Parts are put in the form of base clusters without overlaps, so the contact and colour
    // functions serve them unchanged.
    CameraClusters byPart{std::vector<int>(n, -1), std::vector<int>(n, -1)};
    int highest = -1;
    for (std::size_t q = 0; q < n && q < parts.size(); ++q) {
      byPart.base[q] = parts[q] < 0 ? -1 : parts[q];
      highest = std::max(highest, parts[q]);
    }
    // If every part id is negative, highest stays -1 and the vectors are empty. An id that no
    // visible camera uses keeps the origin as its centroid.
    std::vector<Point2> partCentroids(static_cast<std::size_t>(highest + 1), Point2{0, 0});
    std::vector<std::size_t> partCounts(partCentroids.size(), 0);
    for (std::size_t q = 0; q < n; ++q) {
      const int part = byPart.base[q];
      if (part < 0 || !view.visible[q]) continue;
      partCentroids[part][0] += view.xy[q][0];
      partCentroids[part][1] += view.xy[q][1];
      ++partCounts[part];
    }
    for (std::size_t r = 0; r < partCentroids.size(); ++r) {
      if (partCounts[r] == 0) continue;
      partCentroids[r][0] /= static_cast<double>(partCounts[r]);
      partCentroids[r][1] /= static_cast<double>(partCounts[r]);
    }
    partColours = clusterColours(partCentroids, clusterContacts(view, byPart, 3 * spacing));
  }

  const Picture picture{cameras,  membership, view,
                        frame,    colours,    sizes,
                        tagSpots, spacing,    neighbourSpacing(view, 0.2),
                        parts,    partColours};
  // The directory is joined as a plain prefix, so it must already end in a separator.
  writeWholeOutput(outputDir + "clusters.svg", drawSvg(picture));
  writeWholeOutput(outputDir + "cluster_cameras.ply", drawPly(cameras, membership, colours));
}

}  // namespace

void writeClusterPictures(const Clusters& clusters, const std::vector<Camera>& cameras,
                          const std::string& outputDir) {
  const std::size_t n = cameras.size();
  std::vector<std::size_t> sizes(clusters.members.size(), 0);
  for (std::size_t r = 0; r < sizes.size(); ++r) {
    // Only ids of existing cameras count. An overlap camera counts in each cluster that lists it,
    // so the sizes can add up to more than n.
    for (const int q : clusters.members[r]) sizes[r] += q >= 0 && static_cast<std::size_t>(q) < n;
  }
  writePictures(cameraClusters(clusters, n), sizes, cameras, outputDir, clusters.partOf);
}

}  // namespace korvane
