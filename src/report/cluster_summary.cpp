/*
 * Measures how much of a scene a clustering keeps and renders the figures as labelled lines of
 * text. A summary is first measured from the clusters and the scene, may then take the figures of
 * a coverage pass, and is finally formatted and written. The formatter works from the summary
 * alone and skips optional lines whose fields are zero or empty. Measuring does not set the cap,
 * memory text or run stamp, so a caller who wants those lines must fill them in before formatting.
 */
#include "report/cluster_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "clustering/coverage.h"
#include "scene/bundle_reader.h"
#include "util/format.h"
#include "util/output_file.h"
#include "util/output_names.h"

namespace korvane {
namespace {

// The longest label, "overlap cameras", has 15 characters, so two columns remain before the
// values. A longer label needs a larger width.
constexpr std::size_t kLabelWidth = 17;

void appendLabel(std::string& out, std::string_view label) {
  const std::size_t start = out.size();
  out.append(label);
  padField(out, start, kLabelWidth);
}

void appendCount(std::string& out, std::size_t value) {
  appendInt(out, static_cast<long long>(value));
}

// The median of an even count is the mean of the two middle sizes, so it may end in ".5".
void appendMedian(std::string& out, std::vector<std::size_t> sizes) {
  // The sizes must not be empty. They are taken by value because nth_element reorders them; it
  // also leaves nothing larger in front of mid, so the lower middle is the maximum of that front.
  // For {5, 2, 9, 4} the upper is 5 and the lower 4, which prints 4.5.
  const std::size_t mid = sizes.size() / 2;
  std::nth_element(sizes.begin(), sizes.begin() + mid, sizes.end());
  const std::size_t upper = sizes[mid];
  if (sizes.size() % 2 == 1) {
    appendCount(out, upper);
    return;
  }
  const std::size_t lower = *std::max_element(sizes.begin(), sizes.begin() + mid);
  appendCount(out, (lower + upper) / 2);
  if ((lower + upper) % 2 == 1) out += ".5";
}

// Rounded down, so that 100.00 means nothing lost and 0.00 means nothing covered.
void appendPercent(std::string& out, std::size_t part, std::size_t whole) {
  // The whole must not be zero; callers check first. Integer division does the rounding down:
  // 99999 of 100000 gives 9999, printed as 99.99.
  const std::uint64_t hundredths = std::uint64_t{part} * 10000 / whole;
  appendCount(out, hundredths / 100);
  out += '.';
  // Keeps two decimals: 1 of 96 gives 104 hundredths, which must read 1.04 and not 1.4.
  if (hundredths % 100 < 10) out += '0';
  appendCount(out, hundredths % 100);
  out += " %";
}

// Any view that differs from the first proves two cameras, while repeated views from one camera do
// not count. With no views the loop never runs, so front() is not called on an empty span.
bool seenByTwoCameras(std::span<const View> views) {
  for (const View& view : views) {
    if (view.camera != views.front().camera) return true;
  }
  return false;
}

}  // namespace

ClusterSummary measureClusters(const Clusters& clusters, const Scene& scene) {
  const std::vector<Camera>& cameras = scene.cameras;
  const std::vector<Point3D>& points = scene.points;
  ClusterSummary summary;
  summary.clusters = clusters.members.size();
  summary.sizes.assign(clusters.members.size(), 0);
  const std::vector<std::vector<int>>& members = clusters.members;
  for (int count : clusterCounts(clusters)) {
    if (count > 1) ++summary.overlapCameras;
  }
  if (!clusters.partOf.empty()) {
    std::vector<std::size_t> partSizes;
    for (int p : clusters.partOf) {
      if (p < 0) continue;
      // Grows to the highest id met, so the number of parts is that id plus one. This relies on
      // ids running from 0 without gaps.
      if (static_cast<std::size_t>(p) >= partSizes.size()) partSizes.resize(p + 1, 0);
      ++partSizes[static_cast<std::size_t>(p)];
    }
    summary.parts = partSizes.size();
    for (std::size_t size : partSizes) summary.largestPart = std::max(summary.largestPart, size);
  }
  summary.overlapsMoved = clusters.overlapsMoved;
  summary.overlapsUnplaced = clusters.overlapsUnplaced;

  // Per point: the last cluster that saw it and which of its members saw it first
  // there; a second, different member of that cluster makes the point reconstructible.
  std::vector<std::int64_t> lastCluster(points.size(), -1);
  std::vector<int> firstMember(points.size(), 0);
  std::vector<char> covered(points.size(), 0);
  for (std::size_t r = 0; r < members.size(); ++r) {
    summary.sizes[r] = members[r].size();
    bool paired = false;
    for (const int q : members[r]) {
      for (int p : cameras[q].points) {
        // The stored cluster number shows whether an entry belongs to this cluster, so nothing is
        // cleared between clusters. If cameras 4 and 7 of cluster 2 see a point, 4 is noted first
        // and 7 then marks it covered; a point listed twice by camera 4 alone does not. Camera and
        // point ids are used as indices directly and must be in range.
        if (lastCluster[p] != static_cast<std::int64_t>(r)) {
          lastCluster[p] = static_cast<std::int64_t>(r);
          firstMember[p] = q;
        } else if (firstMember[p] != q) {
          covered[p] = 1;
          paired = true;
        }
      }
    }
    // Clusters with no member or a single one end up here as well. The list is in ascending order.
    if (!paired) summary.blind.push_back(r);
  }

  for (const Camera& camera : cameras) summary.unregistered += camera.focal == 0.0f;
  for (std::size_t p = 0; p < points.size(); ++p) {
    // Points seen by fewer than two cameras cannot be covered by any clustering, so they are left
    // out of the total. Counting covered points inside this filter keeps them at or below
    // stereoPoints, which the subtraction for lost points relies on.
    if (!seenByTwoCameras(viewsOf(scene, p))) continue;
    ++summary.stereoPoints;
    if (covered[p]) ++summary.coveredPoints;
  }
  return summary;
}

// Only the figure from before the pass is stored here. The one printed as "after" is the summary's
// own coveredPoints, so the summary must be measured on the clusters as the pass left them.
void recordCoveragePass(ClusterSummary& summary, double target, const CoverageResult& coverage) {
  summary.coveragePass = true;
  summary.coverageTarget = target;
  summary.camerasAdded = coverage.camerasAdded;
  summary.clustersOpened = coverage.clustersOpened;
  summary.coveredBefore = coverage.coveredBefore;
}

std::string formatClusterSummary(const ClusterSummary& summary) {
  std::string out;

  appendLabel(out, "clusters");
  appendCount(out, summary.clusters);
  // Both the smallest and largest lookup and the median need at least one size.
  if (!summary.sizes.empty()) {
    const auto [smallest, largest] =
        std::minmax_element(summary.sizes.begin(), summary.sizes.end());
    out += " (sizes min ";
    appendCount(out, *smallest);
    out += ", median ";
    appendMedian(out, summary.sizes);
    out += ", max ";
    appendCount(out, *largest);
    out += ')';
  }
  out += '\n';

  if (summary.parts > 0) {
    appendLabel(out, "parts");
    appendCount(out, summary.parts);
    out += " (largest ";
    appendCount(out, summary.largestPart);
    out += " cameras, ";
    appendCount(out, summary.overlapsUnplaced);
    out += " overlap cameras without a cluster)\n";
  }

  appendLabel(out, "overlap cameras");
  appendCount(out, summary.overlapCameras);
  out += '\n';

  appendLabel(out, "blind clusters");
  if (summary.blind.empty()) {
    out += "none";
  } else {
    // The count first, so that the line does not read as a count of the clusters it
    // names. A run of thousands of tiny clusters would make this one line as long as
    // the list; the first few name where to look.
    appendCount(out, summary.blind.size());
    out += summary.blind.size() == 1 ? " (cluster " : " (clusters ";
    const std::size_t shown = std::min(summary.blind.size(), kShownCameras);
    for (std::size_t i = 0; i < shown; ++i) {
      if (i > 0) out += ", ";
      appendCount(out, summary.blind[i]);
    }
    if (shown < summary.blind.size()) {
      out += " and ";
      appendCount(out, summary.blind.size() - shown);
      out += " more";
    }
    out += "), no point seen by two members";
  }
  out += '\n';

  appendLabel(out, "coverage");
  // Without such a point the percentage would divide by zero, so a sentence takes its place.
  if (summary.stereoPoints == 0) {
    out += "no point is seen by two or more cameras";
  } else {
    appendPercent(out, summary.coveredPoints, summary.stereoPoints);
    out += " of ";
    appendCount(out, summary.stereoPoints);
    out += summary.stereoPoints == 1 ? " point" : " points";
    out += " seen by two or more cameras, ";
    appendCount(out, summary.stereoPoints - summary.coveredPoints);
    out += " lost";
  }
  out += '\n';

  // Only when there are any, so that the summary of an ordinary scene keeps its lines.
  if (summary.unregistered > 0) {
    appendLabel(out, "unregistered");
    appendCount(out, summary.unregistered);
    out += summary.unregistered == 1 ? " camera" : " cameras";
    out += " (focal length 0), clustered like the others\n";
  }
  if (summary.cap > 0) {
    appendLabel(out, "cap");
    appendCount(out, summary.cap);
    out += " cameras per cluster; overlap cameras ";
    appendCount(out, summary.overlapsMoved);
    out += " moved to a less similar cluster, ";
    appendCount(out, summary.overlapsUnplaced);
    out += " not placed\n";
  }
  if (!summary.memory.empty()) {
    appendLabel(out, "memory");
    out += summary.memory;
    out += '\n';
  }
  if (summary.coveragePass) {
    appendLabel(out, "coverage pass");
    appendCount(out, summary.camerasAdded);
    out += summary.camerasAdded == 1 ? " camera added" : " cameras added";
    if (summary.clustersOpened > 0) {
      out += " (";
      appendCount(out, summary.clustersOpened);
      out += summary.clustersOpened == 1 ? " new cluster)" : " new clusters)";
    }
    const std::size_t needed = coverageNeeded(summary.coverageTarget, summary.stereoPoints);
    // Scaled to ten-thousandths so that appendPercent can print it: 0.95 becomes 9500 and reads
    // 95.00 %. Rounding keeps a product just below a whole number from printing a hundredth too
    // low.
    const auto target = static_cast<std::size_t>(std::llround(summary.coverageTarget * 10000));
    // The before and after shares need a nonzero total, but the target and its verdict are printed
    // either way.
    if (summary.stereoPoints > 0) {
      out += ", coverage ";
      appendPercent(out, summary.coveredBefore, summary.stereoPoints);
      out += " before, ";
      appendPercent(out, summary.coveredPoints, summary.stereoPoints);
      out += " after";
    }
    out += ", target ";
    appendPercent(out, target, 10000);
    if (summary.coveredPoints >= needed) {
      out += " reached";
    } else {
      // The subtraction is unsigned and stays valid because this branch runs only when
      // coveredPoints is below needed.
      out += " missed by ";
      appendCount(out, needed - summary.coveredPoints);
      out += needed - summary.coveredPoints == 1 ? " point" : " points";
    }
    out += '\n';
  }
  if (!summary.stamp.empty()) {
    appendLabel(out, "run stamp");
    out += summary.stamp;
    out += '\n';
  }
  return out;
}

// Gives an empty string when no cluster exceeds maxSize; a cluster of exactly that size is within
// it. Sizes 40, 120 and 150 with a maximum of 100 give "2 clusters are above" and a largest of
// 150.
std::string aboveMaxSizeWarning(const std::vector<std::size_t>& sizes, std::size_t maxSize,
                                std::size_t cap) {
  std::size_t above = 0, largest = 0;
  for (std::size_t size : sizes) {
    above += size > maxSize;
    largest = std::max(largest, size);
  }
  if (above == 0) return "";
  const std::string bound = std::to_string(cap);
  std::string line = "warning: " + std::to_string(above) +
                     (above == 1 ? " cluster is" : " clusters are") + " above -maxsize " +
                     std::to_string(maxSize) + " (";
  line += above == 1 ? "it holds " : "the largest holds ";
  line += std::to_string(largest) +
          " cameras, with the left-over and overlap cameras it received); -cap " + bound +
          " keeps every cluster within " + bound + " cameras";
  return line;
}

std::string summarizeClusters(const Clusters& clusters, const Scene& scene) {
  return formatClusterSummary(measureClusters(clusters, scene));
}

void writeClusterSummary(const std::string& text, const std::string& outputDir) {
  writeWholeOutput(outputDir + kSummaryName, text);
}

}  // namespace korvane
